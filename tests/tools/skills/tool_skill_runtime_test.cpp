// The approval proposals of a skill's runtime sync and the skills tool's runtime sync, with
// fake runtime-change services and a fake package tool.
#include "tools/skills/tool_skill_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/version.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"
#include "runtime/system_python_runtime.h"
#include "support/fake_uv.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "tools/dispatch/tool_dispatch.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeUv;
using testing::FakeUvScript;

void write_sync_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

TEST(SkillRuntimeProposals, TheTwoProposalsVerbatim) {
  testing::IsolatedHome home;
  const Json system = skill_system_python_sync_proposal("report-kit", "3.11", {"numpy", "pandas"}, std::string(" /x "));
  EXPECT_EQ(system, (Json{{"action", "skill_runtime_sync"},
                          {"dependencies", {"numpy", "pandas"}},
                          {"files", {(home.path() / "Documents/Halvet/runtime").string(), " /x "}},
                          {"python_version", "3.11"},
                          {"rollback",
                           "Keep the active system Python runtime untouched if candidate validation fails; previous "
                           "remains available for rollback"},
                          {"runtime_mode", "skill_system_python"},
                          {"runtime_scope", "skill"},
                          {"skill", "report-kit"},
                          {"summary", "Sync skill 'report-kit' dependencies into Halvet system Python 3.11"},
                          {"validation",
                           {"Resolve this skill's declared Python dependencies",
                            "Sync packages into a candidate system Python runtime",
                            "Run uv pip check --python before promoting the active system Python runtime"}}}));
  EXPECT_EQ(skill_system_python_sync_proposal("s", "3.11", {}, std::string("  "))["files"].size(), 1u);
  EXPECT_EQ(skill_system_python_sync_proposal("s", "3.11", {}, std::nullopt)["files"].size(), 1u);

  const Json none = skill_runtime_sync_proposal("report-kit", "3.11", {});
  EXPECT_EQ(none, (Json{{"action", "skill_runtime_sync"},
                        {"dependencies", Json::array()},
                        {"python_version", "3.11"},
                        {"rollback", "Keep the previous session runtime untouched if candidate sync fails"},
                        {"runtime_scope", "workspace"},
                        {"skill", "report-kit"},
                        {"summary", "Prepare the current session runtime for skill 'report-kit' using managed Python 3.11"},
                        {"validation",
                         {"Prepare a managed session runtime for this skill", "Create a validated candidate env",
                          "Run uv pip check --python before switching the active env"}}}));
  const Json three = skill_runtime_sync_proposal("report-kit", "3.11", {"a", "b", "c"});
  EXPECT_EQ(three["summary"], "Sync 3 Python dependency(s) for skill 'report-kit' in the current session runtime");
  EXPECT_EQ(three["validation"][0], "Compile requirements lockfile");
  EXPECT_EQ(skill_runtime_sync_proposal("s", "3.11", {"a"})["summary"],
            "Sync 1 Python dependency(s) for skill 's' in the current session runtime");
}

class SkillSyncTest : public testing::IsolatedHomeTest {
 public:
  SkillSyncTest() {
    FakeUv(home_.path() / "calls", FakeUvScript{.install_version = std::string(kManagedPythonVersion),
                                                 .compile_output = "alpha==1.0\n",
                                                 .lay_out_envs = true})
        .write_bundle(resources());
    write_sync_file(assets() / "baseline.json", R"({"revision":"r1","python_version":"3.11","packages":[]})");
    write_sync_file(assets() / "locks" / (std::string(kRuntimeTarget) + ".requirements.txt"), "");
    write_sync_file(assets() / "import-aliases.json", R"({"revision":"a1","aliases":{}})");
    write_sync_file(assets() / "extras-compat.json", R"({"revision":"e1","profiles":{}})");
    // The session's workspace, as the session table the request carries knows it.
    sessions_.sessions.emplace("s1", build_live_session_runtime("s1", "s1", home_.path() / "ws", std::nullopt));
    previous_starter_ = runtime_janitor_starter().exchange([](std::string_view) {});
  }
  ~SkillSyncTest() override {
    runtime_janitor_starter().set(std::move(previous_starter_));
  }
  mutable SessionTable sessions_;
  fs::path resources() const { return home_.path() / "resources"; }
  fs::path assets() const { return home_.path() / "assets"; }

  // Fake services: the answer to give, and what was asked.
  void fake_services(bool approve) {
    RuntimeChangeServices s;
    s.approve_runtime_change = [this, approve](const RuntimeApprovalRequest& r, std::stop_token) -> Result<bool> {
      approvals_.push_back(r);
      return approve;
    };
    s.remember_managed_runtime_trust = [this](const std::vector<std::string>& deps) -> Status {
      trusted_.push_back(deps);
      return ok();
    };
    s.find_managed_python = [](std::string_view) -> Result<bool> { return true; };
    s.select_workspace_runtime_env = [this](const WorkspaceSyncPlan&) -> Status {
      ++selections_;
      return ok();
    };
    s.runtime_sync_plan_json = [](const WorkspaceSyncPlan& plan) { return plan.to_json(); };
    s.workspace_sync_receipt_json = [](const WorkspaceSyncReceipt& receipt) { return receipt.to_json(); };
    services_ = std::move(s);
  }
  SkillRuntimeSyncRequest request(std::optional<SkillRuntimeManifest> runtime) const {
    return SkillRuntimeSyncRequest{.sessions = &sessions_,
                                   .session_id = std::string("s1"),
                                   .request_id = "req",
                                   .tool_call_id = "call-1",
                                   .action = "install",
                                   .skill_name = "report-kit",
                                   .runtime = std::move(runtime),
                                   .manifest_json = Json{{"name", "report-kit"}},
                                   .resource_dir = resources(),
                                   .services = &services_};
  }
  Json sync(std::optional<SkillRuntimeManifest> runtime) {
    auto result = sync_skill_runtime(request(std::move(runtime)));
    EXPECT_TRUE(result) << result.error();
    if (!result || !*result) return nullptr;
    return **result;
  }
  static std::vector<std::string> keys(const Json& value) {
    std::vector<std::string> out;
    for (const auto& [key, member] : value.items()) out.push_back(key);
    return out;
  }

