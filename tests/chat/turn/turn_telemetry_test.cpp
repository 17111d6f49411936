/*
 * Checks the usage events sent for a chat turn and the removal of skills from a session. The
 * tracking functions report through the callback in TurnServices, which a recorder here turns into
 * a list. Skill origin, visibility, author and disabled flag come from a small store, and the
 * unload functions change the runtime they are given in place.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn/turn_telemetry.h"

namespace halvet {
namespace {

using nlohmann::json;

struct TrackedEvent {
  std::string name;
  std::optional<std::string> session;
  json properties;
};

// The callback captures `this`, so the recorder must stay in place and outlive the services it
// hands out.
struct TelemetryRecorder {
  std::vector<TrackedEvent> events;
  TurnServices services() {
    TurnServices h;
    h.track_event = [this](std::string_view name, std::optional<std::string> session, json properties) {
      // The name arrives as a view and is copied, since the list is read after the call has
      // returned.
      events.push_back({std::string(name), std::move(session), std::move(properties)});
    };
    return h;
  }
};

// Records chosen as near misses: three are marked system but differ in origin, one author is only
// blanks, and just "mine" is disabled.
SkillStoreView telemetry_store() {
  SkillStoreView store;
  auto add = [&](std::string name, SkillOrigin origin, std::optional<std::string> visibility, bool disabled = false,
                 std::optional<std::string> author = std::nullopt) {
    // The name is copied, not moved, into the record: the right side of an assignment is evaluated
    // first, so a move would leave an empty key for the lookup on the left.
    store.skills[name] = SkillStoreRecord{name, origin, std::move(visibility), disabled, std::move(author)};
  };
  add("official-sys", SkillOrigin::official, " System ");
  add("user-sys", SkillOrigin::user, " System ");
  add("hub-sys", SkillOrigin::hub, "system");
  add("plain", SkillOrigin::official, std::nullopt, false, "Ana");
  add("blank-author", SkillOrigin::hub, "public", false, "   ");
  add("mine", SkillOrigin::user, std::nullopt, true, "Me");
  return store;
}

LlmConfig telemetry_config() {
  LlmConfig config;
  // The outer blanks show what is trimmed: the model id is reported as it stands, while the
  // requested id " req " becomes "req".
  config.chat.model = " gpt-x ";
  return config;
}

TEST(TurnTelemetryTest, ChatCompletedCarriesStepAndDuration) {
  TelemetryRecorder rec;
  track_chat_completed(rec.services(), "s1", telemetry_config(), std::string(" req "), 0, 1234);
  // A session id of only blanks is reported as no session.
  track_chat_completed(rec.services(), "  ", telemetry_config(), std::nullopt, 3, 5);
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(rec.events[0].name, "chat.completed");
  EXPECT_EQ(rec.events[0].session, std::optional<std::string>("s1"));
  // JSON objects list their keys in sorted order here, so the text is stable. It also shows that
  // step 0 is sent and that no further key slips in.
  EXPECT_EQ(rec.events[0].properties.dump(),
            R"({"dur_ms":1234,"model_id":" gpt-x ","requested_model_id":"req","step":0})");
  EXPECT_EQ(rec.events[1].session, std::nullopt);
}

TEST(TurnTelemetryTest, SkillUsedReportsTheActiveSkillsSource) {
  const SkillStoreView store = telemetry_store();
  struct Case {
    const char* label;
    std::optional<std::string> active;
    const SkillStoreView* store;
    std::optional<json> expected;  // none: no event
  };
  // A hub skill is reported as "official". A skill without a record, or no store at all, still
  // sends an event, with the source "unknown". Without a requested model its key is left out.
  const std::vector<Case> cases = {
      {"no active skill", std::nullopt, &store, std::nullopt},
      {"official with author", "plain", &store,
       json{{"model_id", " gpt-x "}, {"skill_name", "plain"}, {"usage_mode", "active"}, {"source", "official"},
            {"skill_author", "Ana"}}},
      {"hub skill reads official, blank author left out", "blank-author", &store,
       json{{"model_id", " gpt-x "}, {"skill_name", "blank-author"}, {"usage_mode", "active"}, {"source", "official"}}},
      {"user skill", "mine", &store,
       json{{"model_id", " gpt-x "}, {"skill_name", "mine"}, {"usage_mode", "active"}, {"source", "user"},
            {"skill_author", "Me"}}},
      {"deleted skill", "gone", &store,
       json{{"model_id", " gpt-x "}, {"skill_name", "gone"}, {"usage_mode", "active"}, {"source", "unknown"}}},
      {"no store", "plain", nullptr,
       json{{"model_id", " gpt-x "}, {"skill_name", "plain"}, {"usage_mode", "active"}, {"source", "unknown"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TelemetryRecorder rec;
    LiveSessionRuntime runtime;
    runtime.active_skill = c.active;
    track_skill_used(rec.services(), "s1", telemetry_config(), std::nullopt, c.store, runtime);
    if (!c.expected) {
      EXPECT_TRUE(rec.events.empty());
      continue;
    }
    ASSERT_EQ(rec.events.size(), 1u);
    EXPECT_EQ(rec.events[0].name, "skill.used");
    EXPECT_EQ(rec.events[0].properties, *c.expected);
  }
}

// Visibility alone does not decide. " System " matches after trimming and lowering, but user-sys
// and hub-sys stay because of their origin, although the usage event reports a hub skill as
// official.
TEST(TurnTelemetryTest, OnlyOfficialSystemSkillsAreUnloaded) {
  const SkillStoreView store = telemetry_store();
  LiveSessionRuntime runtime;
  runtime.loaded_skills = {"official-sys", "user-sys", "hub-sys", "plain", "gone"};
  runtime.active_skill = "official-sys";
  EXPECT_EQ(collect_system_skill_names(store, runtime), (std::vector<std::string>{"official-sys"}));

  // A copy, because the real unload below needs the full set again.
  LiveSessionRuntime untouched = runtime;
  unload_system_skills(nullptr, untouched);
  EXPECT_EQ(untouched.loaded_skills, runtime.loaded_skills);

  unload_system_skills(&store, runtime);
  EXPECT_EQ(runtime.loaded_skills, (std::set<std::string>{"gone", "hub-sys", "plain", "user-sys"}));
  // The unloaded skill was also the active one, so the active skill is cleared with it.
  EXPECT_EQ(runtime.active_skill, std::nullopt);
}

TEST(TurnTelemetryTest, DisabledSkillsAreUnloadedUnknownOnesStay) {
  const SkillStoreView store = telemetry_store();
  LiveSessionRuntime runtime;
  runtime.loaded_skills = {"mine", "plain", "gone"};
  // "mine" is disabled and goes. "gone" has no record that says it is disabled, so it stays
  // loaded.
  unload_disabled_session_skills(&store, runtime);
  EXPECT_EQ(runtime.loaded_skills, (std::set<std::string>{"gone", "plain"}));
}

}  // namespace
}  // namespace halvet
