// The skills tool's enable, disable and delete over real skill roots, with a scripted
// approval gate and a counting control-plane broadcast.
#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "skills/skills_state.h"
#include "tools/skills/lifecycle_action.h"
#include "tools/skills/skill_action_fixture.h"
#include "tools/skills/skill_action_routes.h"
#include "tools/skills/skills_tool.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class SkillLifecycleActionTest : public testing::SkillActionTest {
 protected:
  SkillLifecycleActionTest() {
    put_official_skill("pdf");
    testing::write_tree(*manager_.system_skills_dir / "core",
                        {{"SKILL.md", testing::skill_md_text("core")},
                         {"skill.manifest.json", R"({"metadata": {"visibility": "system"}})"}});
    const fs::path maps = *manager_.hub_dir / "maps";
    testing::write_tree(maps, {{"SKILL.md", testing::skill_md_text("maps")}});
    testing::write_tree(*manager_.hub_dir / ".state",
                        {{"hub_skills.json", R"({"entries": {"maps": {"id": "maps", "name": "maps", "enabled": true, )"
                                             R"("install_dir": ")" + maps.string() +
                                                 R"(", "installed_at": "t", "updated_at": "t"}}})"}});
    put_user_skill("notes");
  }
  Result<Json> run(std::string_view action, std::string_view name,
                   const std::optional<std::string>& reason = std::nullopt) {
    return run_skill_lifecycle_action(call(), action, name, reason);
  }
  // `name` loaded with its handle in the call's runtime and in the named open sessions.
  void load_in(const std::string& name, std::initializer_list<const char*> others) {
    auto load = [&](LiveSessionRuntime& runtime) {
      runtime.loaded_skills.insert(name);
      runtime.path_handles["@skillfs:" + name] = {.resolved_path = user_skill(name), .kind = PathHandleKind::skill};
    };
    load(live_);
    std::lock_guard lock(sessions_.mutex);
    for (const char* id : others) load(sessions_.sessions[id]);
    sessions_.sessions["quiet"];  // holds nothing of the skill
  }
};

TEST_F(SkillLifecycleActionTest, RefusalsBeforeAnyApproval) {
  const struct {
    const char* action;
    const char* name;
    std::string error;
  } cases[] = {
      {"delete", "pdf", "SKILL_DELETE_NOT_ALLOWED: 'pdf' is an official skill and cannot be deleted"},
      {"delete", "maps", "SKILL_DELETE_NOT_ALLOWED: 'maps' is an official skill and cannot be deleted"},
      {"enable", "nope", "SKILL_NOT_FOUND: 'nope'"},
      {"disable", "core", "SKILL_SYSTEM_CAPABILITY: 'core' is a system capability and is not user-visible"},
      {"delete", " notes", "SKILL_NOT_FOUND: ' notes'"},  // exact names only
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.action, c.name).error(), c.error) << c.action << " " << c.name;
  EXPECT_TRUE(asked_.empty());
  EXPECT_EQ(broadcasts_, 0);
  EXPECT_TRUE(fs::is_directory(*manager_.system_skills_dir / "pdf"));
}

TEST_F(SkillLifecycleActionTest, EnableAndDisable) {
  Result<Json> off = run("disable", "pdf", std::string("too slow"));
  ASSERT_TRUE(off) << off.error();
  EXPECT_EQ(*off, (Json{{"action", "disable"}, {"skill", "pdf"}, {"source", "official"}, {"status", "disabled"},
                        {"success", true}, {"unloaded_sessions", 0}}));
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].approval_key, "c7::skills::disable");
  EXPECT_EQ(asked_[0].question, "Allow Halvet to disable skill 'pdf'?");
  EXPECT_EQ(asked_[0].proposal["summary"], "Disable official skill 'pdf'. Any loaded sessions using it will be unloaded.");
  EXPECT_EQ(asked_[0].proposal["reason"], "too slow");
  EXPECT_EQ(asked_[0].proposal["risk_level"], "low");
  EXPECT_EQ(read_skills_state(manager_).skills.at("pdf").reason, "too slow");

  load_in("notes", {"other"});
  Result<Json> on = run("enable", "pdf");
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(*on, (Json{{"action", "enable"}, {"skill", "pdf"}, {"source", "official"}, {"status", "active"},
                       {"success", true}}));
  EXPECT_EQ(asked_[1].proposal["summary"], "Enable official skill 'pdf'. It will become available for loading again.");
  EXPECT_TRUE(live_.loaded_skills.contains("notes"));  // enabling unloads nothing

  // Loaded in the call's session and one other open session: both counted, the third not.
  Result<Json> user_off = run("disable", "notes");
  ASSERT_TRUE(user_off) << user_off.error();
  EXPECT_EQ((*user_off)["source"], "user");
  EXPECT_EQ((*user_off)["unloaded_sessions"], 2);
  EXPECT_FALSE(live_.loaded_skills.contains("notes"));
  {
    std::lock_guard lock(sessions_.mutex);
    EXPECT_FALSE(sessions_.sessions.at("other").loaded_skills.contains("notes"));
    EXPECT_EQ(sessions_.sessions.at("s1"), live_);
  }
  EXPECT_EQ(broadcasts_, 3);
}

