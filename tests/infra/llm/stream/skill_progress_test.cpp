/*
 * Checks the events that show a skills tool call being written, made ready and carried out. While
 * arguments stream in, previews become authoring payloads, and an event goes out when the payload
 * differs from the last one sent. Once the call is complete, a ready event closes that authoring,
 * but only if an authoring event came before it. The two steps are linked by a flag and the last
 * payload text, which the caller keeps for each call and passes to both. Events for the later
 * phases of the operation are built separately and do not use that state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/llm/stream/skill_progress.h"
#include "infra/llm/stream/tool_previews.h"
#include "infra/time.h"
#include "support/recording_emitter.h"

namespace halvet {
namespace {

using nlohmann::json;
using testing::RecordingEmitter;

// The literal payloads below repeat this number, so both have to change together.
constexpr std::int64_t kSkillNowMs = 1765970000456;

// The per-call state a stream parser keeps.
struct CallState {
  // Turned on by the first authoring event sent; while it is false, the ready step stays silent.
  bool emitted = false;
  // The serialized arguments of the last event sent, compared with the next payload to skip
  // repeats.
  std::string last;
};

TEST(SkillProgressTest, AuthoringEventsFollowThePayloadAsArgumentsStream) {
  ScopedFakeClock clock(from_epoch_ms(kSkillNowMs));
  RecordingEmitter rec;
  CallState state;
  // Each text is the whole argument string so far, not a delta, and the number is the running
  // total of events. The total therefore stays at 1 when "my-sk" arrives, since an unfinished name
  // does not change the payload, and rises to 2 once its closing quote is there.
  const std::vector<std::pair<std::string, std::size_t>> fragments = {
      {R"({"act)", 0},                                           // no preview yet
      {R"({"action":"create","na)", 1},                          // action known, no name
      {R"({"action":"create","name":"my-sk)", 1},                // unchanged payload
      {R"({"action":"create","name":"my-skill")", 2},            // name complete: new payload
      {R"({"action":"create","name":"my-skill","body":"ab)", 2},  // unchanged
  };
  for (const auto& [text, events] : fragments) {
    SCOPED_TRACE(text);
    auto preview = tool_argument_preview("skills", text);
    // The padded call id is trimmed before it goes into the attempt, operation and tool call ids.
    // The same state has to be passed on each round, or unchanged payloads would be sent again.
    ASSERT_TRUE(emit_skill_authoring_progress(rec.emitter(), "req-1", 5, " call-7 ", "skills", preview, state.emitted,
                                              state.last, {}));
    EXPECT_EQ(rec.events.size(), events);
  }
  ASSERT_EQ(rec.events.size(), 2u);
  // The outer parentheses are needed because the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(rec.events[0].json()["progress"]["args"],
            (json{{"progress_origin", "authoring"}, {"action", "create"}, {"phase", "authoring"},
                  {"operation_kind", "create"}, {"source_mode", "scratch"}, {"attempt_id", "call-7"},
                  {"operation_id", "skill-op::req-1::attempt::call-7"}, {"phase_family", "authoring"},
                  {"presentation_role", "stage"}}));
  // A known name adds skill, name and a mutation key made of action and name, here
  // "create:my-skill".
  const json second = {{"progress_origin", "authoring"}, {"action", "create"}, {"skill", "my-skill"},
                       {"name", "my-skill"}, {"phase", "authoring"}, {"mutation_key", "create:my-skill"},
                       {"operation_kind", "create"}, {"source_mode", "scratch"}, {"attempt_id", "call-7"},
                       {"operation_id", "skill-op::req-1::attempt::call-7"}, {"phase_family", "authoring"},
                       {"presentation_role", "stage"}};
  EXPECT_EQ(rec.events[1].payload,
            R"({"request_id":"req-1","progress":{"type":"tool","toolName":"skills","status":"executing","args":)" +
                second.dump() + R"(,"toolCallId":"skill-authoring::call-7","step":5,"timestamp":1765970000456}})");
  EXPECT_TRUE(state.emitted);
  EXPECT_EQ(state.last, second.dump());

  // The finished call completes the authoring with a ready result.
  ASSERT_TRUE(emit_skill_mutation_payload_ready(rec.emitter(), "req-1", 5, " call-7 ", "skills",
                                                json{{"action", "create"}, {"name", "my-skill"}, {"body", "x"}},
                                                state.emitted, state.last, {}));
  ASSERT_EQ(rec.events.size(), 3u);
  // The completed event has the same tool call id and arguments as the authoring event before it.
  // The body in the finished arguments is not copied, so the payload is still equal to the second
  // one.
  EXPECT_EQ(rec.events[2].payload,
            R"({"request_id":"req-1","progress":{"type":"tool","toolName":"skills","status":"completed","args":)" +
                second.dump() +
                R"(,"result":{"status":"ready","summary":"Skill mutation payload is ready for execution."},)"
                R"("toolCallId":"skill-authoring::call-7","step":5,"timestamp":1765970000456}})");
}

TEST(SkillProgressTest, PayloadActionsAndCopiedFields) {
  struct Case {
    json preview;
    std::optional<json> expected;
  };
  // In the first case " update " is trimmed and fork_name supplies both skill and name;
  // package_ref is copied although it is an array, and content is left out. The others give no
  // payload: the action is case-sensitive, install is not an authoring action, and a number or a
  // bare string is refused without an error.
  const std::vector<Case> cases = {
      {json{{"action", " update "}, {"fork_name", "f"}, {"from_official", "off"}, {"target_name", "t"},
            {"package_ref", json::array({1})}, {"content", "not copied"}},
       json{{"progress_origin", "authoring"}, {"action", "update"}, {"skill", "f"}, {"name", "f"},
            {"phase", "authoring"}, {"mutation_key", "update:f"}, {"fork_name", "f"}, {"from_official", "off"},
            {"target_name", "t"}, {"package_ref", json::array({1})}, {"operation_kind", "update"},
            {"source_mode", "official_fork"}, {"attempt_id", "c"}, {"operation_id", "skill-op::r::attempt::c"},
            {"phase_family", "authoring"}, {"presentation_role", "stage"}}},
      {json{{"action", "Create"}, {"name", "n"}}, std::nullopt},
      {json{{"action", "install"}, {"name", "n"}}, std::nullopt},
      {json{{"action", 1}}, std::nullopt},
      {json("create"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preview.dump());
    EXPECT_EQ(skill_authoring_payload(c.preview, "r", "c"), c.expected);
  }
}

// The whole tool name must be "skills", in any letter case. A name that merely ends in it, such as
// mcp__srv__skills, does not match, and the calls still report success.
TEST(SkillProgressTest, OnlyTheSkillsToolProducesEvents) {
  const json create = {{"action", "create"}, {"name", "n"}};
  for (const char* tool : {"SKILLS", "Skills", "skills"}) {
    RecordingEmitter rec;
    // Each name needs fresh state, because a remembered payload would suppress the same event for
    // the next one.
    CallState state;
    ASSERT_TRUE(emit_skill_authoring_progress(rec.emitter(), "r", 1, "c", tool, create, state.emitted, state.last, {}));
    EXPECT_EQ(rec.events.size(), 1u) << tool;
  }
  for (const char* tool : {"mcp__srv__skills", "files", "skill"}) {
    RecordingEmitter rec;
    CallState state;
    ASSERT_TRUE(emit_skill_authoring_progress(rec.emitter(), "r", 1, "c", tool, create, state.emitted, state.last, {}));
    // The flag is passed as true so that the silence can come only from the tool name.
    ASSERT_TRUE(emit_skill_mutation_payload_ready(rec.emitter(), "r", 1, "c", tool, create, true, state.last, {}));
    EXPECT_TRUE(rec.events.empty()) << tool;
    EXPECT_FALSE(state.emitted);
  }
}

TEST(SkillProgressTest, ReadyNeedsAnEarlierAuthoringEvent) {
  RecordingEmitter rec;
  CallState state;
  // Without a preview the call succeeds and leaves the flag false, which is why the ready step
  // after it sends nothing.
  ASSERT_TRUE(emit_skill_authoring_progress(rec.emitter(), "r", 1, "c", "skills", std::nullopt, state.emitted,
                                            state.last, {}));
  ASSERT_TRUE(emit_skill_mutation_payload_ready(rec.emitter(), "r", 1, "c", "skills",
                                                json{{"action", "create"}, {"name", "n"}}, state.emitted, state.last,
                                                {}));
  // From here the flag is forced on, so that missing arguments, and then an action without an
  // authoring payload, are what stop the event.
  ASSERT_TRUE(emit_skill_mutation_payload_ready(rec.emitter(), "r", 1, "c", "skills", std::nullopt, true, state.last,
                                                {}));
  ASSERT_TRUE(emit_skill_mutation_payload_ready(rec.emitter(), "r", 1, "c", "skills", json{{"action", "delete"}},
                                                true, state.last, {}));
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(state.last, "");
}

TEST(SkillProgressTest, CancellationIsTestedOnlyBeforeSending) {
  RecordingEmitter rec;
  CallState state;
  const json first = {{"action", "create"}, {"name", "a"}};
  ASSERT_TRUE(emit_skill_authoring_progress(rec.emitter(), "r", 1, "c", "skills", first, state.emitted, state.last, {}));
  std::stop_source stop;
  stop.request_stop();
  // Unchanged: skipped without looking at the token.
  EXPECT_TRUE(emit_skill_authoring_progress(rec.emitter(), "r", 1, "c", "skills", first, state.emitted, state.last,
                                            stop.get_token()));
  const std::string before = state.last;
  // The new name changes the payload, so an event is due and the token is looked at.
  auto changed = emit_skill_authoring_progress(rec.emitter(), "r", 1, "c", "skills",
                                               json{{"action", "create"}, {"name", "b"}}, state.emitted, state.last,
                                               stop.get_token());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(), "E_REQUEST_CANCELLED");
  // The arguments equal the last payload sent, yet this fails: the ready step does not skip
  // unchanged payloads, so it reaches the cancellation test.
  auto ready = emit_skill_mutation_payload_ready(rec.emitter(), "r", 1, "c", "skills", first, state.emitted,
                                                 state.last, stop.get_token());
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error(), "E_REQUEST_CANCELLED");
  EXPECT_EQ(rec.events.size(), 1u);
  // A refused send must not be remembered as sent, so the last payload still names "a".
  EXPECT_EQ(state.last, before);
}

TEST(SkillProgressTest, AnnouncerUsesTheCallsOwnState) {
  RecordingEmitter rec;
  // The emitter, request id, step and stop token are bound once here; each later call supplies its
  // id, arguments and own state.
  SkillMutationAnnouncer announce = skill_mutation_announcer(rec.emitter(), "r", 3, {});
  // The authoring flag is left at its default, so the announcer succeeds without sending.
  PendingStreamToolCall unmarked{.id = "c1", .name = " skills "};
  ASSERT_TRUE(announce("c1", json{{"action", "update"}, {"skill", "s"}}, unmarked));
  EXPECT_TRUE(rec.events.empty());
  // The padded, capitalized name still matches the skills tool.
  PendingStreamToolCall marked{.id = "c2", .name = " Skills ", .authoring_emitted = true};
  ASSERT_TRUE(announce("c2", json{{"action", "update"}, {"skill", "s"}}, marked));
  ASSERT_EQ(rec.events.size(), 1u);
  const json item = rec.events[0].json()["progress"];
  EXPECT_EQ(item["status"], "completed");
  EXPECT_EQ(item["toolCallId"], "skill-authoring::c2");
  // The announcer writes the payload back into the call's state, which started without one.
  EXPECT_EQ(marked.last_authoring_json, item["args"].dump());
}

TEST(SkillProgressTest, SkillOperationItemsCarryPhaseAttemptAndResult) {
  ScopedFakeClock clock(from_epoch_ms(kSkillNowMs));
  RecordingEmitter rec;
  // The attempt_id in the supplied arguments loses to the one derived from the call id, while the
  // unrelated note is kept. The attempt number 0 adds no attempt_seq.
  emit_skill_progress(rec.emitter(), "req-1", 3, " call_9 ", "executing", " create", std::string_view("  weekly "),
                      "draft_payload", json{{"attempt_id", "other"}, {"note", 1}}, std::nullopt, true, 0);
  emit_skill_progress(rec.emitter(), "req-1", 3, "call_9", "completed", "install", std::nullopt, "writing",
                      std::nullopt, json{{"status", "ok"}}, true, 2);
  // A blank skill name counts as none. Here the attempt number is 7 but the flag before it is
  // false, and attempt_seq is again left out; the install call, with true and 2, does get it.
  emit_skill_progress(rec.emitter(), "req-1", 3, "call_9", "failed", "update", std::string_view("  "), "validating",
                      std::nullopt, std::nullopt, false, 7);
  ASSERT_EQ(rec.events.size(), 3u);
  for (const auto& event : rec.events) EXPECT_EQ(event.name, "chat:progress");

  const json first = rec.events[0].json();
  EXPECT_EQ(first["request_id"], "req-1");
  // This and args below refer into first, so first has to outlive them.
  const json& item = first["progress"];
  EXPECT_EQ(item["type"], "tool");
  EXPECT_EQ(item["toolName"], "skills");
  EXPECT_EQ(item["status"], "executing");
  // The tool call id keeps the padding of the call id and adds the phase, whereas attempt_id is
  // trimmed.
  EXPECT_EQ(item["toolCallId"], " call_9 ::draft_payload");
  EXPECT_EQ(item["step"], 3);
  EXPECT_EQ(item["timestamp"], kSkillNowMs);
  EXPECT_FALSE(item.contains("result"));
  const json& args = item["args"];
  // The action is shown as given, but the mutation key uses the trimmed action and skill: "
  // create" and "  weekly " give "create:weekly".
  EXPECT_EQ(args["action"], " create");
  EXPECT_EQ(args["phase"], "draft_payload");
  EXPECT_EQ(args["skill"], "weekly");
  EXPECT_EQ(args["note"], 1);
  EXPECT_EQ(args["attempt_id"], "call_9");
  EXPECT_FALSE(args.contains("attempt_seq"));
  EXPECT_EQ(args["phase_family"], "mutation");
  EXPECT_EQ(args["presentation_role"], "stage");
  EXPECT_EQ(args["progress_origin"], "mutation");
  EXPECT_EQ(args["mutation_key"], "create:weekly");

  const json install = rec.events[1].json()["progress"];
  EXPECT_EQ(install["result"], (json{{"status", "ok"}}));
  EXPECT_EQ(install["toolCallId"], "call_9::writing");
  EXPECT_EQ(install["args"]["phase_family"], "package");
  EXPECT_EQ(install["args"]["operation_kind"], "install");
  EXPECT_EQ(install["args"]["attempt_seq"], 2);
  // Unlike the create item, install is not marked as a mutation and has no mutation key.
  EXPECT_FALSE(install["args"].contains("progress_origin"));
  EXPECT_FALSE(install["args"].contains("mutation_key"));

  const json update = rec.events[2].json()["progress"]["args"];
  EXPECT_FALSE(update.contains("skill"));
  EXPECT_FALSE(update.contains("attempt_seq"));
  // The operation id depends on the request and the trimmed call id, not on the phase, so it can
  // tie the phases of one call together.
  EXPECT_EQ(update["operation_id"], "skill-op::req-1::attempt::call_9");
}

}  // namespace
}  // namespace halvet
