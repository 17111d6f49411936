// The JSON form of the session continuity snapshot.
#include "chat/progress_pack/continuity_snapshot.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

using nlohmann::json;

// Serialises small snapshots and compares the resulting keys and values. The test draws the line
// between parts that disappear when empty or unset and parts that stay, such as the empty
// breadcrumb list. One snapshot is filled, serialised, altered and serialised again, so later
// checks depend on what earlier steps left in it. The key lists collected here are compared in
// alphabetical order.
std::vector<std::string> snapshot_keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

TEST(ContinuitySnapshot, LeavesOutWhatIsEmptyOrAbsent) {
  SessionContinuitySnapshot only_refs;
  only_refs.key_refs = {"a"};
  Result<Json> value = serialize_continuity_snapshot(only_refs);
  ASSERT_TRUE(value);
  EXPECT_EQ(to_json_text(*value),
            R"({"emphasis":"task_continuity","key_refs":["a"],"mode":"progress_v1","recent_tool_recovery":{"entries":[]},"task_breadcrumbs":[]})");

  SessionContinuitySnapshot full = only_refs;
  // The blank texts are left out, but revision 0 is a number and is still written.
  full.mission = MissionSnapshot{"o", "", "", "", 0};
  full.next_actions = {"n"};
  full.blockers = {"b"};
  full.recent_tool_recovery = {std::string("r"), {"e"}};
  full.resources = {{"pdf", "ref.md", SkillResourceStatus::materialized, std::string(), 7}};
  // The first artifact leaves its three optional members unset and must shrink to handle, kind and
  // recoverability; the second sets them all.
  full.recovery_artifacts = {{"@session/a", "file", std::nullopt, "reread", std::nullopt, std::nullopt},
                             {"@session/b", "table", std::string("b.csv"), "reread",
                              RecoveryStructuredDataSource{"csv", "read", "all"}, json{{"by", "x"}}}};
  // A settled part that is set but holds nothing is written as an empty object, which keeps it
  // apart from an absent one.
  full.settled = SettledSnapshot{};
  value = serialize_continuity_snapshot(full);
  ASSERT_TRUE(value);
  EXPECT_EQ(snapshot_keys(*value),
            (std::vector<std::string>{"blockers", "emphasis", "key_refs", "mission", "mode", "next_actions",
                                      "recent_tool_recovery", "recovery_artifacts", "resources", "settled",
                                      "task_breadcrumbs"}));
  EXPECT_EQ((*value)["mission"], (json{{"objective", "o"}, {"revision", 0}}));
  EXPECT_EQ((*value)["settled"], json::object());
  EXPECT_EQ((*value)["recent_tool_recovery"], (json{{"entries", {"e"}}, {"request_id", "r"}}));
  EXPECT_EQ((*value)["resources"][0],
            (json{{"content_sha256", ""}, {"resource_id", "ref.md"}, {"skill_name", "pdf"}, {"status", "materialized"},
                  {"updated_at", 7}}));
  EXPECT_EQ(snapshot_keys((*value)["recovery_artifacts"][0]), (std::vector<std::string>{"handle", "kind", "recoverability"}));
  EXPECT_EQ((*value)["recovery_artifacts"][1],
            (json{{"handle", "@session/b"}, {"kind", "table"}, {"path", "b.csv"}, {"provenance", {{"by", "x"}}},
                  {"recoverability", "reread"},
                  {"structured_data_source", {{"kind", "csv"}, {"preferred_use", "read"}, {"scope_note", "all"}}}}));

  // An unset hash drops its key, whereas the set but empty one above kept it.
  full.resources[0].content_sha256.reset();
  full.mission = MissionSnapshot{"o", "i", "s", "f", 2};
  value = serialize_continuity_snapshot(full);
  EXPECT_FALSE((*value)["resources"][0].contains("content_sha256"));
  EXPECT_EQ(snapshot_keys((*value)["mission"]),
            (std::vector<std::string>{"current_focus", "latest_intent", "objective", "revision", "status"}));

  // A lone 0xFF byte is not valid UTF-8, so it cannot be written as JSON text and the call must
  // report failure instead of returning a value.
  full.key_refs = {"\xff"};
  EXPECT_FALSE(serialize_continuity_snapshot(full));
}

}  // namespace
}  // namespace halvet
