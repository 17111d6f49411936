// The python tool's intake and its probe and ensure actions over a scripted runtime manager
// and recording approvals.
#include "tools/python/python_tool.h"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "infra/version.h"
#include "runtime/prefs.h"
#include "tools/runtime/runtime_tool_fakes.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Drives execute_python_tool and run_skill_python_script and checks their error texts, their JSON
// results and the changes they ask for. Each test scripts an answer or a failure in manager_,
// approvals_ or folders_, sends arguments through run, then reads back what those fakes recorded.
// Skill scripts take the other entry, with their own session runtime and environment. The fakes
// live as long as the test and keep what they recorded, so a test that makes a second call clears
// the lists it is about to check.
class PythonToolTest : public testing::IsolatedHomeTest {
 protected:
  fs::path app_root() const { return home_.path() / "Documents/Halvet"; }
  Result<Json> run(const Json& args, std::map<std::string, std::string> extra_env = {},
                   std::optional<std::string> session_id = "s1") {
    // Braced initializers are evaluated in order, so table_for reads session_id before the next
    // field moves it away; the two must stay in this order.
    PythonToolCall call{.context = {.sessions = folders_.table_for(session_id),
                                    .session_id = std::move(session_id),
                                    .request_id = "req-1",
                                    .tool_call_id = "call-1",
                                    .resource_dir = home_.path() / "resources"},
                        .extra_env = std::move(extra_env)};
    return execute_python_tool(args, call, {}, manager_);
  }
  // Moves the session folders to a place in the test home that is not below app_root. The ensure
  // tests call it before their first run, because the session folder is made under whatever root
  // is set then.
  void workspace_outside() { folders_.root = home_.path() / "outside"; }

  testing::FakeRuntimeManager manager_{app_root()};
  testing::RecordingApprovals approvals_;
  testing::FakeSessionFolders folders_{app_root()};
};