  ScopedEnv asset_root_{std::string(kSystemPythonAssetRootEnv), (home_.path() / "assets").string()};
  ScopedEnv cache_{"XDG_CACHE_HOME", (home_.path() / "xdg-cache").string()};
  std::function<void(std::string_view)> previous_starter_;
  RuntimeChangeServices services_;  // fake_services fills it
  std::vector<RuntimeApprovalRequest> approvals_;
  std::vector<std::vector<std::string>> trusted_;
  int selections_ = 0;
};

TEST_F(SkillSyncTest, IsolatedRuntimeOutcomes) {
  const SkillRuntimeManifest isolated{.python_version = std::string(" 3.11 "),
                                      .dependencies = {" Alpha ", ""},
                                      .isolated_env = true};
  fake_services(false);
  const Json declined = sync(isolated);
  EXPECT_EQ(keys(declined), (std::vector<std::string>{"action", "message", "mode", "plan", "proposal", "skill_runtime",
                                                      "status", "success"}));
  EXPECT_EQ(declined["status"], "rejected");
  EXPECT_EQ(declined["skill_runtime"]["status"], "missing");
  EXPECT_EQ(declined["proposal"]["runtime_mode"], "skill_system_python");
  ASSERT_EQ(approvals_.size(), 1u);
  EXPECT_EQ(approvals_[0].approval_key, "call-1::install::skill-system-python");
  EXPECT_EQ(approvals_[0].title,
            "Allow Halvet to sync Python dependencies for skill 'report-kit' into the system Python runtime?");
  EXPECT_EQ(approvals_[0].dependencies, std::vector<std::string>{"Alpha"});
  EXPECT_FALSE(fs::exists(skill_runtime_layout("report-kit")->active_path));

  fake_services(true);
  const Json applied = sync(isolated);
  EXPECT_EQ(applied["status"], "applied");
  EXPECT_EQ(keys(applied), (std::vector<std::string>{"manifest", "mode", "plan", "receipt", "status"}));
  EXPECT_EQ(applied["receipt"]["dependencies"], Json::array({"alpha"}));
  EXPECT_EQ(trusted_, (std::vector<std::vector<std::string>>{{"alpha"}}));

  approvals_.clear();
  const Json ready = sync(isolated);
  EXPECT_EQ(ready["status"], "ready");
  EXPECT_EQ(keys(ready), (std::vector<std::string>{"manifest", "mode", "skill_runtime", "status"}));
  EXPECT_TRUE(approvals_.empty());
}

TEST_F(SkillSyncTest, WorkspaceRuntimeOutcomes) {
  fake_services(true);
  const Json not_required = sync(SkillRuntimeManifest{.dependencies = {"  ", ""}});
  EXPECT_EQ(not_required, (Json{{"status", "not_required"}, {"manifest", {{"name", "report-kit"}}}}));

  fake_services(false);
  const SkillRuntimeManifest shared{.dependencies = {"alpha", "alpha"}};
  const Json declined = sync(shared);
  EXPECT_EQ(declined["status"], "rejected");
  EXPECT_FALSE(declined.contains("mode"));
  EXPECT_EQ(declined["plan"]["skill_dependencies"], Json::array({"alpha"}));
  ASSERT_EQ(approvals_.size(), 1u);
  EXPECT_EQ(approvals_[0].approval_key, "call-1::install::runtime");
  EXPECT_EQ(approvals_[0].proposal["python_version"], kManagedPythonVersion);
  EXPECT_EQ(selections_, 1);

  fake_services(true);
  const Json applied = sync(shared);
  EXPECT_EQ(keys(applied), (std::vector<std::string>{"plan", "receipt", "status"}));
  EXPECT_EQ(applied["receipt"]["combined_dependencies"], Json::array({"alpha"}));
  EXPECT_EQ(trusted_, (std::vector<std::vector<std::string>>{{"alpha"}}));

  const Json ready = sync(shared);
  EXPECT_EQ(ready, (Json{{"status", "ready"},
                         {"mode", "workspace"},
                         {"manifest", {{"name", "report-kit"}}},
                         {"dependencies", {"alpha", "alpha"}}}));
}

TEST_F(SkillSyncTest, WithoutARuntimeBlockNothingIsAskedOrWritten) {
  fake_services(true);
  auto none = sync_skill_runtime(request(std::nullopt));
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  EXPECT_TRUE(approvals_.empty());
  EXPECT_EQ(selections_, 0);
  EXPECT_FALSE(fs::exists(home_.path() / "Documents/Halvet/runtime/isolated"));
  EXPECT_FALSE(fs::exists(home_.path() / "Documents/Halvet/runtime/workspaces"));
}

}  // namespace
}  // namespace halvet