TEST_F(SkillLifecycleActionTest, DeleteMovesTheFolderIntoTheTrash) {
  load_in("notes", {"other"});
  const SystemTime at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 30} + std::chrono::hours(1);
  ScopedFakeClock clock(at);
  Result<Json> deleted = run("delete", "notes");
  ASSERT_TRUE(deleted) << deleted.error();
  const fs::path first = *manager_.trash_dir / "20261230010000__notes";
  EXPECT_EQ(*deleted, (Json{{"action", "delete"}, {"skill", "notes"}, {"success", true},
                            {"trashed_path", first.string()}, {"unloaded_sessions", 2}}));
  EXPECT_EQ(asked_[0].question, "Allow Halvet to delete user skill 'notes' and move it to trash?");
  EXPECT_EQ(asked_[0].proposal["rollback"],
            "Recover the skill from the Halvet trash directory if you need to restore it.");
  EXPECT_FALSE(fs::exists(user_skill("notes")));
  EXPECT_TRUE(fs::is_regular_file(first / "SKILL.md"));

  // A second delete of the same name within the same second gets the nanosecond suffix.
  put_user_skill("notes");
  Result<Json> again = run("delete", "notes");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["trashed_path"], first.string() + "__" + u128_decimal(epoch_ns_clamped(at)));
  EXPECT_EQ((*again)["unloaded_sessions"], 0);
  EXPECT_EQ(broadcasts_, 2);
}

TEST_F(SkillLifecycleActionTest, AFailedStateUpdatePutsTheFolderBack) {
  fs::create_directories(*manager_.state_path);  // a folder where skills_state.json belongs
  load_in("notes", {"other"});
  Result<Json> deleted = run("delete", "notes");
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error(),
            "SKILL_DELETE_STATE_SYNC_FAILED: state update failed and delete was rolled back: Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_regular_file(user_skill("notes") / "SKILL.md"));
  EXPECT_TRUE(fs::is_empty(*manager_.trash_dir));
  EXPECT_TRUE(live_.loaded_skills.contains("notes"));
  EXPECT_EQ(broadcasts_, 0);
}

TEST_F(SkillLifecycleActionTest, ARejectionOrAFailedWaitChangesNothing) {
  load_in("notes", {"other"});
  const LiveSessionRuntime before = live_;
  answer_with(false);
  for (const char* action : {"disable", "delete"}) {
    Result<Json> rejected = run(action, "notes");
    ASSERT_TRUE(rejected) << rejected.error();
    EXPECT_EQ((*rejected)["status"], "rejected");
    EXPECT_EQ((*rejected)["action"], action);
    EXPECT_EQ((*rejected)["proposal"]["skill"], "notes");
  }
  answer_with(fail(std::string("Approval timed out")));
  EXPECT_EQ(run("delete", "notes").error(), "Approval timed out");
  set_approval_hooks({});
  EXPECT_EQ(run("disable", "notes").error(), kApprovalNotAvailable);

  EXPECT_TRUE(fs::is_regular_file(user_skill("notes") / "SKILL.md"));
  EXPECT_FALSE(fs::exists(*manager_.state_path));
  EXPECT_EQ(live_, before);
  {
    std::lock_guard lock(sessions_.mutex);
    EXPECT_TRUE(sessions_.sessions.at("other").loaded_skills.contains("notes"));
  }
  EXPECT_EQ(broadcasts_, 0);

  // Another action is refused only after the approval; nothing changes then either.
  answer_with(true);
  EXPECT_EQ(run("rename", "notes").error(),
            "Unknown skill lifecycle action: rename. Use 'enable', 'disable', or 'delete'");
  EXPECT_EQ(broadcasts_, 0);
}

// The skills tool's dispatcher hands the actions to these handlers, with nothing installed.
TEST_F(SkillLifecycleActionTest, TheDispatcherRoutesTheActions) {
  SkillsToolContext context{.sessions = &sessions_,
                            .session_id = "s1",
                            .session_runtime = &live_,
                            .request_id = "req-1",
                            .tool_call_id = "c9",
                            .open_manager = [this]() -> Result<SkillManager> { return manager_; }};
  auto run_tool = [&](const Json& args) {
    Result<Json> out = execute_skills_tool(args, context);
    return out ? out->dump() : "ERR " + out.error();
  };
  EXPECT_EQ(run_tool({{"action", "delete"}, {"name", "pdf"}}),
            "ERR SKILL_DELETE_NOT_ALLOWED: 'pdf' is an official skill and cannot be deleted");
  EXPECT_EQ(run_tool({{"action", "preview_install"}}),
            "ERR Either package_ref or source_dir_ref is required for preview_install");
  EXPECT_EQ(run_tool({{"action", "preview_install"}, {"package_ref", "@nothing"}, {"source_dir_ref", "@x"}}),
            "ERR SKILL_INSTALL_SOURCE_AMBIGUOUS: provide either package_ref or source_dir_ref for preview_install, not both");
  EXPECT_EQ(Json::parse(run_tool({{"action", "export"}, {"name", "notes"}}))["action"], "export");
  EXPECT_EQ(run_tool({{"action", "repair_package"}, {"package_ref", " "}}), "ERR SKILL_PACKAGE_REF_REQUIRED");
  const Json disabled = Json::parse(run_tool({{"action", "disable"}, {"name", "notes"}, {"reason", "later"}}));
  EXPECT_EQ(disabled["status"], "disabled");
  ASSERT_EQ(asked_.size(), 1u);
  EXPECT_EQ(asked_[0].approval_key, "c9::skills::disable");
  EXPECT_EQ(read_skills_state(manager_).skills.at("notes").reason, "later");
  const Json deleted = Json::parse(run_tool({{"action", "delete"}, {"name", "notes"}}));
  EXPECT_EQ(deleted["success"], true);
  EXPECT_FALSE(fs::exists(user_skill("notes")));
}

}  // namespace
}  // namespace halvet
