/*
 * Checks how a finished package repair call is carried into the session's state, and when a
 * missing flow context is logged. sync_package_repair_follow_up reads the tool call and its JSON
 * result; on success it points the "@package" handle at the repaired file and rewrites the package
 * fields of a repair flow. When a condition is not met, handle and flow stay as they were. The
 * paths are looked up on disk, so the fixture creates real files in an isolated home.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/turn/package_repair.h"
#include "support/isolated_home.h"

namespace halvet {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class PackageRepairTest : public testing::IsolatedHomeTest {
 protected:
  // Debug: the follow-up warning is not on the logger's list of events kept in other profiles.
  PackageRepairTest() : IsolatedHomeTest({.log_profile = "debug"}) {
    // A folder with a package's name: the path exists but is no file, which the warning test
    // needs.
    fs::create_directories(home_.path() / "pkgs" / "folder.skill");
    // The content is no valid archive, and the tests still expect both paths to be accepted.
    std::ofstream(home_.path() / "pkgs" / "fixed.skill") << "zip";
    std::ofstream(home_.path() / "pkgs" / "fixed2.skill") << "zip";
  }
  std::string pkg(const std::string& name) const { return (home_.path() / "pkgs" / name).string(); }
  // The tool name is in capitals and the action is padded and in mixed case, so each test that
  // expects a change also shows that both are matched without regard to case and, for the action,
  // outer blanks. Keys in `extra` are added to the arguments or replace them.
  static LlmToolCall repair_call(json extra = json::object()) {
    json args{{"action", " Repair_Package "}};
    args.update(extra);
    return LlmToolCall{"call-1", "SKILLS", std::move(args)};
  }
  // A flow as it stands before the repair. The error message and the issue are filled in so that a
  // test can see them cleared; without a path the flow has no original package to remember.
  static std::optional<SkillFlowContext> repair_flow(std::optional<std::string> package_path) {
    SkillFlowContext flow{.mode = SkillFlowMode::repair_package, .package_path = std::move(package_path),
                          .error_message = "broken"};
    flow.package_issue = SkillPackageIssue{.kind = "k", .failing_path = "p", .hint = "h"};
    return flow;
  }

  // New for each test. The table tests use a local runtime per case instead, because a handle left
  // by one case would change what the next one sees.
  LiveSessionRuntime runtime_;
};

// Runs two repairs in a row on one flow and one runtime, because the second depends on what the
// first left behind.
TEST_F(PackageRepairTest, RepairFlowPointsAtTheRepairedPackage) {
  std::optional<SkillFlowContext> flow = repair_flow("/orig/a.skill");
  // An entry already in place, with flags chosen so that the checks can tell kept values from
  // reset ones.
  runtime_.path_handles["@package"] = PathHandleEntry{.resolved_path = "/orig/a.skill",
                                                      .kind = PathHandleKind::persistent_file,
                                                      .readable = false,
                                                      .writable = true,
                                                      .expires_with_turn = true};
  sync_package_repair_follow_up(runtime_, flow, repair_call(),
                                json{{"success", true},
                                     {"repaired_package_path", pkg("fixed.skill")},
                                     {"impact_summary", " fixed the manifest "}},
                                false);
  const PathHandleEntry& handle = runtime_.path_handles.at("@package");
  EXPECT_EQ(handle.resolved_path, fs::path(pkg("fixed.skill")));
  // The kind and the unreadable flag come from the earlier entry, while `writable` and
  // `expires_with_turn` were true and are now false. A handle made without an earlier entry is an
  // upload and readable, as the next test shows.
  EXPECT_EQ(handle.kind, PathHandleKind::persistent_file);
  EXPECT_FALSE(handle.readable);
  EXPECT_FALSE(handle.writable);
  EXPECT_FALSE(handle.expires_with_turn);
  ASSERT_TRUE(flow);
  EXPECT_EQ(flow->package_ref, std::optional<std::string>("@package"));
  EXPECT_EQ(flow->package_path, std::optional<std::string>(pkg("fixed.skill")));
  // Taken from the flow's package path before that path was replaced with the repaired one.
  EXPECT_EQ(flow->original_package_path, std::optional<std::string>("/orig/a.skill"));
  EXPECT_EQ(flow->repaired_package_path, std::optional<std::string>(pkg("fixed.skill")));
  // The blanks around the summary in the result are trimmed.
  EXPECT_EQ(flow->repair_summary, std::optional<std::string>("fixed the manifest"));
  // Message and issue described the broken package, so a successful repair clears both.
  EXPECT_EQ(flow->error_message, std::nullopt);
  EXPECT_EQ(flow->package_issue, std::nullopt);

  // A second repair keeps the first original.
  sync_package_repair_follow_up(runtime_, flow, repair_call(),
                                json{{"success", true}, {"preview", {{"package_path", pkg("fixed2.skill")}}}}, false);
  // By now package_path was fixed.skill, so storing the previous path again would lose
  // /orig/a.skill. The original is set once and then kept.
  EXPECT_EQ(flow->original_package_path, std::optional<std::string>("/orig/a.skill"));
  EXPECT_EQ(flow->package_path, std::optional<std::string>(pkg("fixed2.skill")));
  EXPECT_EQ(flow->repaired_package_path, std::optional<std::string>(pkg("fixed2.skill")));
  // The second result has no impact_summary, and the earlier summary stays.
  EXPECT_EQ(flow->repair_summary, std::optional<std::string>("fixed the manifest"));
  EXPECT_EQ(runtime_.path_handles.at("@package").resolved_path, fs::path(pkg("fixed2.skill")));
}

// The path is looked for in repaired_package_path, then preview.package_path, then the top-level
// package_path, and a blank value counts as missing. In the first case the top-level "/nope" does
// not exist, so a wrong order would register nothing.
TEST_F(PackageRepairTest, PathSourcesAndHomeExpansion) {
  struct Case {
    const char* label;
    json result;
    std::string expected_text;  // as the flow keeps it
  };
  const std::vector<Case> cases = {
      {"preview path when repaired path is missing",
       json{{"success", true}, {"preview", {{"package_path", pkg("fixed.skill")}}}, {"package_path", "/nope"}},
       pkg("fixed.skill")},
      {"top-level package path last", json{{"success", true}, {"repaired_package_path", "  "},
                                           {"package_path", pkg("fixed2.skill")}},
       pkg("fixed2.skill")},
      {"a tilde path is registered expanded", json{{"success", true}, {"repaired_package_path", "~/pkgs/fixed.skill"}},
       "~/pkgs/fixed.skill"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LiveSessionRuntime runtime;
    // No package path beforehand, and an empty runtime: the handle has to be built from defaults.
    std::optional<SkillFlowContext> flow = repair_flow(std::nullopt);
    sync_package_repair_follow_up(runtime, flow, repair_call(), c.result, false);
    EXPECT_EQ(flow->package_path, std::optional<std::string>(c.expected_text));
    // For "~/pkgs/fixed.skill" the flow keeps the text with the tilde, while the handle holds the
    // full path below the isolated home, where the file can be opened.
    EXPECT_EQ(runtime.path_handles.at("@package").resolved_path,
              fs::path(c.expected_text.starts_with("~") ? pkg("fixed.skill") : c.expected_text));
    EXPECT_EQ(runtime.path_handles.at("@package").kind, PathHandleKind::upload);
    EXPECT_TRUE(runtime.path_handles.at("@package").readable);
  }
}

// Each case spoils one condition and leaves the others good: the call must not have failed, must
// be the skills tool with the repair action, must report success as JSON true (the number 1 is not
// enough) and must name a path.
TEST_F(PackageRepairTest, NothingChangesWhenTheRepairDidNotSucceed) {
  struct Case {
    const char* label;
    LlmToolCall call;
    json result;
    bool failed;
  };
  // Names a file that exists, so an unchanged flow is due to the spoiled condition and not to a
  // missing file.
  const json ok{{"success", true}, {"repaired_package_path", pkg("fixed.skill")}};
  const std::vector<Case> cases = {
      {"failed call", repair_call(), ok, true},
      {"another tool", LlmToolCall{"c", "files", json{{"action", "repair_package"}}}, ok, false},
      {"another action", LlmToolCall{"c", "skills", json{{"action", "install"}}}, ok, false},
      {"success not true", repair_call(), json{{"success", 1}, {"repaired_package_path", pkg("fixed.skill")}}, false},
      {"no path", repair_call(), json{{"success", true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LiveSessionRuntime runtime;
    std::optional<SkillFlowContext> flow = repair_flow("/orig/a.skill");
    const std::optional<SkillFlowContext> before = flow;
    sync_package_repair_follow_up(runtime, flow, c.call, c.result, c.failed);
    EXPECT_EQ(flow, before);
    EXPECT_TRUE(runtime.path_handles.empty());
  }
  // These cases pass in silence. The warning is kept for a repair that reports success but whose
  // path holds no file.
  EXPECT_TRUE(home_.log_events("skill.package.repair.follow_up_state_sync_failed").empty());
}

// Existing is not enough: the path has to be a file, and a folder is reported with the same reason
// as a missing package.
TEST_F(PackageRepairTest, AFolderLogsTheWarningAndRegistersNothing) {
  std::optional<SkillFlowContext> flow = repair_flow("/orig/a.skill");
  const std::optional<SkillFlowContext> before = flow;
  sync_package_repair_follow_up(runtime_, flow, repair_call(),
                                json{{"success", true}, {"repaired_package_path", pkg("folder.skill")}}, false);
  // The check comes before the first change, so flow and handles are not left half updated.
  EXPECT_EQ(flow, before);
  EXPECT_TRUE(runtime_.path_handles.empty());
  const auto events = home_.log_events("skill.package.repair.follow_up_state_sync_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["reason"], "repaired_package_missing");
  EXPECT_EQ(events[0]["tool_call_id"], "call-1");
  EXPECT_TRUE(events[0]["package_path"].is_string());  // the logger may mask the path
}

// Without a flow in repair mode the handle is registered only if the call itself names "@package"
// in package_ref. The first call has neither and changes nothing.
TEST_F(PackageRepairTest, HandleWithoutRepairFlowOnlyForAnExplicitPackageRef) {
  const json ok{{"success", true}, {"repaired_package_path", pkg("fixed.skill")}};
  std::optional<SkillFlowContext> none;
  sync_package_repair_follow_up(runtime_, none, repair_call(), ok, false);
  EXPECT_TRUE(runtime_.path_handles.empty());

  std::optional<SkillFlowContext> create_flow = SkillFlowContext{.mode = SkillFlowMode::create};
  // The padded reference is trimmed before it is compared.
  sync_package_repair_follow_up(runtime_, create_flow, repair_call({{"package_ref", " @package "}}), ok, false);
  EXPECT_EQ(runtime_.path_handles.at("@package").resolved_path, fs::path(pkg("fixed.skill")));
  // A flow in another mode is left alone even though the handle was registered.
  EXPECT_EQ(create_flow, (SkillFlowContext{.mode = SkillFlowMode::create}));
}

// Logs only when an expectation is given together with false as the last argument. The first call
// lacks the expectation and the second passes true, so both stay silent.
TEST_F(PackageRepairTest, MissingFlowContextIsLoggedOnlyWhenExpected) {
  const std::vector<ChatMessageInput> messages = {
      {"user", "fix it", {{"a.skill", "/tmp/a.skill", std::nullopt, std::nullopt}, {"b.txt", "/tmp/b.txt", {}, {}}}},
      {"assistant", "", {{"c.skill", "/tmp/c.skill", {}, {}}}}};
  log_missing_repair_flow_context("req-1", "s1", messages, std::nullopt, false);
  log_missing_repair_flow_context("req-1", "s1", messages, ChatFlowExpectation{}, true);
  EXPECT_TRUE(home_.log_events("skill.package.repair.flow_context_missing_after_submit").empty());

  log_missing_repair_flow_context("req-1", "s1", messages,
                                  ChatFlowExpectation{.has_package_path = true, .has_repaired_package_path = true},
                                  false);
  const auto events = home_.log_events("skill.package.repair.flow_context_missing_after_submit");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["request_id"], "req-1");
  // The expectation names no source, which is logged as "unknown".
  EXPECT_EQ(events[0]["source"], "unknown");
  // The session id is logged as a hash of 16 characters, not as "s1".
  EXPECT_EQ(events[0]["session_id_hash"].get<std::string>().size(), 16u);
  EXPECT_EQ(events[0]["has_package_path"], true);
  EXPECT_EQ(events[0]["has_original_package_path"], false);
  EXPECT_EQ(events[0]["has_repaired_package_path"], true);
  // Counts the two attachments of the user message and leaves out the assistant's c.skill, which
  // would make three. Of the two only a.skill is a package; b.txt is not.
  EXPECT_EQ(events[0]["attachment_count"], 2);
  EXPECT_EQ(events[0]["package_attachment_count"], 1);
}

}  // namespace
}  // namespace halvet