TEST_F(PythonToolTest, IntakeChecksInOrder) {
  const std::string unknown = "Unknown action. Use 'probe', 'ensure', or 'run'";
  // The rows pin how strict each check is. A known environment key padded with spaces gets past
  // the environment check, as that row fails later on the missing action, while " probe" and
  // "Probe" are both unknown: actions are neither trimmed nor compared without case.
  const struct {
    Json args;
    std::map<std::string, std::string> env;
    std::string error;
  } cases[] = {
      // The extra environment is checked before the arguments are read.
      {Json::array(), {{"HALVET_SKIL", "x"}}, "PYTHON_INTERNAL_ENV_SCHEMA_ERROR: unsupported internal env key 'HALVET_SKIL'"},
      {Json::array(), {}, "PYTHON_ARGS_SCHEMA_ERROR: invalid type: sequence, expected struct PythonArgs"},
      {Json::object(), {{" HALVET_SKILL_NAME ", "demo"}}, "PYTHON_ARGS_SCHEMA_ERROR: missing field `action`"},
      {Json{{"action", "Probe"}}, {}, unknown},
      {Json{{"action", " probe"}}, {}, unknown},
      {Json{{"action", "install"}}, {}, unknown},
      // run begins with its own refusals.
      {Json{{"action", "run"}, {"script_ref", "@session/a.py"}, {"cwd", "."}},
       {},
       "PATH_HANDLE_REQUIRED: python.run requires 'script_ref'/'cwd_ref'; legacy 'script'/'cwd' are unsupported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Without this reset the emptiness check below would also see calls left over from earlier
    // rows.
    manager_.calls.clear();
    EXPECT_EQ(testing::error_text(run(c.args, c.env)), c.error);
    // The PYTHON_ prefix picks out the refusals of the intake itself, which must come before the
    // manager is touched. The other rows are refused later, when calls may already have been made.
    if (c.error.starts_with("PYTHON_")) {
      EXPECT_TRUE(manager_.calls.empty());
    }
  }
  // An unknown action comes after the session folder and the presence check.
  EXPECT_TRUE(fs::is_directory(app_root() / "sessions/s1"));
  EXPECT_EQ(manager_.asked_versions.back(), std::string(kManagedPythonVersion));
  // The scripted failure comes back with its text unchanged, and it stops even probe, which needs
  // the managed folder although it changes nothing.
  manager_.folder_errors["managed_python_dir"] = "cannot make runtime/python";
  EXPECT_EQ(testing::error_text(run(Json{{"action", "probe"}})), "cannot make runtime/python");
}

TEST_F(PythonToolTest, ProbeReportsAndChangesNothing) {
  auto probed = run(Json{{"action", "probe"}});
  ASSERT_TRUE(probed) << probed.error();
  EXPECT_EQ((*probed)["managed_runtime"]["runtime_root"], "/r");
  EXPECT_TRUE(probed->contains("host_python"));
  // changes() is compared instead of calls, since a probe has to ask the manager for its status
  // and calls need not be empty.
  EXPECT_TRUE(manager_.changes().empty());
  EXPECT_TRUE(approvals_.questions.empty());
}

TEST_F(PythonToolTest, EnsureWithoutAutoInstallGivesTheProposalUnasked) {
  workspace_outside();
  // An explicit null counts as false, so both values must lead to the same proposal.
  for (const Json& auto_install : {Json(nullptr), Json(false)}) {
    auto proposed = run(Json{{"action", "ensure"}, {"auto_install", auto_install}});
    ASSERT_TRUE(proposed) << proposed.error();
    // The six keys are installed, status, action, message, proposal and runtime_status, all read
    // below; the size check catches an extra one.
    EXPECT_EQ(proposed->size(), 6u);
    EXPECT_EQ((*proposed)["installed"], false);
    EXPECT_EQ((*proposed)["status"], "proposal_required");
    EXPECT_EQ((*proposed)["action"], "ensure");
    EXPECT_EQ((*proposed)["message"], "Managed Halvet runtime is available through approval-first bootstrap.");
    EXPECT_EQ((*proposed)["proposal"]["action"], "ensure_workspace_env");
    EXPECT_EQ((*proposed)["proposal"]["python_version"], std::string(kManagedPythonVersion));
    // With no dependencies requested the key is still present and holds an empty array.
    EXPECT_EQ((*proposed)["proposal"]["dependencies"], Json::array());
    EXPECT_TRUE((*proposed)["runtime_status"].contains("host_python"));
  }
  EXPECT_TRUE(manager_.changes().empty());
  EXPECT_TRUE(approvals_.questions.empty());
}

TEST_F(PythonToolTest, EnsureWithAutoInstallRunsTheStepsInOrderAfterApproval) {
  workspace_outside();
  auto ensured = run(Json{{"action", "ensure"}, {"auto_install", true}});
  ASSERT_TRUE(ensured) << ensured.error();
  ASSERT_EQ(approvals_.questions.size(), 1u);
  // The key is the bare tool call id, unlike that of a script run, which is the same id followed
  // by "::python::run::script".
  EXPECT_EQ(approvals_.questions[0].approval_key, "call-1");
  EXPECT_EQ(approvals_.questions[0].tool_name, "python");
  EXPECT_EQ(manager_.changes(), (Names{"ensure_runtime_bootstrap", "install_managed_python", "workspace_ensure_env"}));
  // Again each key is read below: success, status, action, bootstrap, managed_python and
  // workspace_env.
  EXPECT_EQ(ensured->size(), 6u);
  EXPECT_EQ((*ensured)["success"], true);
  EXPECT_EQ((*ensured)["status"], "created");
  EXPECT_EQ((*ensured)["action"], "ensure");
  EXPECT_EQ((*ensured)["bootstrap"]["status"], "installed");
  EXPECT_EQ((*ensured)["managed_python"]["python_path"], "/py/bin/python3");
  EXPECT_EQ((*ensured)["workspace_env"]["python_path"], "/env/bin/python");
  // Approval also leaves a lasting mark in the user preferences; after a rejection the same flag
  // is still false.
  EXPECT_TRUE(load_user_preferences()->managed_runtime_trusted);

  // A failing step keeps what the earlier ones did and reports its text.
  manager_.calls.clear();
  // The failure is placed in the last of the three steps, so the list below can show that the
  // first two still ran.
  manager_.env = fail(std::string("RUNTIME_ENV_CREATE_FAILED: no venv"));
  EXPECT_EQ(testing::error_text(run(Json{{"action", "ensure"}, {"auto_install", true}})),
            "RUNTIME_ENV_CREATE_FAILED: no venv");
  // The failed step is listed because it was called, and nothing follows it: no step is undone.
  EXPECT_EQ(manager_.changes(), (Names{"ensure_runtime_bootstrap", "install_managed_python", "workspace_ensure_env"}));
}

TEST_F(PythonToolTest, EnsureAfterARejectionRunsNothing) {
  workspace_outside();
  approvals_.answer = false;
  auto rejected = run(Json{{"action", "ensure"}, {"auto_install", true}});
  // A rejection is a normal result with its own status, not an error, so the Result itself must
  // hold a value.
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["status"], "rejected");
  EXPECT_EQ((*rejected)["success"], false);
  EXPECT_EQ((*rejected)["message"], "User rejected the proposed mutation.");
  EXPECT_TRUE(manager_.changes().empty());
  EXPECT_FALSE(load_user_preferences()->managed_runtime_trusted);

  // A session folder that cannot be made ends the call before anyone is asked.
  fs::remove_all(folders_.root / "sessions" / "s1");
  // The parent folder has to exist, or the stream below could not create its file.
  fs::create_directories(folders_.root / "sessions");
  // A regular file in the place of the session folder makes creating that folder fail.
  std::ofstream(folders_.root / "sessions" / "s1") << "not a folder";
  // The rejected call above left its question here; it is dropped so that the check below concerns
  // the second call alone.
  approvals_.questions.clear();
  EXPECT_FALSE(run(Json{{"action", "ensure"}, {"auto_install", true}}));
  EXPECT_TRUE(approvals_.questions.empty());
  EXPECT_TRUE(manager_.changes().empty());
}

// The skills tool's runner hands over the skill's variables, which the intake checks first.
TEST_F(PythonToolTest, SkillScriptsComeThroughTheIntake) {
  // The runtime is given an id and a folder but no session table, which is what stops the second
  // call further down.
  LiveSessionRuntime runtime;
  runtime.session_id = "s1";
  runtime.folder = app_root() / "sessions/s1";
  fs::create_directories(home_.path() / "skills/demo");
  SkillPythonRunContext context{.skill = "demo",
                                .skill_dir = home_.path() / "skills/demo",
                                .workspace_dir = runtime.folder / "demo",
                                .env = {{"HALVET_SKILL_NAME", "demo"}, {"SKILL_TOKEN", "x"}},
                                .invocation_key = "req::skills::run_script"};
  // Both calls below send this same request; the environment is the one thing that differs between
  // them.
  const Json request{{"action", "run"}, {"script_ref", "@skillfs:demo/scripts/a.py"}};
  // HALVET_SKILL_NAME is accepted and SKILL_TOKEN is not, so the error has to name the second key.
  EXPECT_EQ(testing::error_text(run_skill_python_script(request, context, runtime, {})),
            "PYTHON_INTERNAL_ENV_SCHEMA_ERROR: unsupported internal env key 'SKILL_TOKEN'");
  context.env.erase("SKILL_TOKEN");
  // Past the intake the run needs the session table for its workspace (none lent here: no
  // run).
  EXPECT_EQ(testing::error_text(run_skill_python_script(request, context, runtime, {})), "WORKSPACE_ROOT_REQUIRED");
}

}  // namespace
}  // namespace halvet
