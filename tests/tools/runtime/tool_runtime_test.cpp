// The runtime tool over a scripted runtime manager and recording approvals: arguments,
// every action's result and step order, and what a rejection leaves undone.
#include "tools/runtime/tool_runtime.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/version.h"
#include "runtime/prefs.h"
#include "tools/runtime/runtime_tool_fakes.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// Each test sends JSON arguments through run() and then reads what the fakes kept: manager_ logs
// its calls and returns scripted values, approvals_ holds the questions and the answer to give,
// and folders_ decides where the workspace lies. Tests change those scripted fields before a call
// and clear manager_.calls between calls, so that a list speaks for one run. A result is judged
// together with the list of changes, because a right answer alone would not show that a refused
// call left things alone.
class RuntimeToolTest : public testing::IsolatedHomeTest {
 protected:
  fs::path app_root() const { return home_.path() / "Documents/Halvet"; }
  fs::path session() const { return app_root() / "sessions/s1"; }
  // The initialisers run in the order written, so table_for reads session_id before the next one
  // moves it away. Swapping them would look up the folders with a moved-from id. Passing
  // std::nullopt makes a call without a session.
  Result<Json> run(const Json& args, std::optional<std::string> session_id = "s1") {
    RuntimeCallContext call{.sessions = folders_.table_for(session_id),
                            .session_id = std::move(session_id),
                            .request_id = "req-1",
                            .tool_call_id = "call-1",
                            .resource_dir = home_.path() / "resources"};
    return execute_runtime_tool(args, call, {}, manager_);
  }
  // The gate asks: the workspace lies outside the app data root.
  void workspace_outside() { folders_.root = home_.path() / "outside"; }

  // app_root() reads home_, which belongs to the base class and is therefore built before these
  // fields.
  testing::FakeRuntimeManager manager_{app_root()};
  testing::RecordingApprovals approvals_;
  // The root starts as the app data root, where the gate has no reason to ask about location;
  // workspace_outside() moves it.
  testing::FakeSessionFolders folders_{app_root()};
};

TEST_F(RuntimeToolTest, ArgumentsAreReadAsTheRecordOrItsArray) {
  const std::string prefix = "RUNTIME_ARGS_SCHEMA_ERROR: ";
  EXPECT_EQ(testing::error_text(run(Json::object())), prefix + "missing field `action`");
  // The repeated key has to come from text, since a Json object built in code holds a key once.
  auto twice = parse_json_document(R"({"action":"status","action":"status"})");
  ASSERT_TRUE(twice) << twice.error();
  // Starts as a success, so a callback that did not run cannot pass for the expected error.
  Result<Json> repeated = Json::object();
  // The tool runs inside the reader's callback, on the value handed to it. The callback returns
  // ok() whatever the tool said, so the verdict is taken from `repeated` and the reader's own
  // status is dropped.
  auto read_twice = [&](const Json& value) -> Status {
    repeated = run(value);
    return ok();
  };
  (void)json_detail::read_document(*twice, read_twice);
  EXPECT_EQ(testing::error_text(repeated), prefix + "duplicate field `action`");
  // An array stands for the record's four fields by position. Zero elements lack the action, and
  // five are one too many.
  EXPECT_EQ(testing::error_text(run(Json::array())), prefix + "invalid length 0, expected struct RuntimeToolArgs with 4 elements");
  EXPECT_NE(testing::error_text(run(Json::array({"status", {}, {}, "3.11", 5}))).find("invalid length 5"), std::string::npos);
  EXPECT_NE(testing::error_text(run(Json("status"))).find("struct RuntimeToolArgs"), std::string::npos);
  // A bare string is not taken as a list of one package; it fails under the same schema prefix.
  EXPECT_NE(testing::error_text(run(Json{{"action", "plan_sync"}, {"dependencies", "numpy"}})).find(prefix), std::string::npos);
  // All the malformed calls above ended before the manager was touched.
  EXPECT_TRUE(manager_.calls.empty());

  // One element is enough: the fields after the action may be left out.
  auto status = run(Json::array({"status"}));
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (Json{{"bootstrap_ready", false}, {"managed_python_installed", false}, {"runtime_root", "/r"},
                           {"target_triple", "t"}, {"workspace_env_healthy", false}, {"workspace_env_ready", false},
                           {"workspace_id", ""}, {"workspace_path", ""}}));
  // The whole list is compared, so status is held to these three lookups in this order, with
  // nothing installed on the way.
  EXPECT_EQ(manager_.calls, (Names{"managed_python_dir", "find_python_in_dir", "probe_runtime_status"}));
}

TEST_F(RuntimeToolTest, VersionsAndUnknownActionsAfterTheSessionFolder) {
  // Null, empty and blank versions all count as not given and fall back to the managed version.
  // The list of asked versions grows with each call, hence the clearing.
  for (const Json& version : {Json(nullptr), Json(""), Json(" \t ")}) {
    manager_.asked_versions.clear();
    ASSERT_TRUE(run(Json{{"action", "freeze"}, {"python_version", version}}));
    EXPECT_EQ(manager_.asked_versions, (Names{std::string(kManagedPythonVersion)}));
  }
  manager_.asked_versions.clear();
  // The version is trimmed before use: "3.11 " reaches the manager as "3.11".
  ASSERT_TRUE(run(Json{{"action", "freeze"}, {"python_version", "3.11 "}}));
  EXPECT_EQ(manager_.asked_versions, Names{"3.11"});

  const std::string unknown =
      "Unknown runtime action. Use 'status', 'ensure_bootstrap', 'ensure_python', 'ensure_workspace_env', "
      "'plan_sync', 'apply_sync', 'freeze', or 'rebuild'";
  // Action names must match exactly here; case, a leading space or a hyphen in place of the
  // underscore makes them unknown.
  for (const char* action : {"Status", " status", "ensure-python"}) {
    // Removing the folder each round proves that this very call made it again, although its action
    // was then refused.
    fs::remove_all(app_root() / "sessions");
    EXPECT_EQ(testing::error_text(run(Json{{"action", action}})), unknown) << action;
    EXPECT_TRUE(fs::is_directory(session())) << action;
  }
  // Without a session the app data root is the workspace.
  ASSERT_TRUE(run(Json{{"action", "plan_sync"}}, std::nullopt));
  EXPECT_TRUE(manager_.called("plan_workspace_sync"));
  // Both the folder lookup and the action are bad here, and the lookup's text is returned: the
  // folders are resolved before the action is matched.
  manager_.folder_errors["managed_python_dir"] = "Could not find home directory";
  EXPECT_EQ(testing::error_text(run(Json{{"action", "nope"}})), "Could not find home directory");
}

TEST_F(RuntimeToolTest, EnsureActionsReturnTheirRecordsInStepOrder) {
  // Package lists are accepted but have no effect on this action; the same goes for
  // skill_dependencies with ensure_python below.
  auto bootstrap = run(Json{{"action", "ensure_bootstrap"}, {"dependencies", {"ignored"}}});
  ASSERT_TRUE(bootstrap) << bootstrap.error();
  EXPECT_EQ((*bootstrap)["status"], "installed");
  EXPECT_EQ((*bootstrap)["uv_path"], "/bin/uv");
  EXPECT_EQ(bootstrap->size(), 8u);
  // changes() leaves out the calls that merely look things up, and clearing calls empties it too.
  EXPECT_EQ(manager_.changes(), Names{"ensure_runtime_bootstrap"});

  manager_.calls.clear();
  auto python = run(Json{{"action", "ensure_python"}, {"skill_dependencies", {"ignored"}}});
  ASSERT_TRUE(python) << python.error();
  EXPECT_EQ(python->size(), 2u);
  EXPECT_EQ((*python)["managed_python"]["python_path"], "/py/bin/python3");
  // Each ensure action repeats the steps below it: Python needs the bootstrap first, and the
  // environment needs both.
  EXPECT_EQ(manager_.changes(), (Names{"ensure_runtime_bootstrap", "install_managed_python"}));

  manager_.calls.clear();
  // Null and an empty array both mean no packages, so this call passes where a filled list is
  // refused.
  auto env = run(Json{{"action", "ensure_workspace_env"}, {"dependencies", nullptr}, {"skill_dependencies", Json::array()}});
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(env->size(), 3u);
  EXPECT_EQ((*env)["workspace_env"]["shared_env_key"], nullptr);
  EXPECT_EQ(manager_.changes(), (Names{"ensure_runtime_bootstrap", "install_managed_python", "workspace_ensure_env"}));
  // None of these asked (the session folder lies in the app data root) and trust is kept.
  EXPECT_TRUE(approvals_.questions.empty());
  EXPECT_TRUE(load_user_preferences()->managed_runtime_trusted);

  // A failing later step keeps what was done and reports the step's text.
  manager_.calls.clear();
  // The bootstrap succeeds, then Python fails. The failing step is itself in the list, while
  // workspace_ensure_env is not, which shows that the chain stopped there.
  manager_.python = fail(std::string("RUNTIME_PYTHON_INSTALL_FAILED: no local CPython"));
  EXPECT_EQ(testing::error_text(run(Json{{"action", "ensure_workspace_env"}})), "RUNTIME_PYTHON_INSTALL_FAILED: no local CPython");
  EXPECT_EQ(manager_.changes(), (Names{"ensure_runtime_bootstrap", "install_managed_python"}));
}

TEST_F(RuntimeToolTest, EnsureWorkspaceEnvRefusesListsBeforeAnyCheck) {
  // With the workspace outside, reaching the gate would raise a question, so an empty question
  // list proves the refusal came earlier.
  workspace_outside();
  // A single name in either list is enough to matter; here it is the skill list, with the direct
  // one left out.
  auto refused = run(Json{{"action", "ensure_workspace_env"}, {"skill_dependencies", {"numpy"}}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("RUNTIME_ARGS_INVALID: action='ensure_workspace_env'"));
  EXPECT_TRUE(approvals_.questions.empty());
  EXPECT_TRUE(manager_.changes().empty());

  // A session folder that cannot be made ends the call before anyone is asked.
  fs::remove_all(folders_.root / "sessions" / "s1");
  // A plain file takes the session folder's name, so the directory cannot be created. The parent
  // must exist first or the file could not be written, and the temporary stream closes at the end
  // of its statement, before the run.
  fs::create_directories(folders_.root / "sessions");
  std::ofstream(folders_.root / "sessions" / "s1") << "not a folder";
  EXPECT_FALSE(run(Json{{"action", "ensure_workspace_env"}}));
  EXPECT_TRUE(approvals_.questions.empty());
  EXPECT_TRUE(manager_.changes().empty());
}

TEST_F(RuntimeToolTest, PlanSyncNeverAsksAndProposesTheApply) {
  workspace_outside();
  // The scripted plan holds "old", which the call does not ask for, to tell the plan's list from
  // the proposal's.
  manager_.plan->combined_dependencies = {"left-pad-py", "numpy", "old"};
  auto planned = run(Json{{"action", "plan_sync"}, {"dependencies", {"Numpy ", "left_pad_py"}}});
  ASSERT_TRUE(planned) << planned.error();
  EXPECT_EQ((*planned)["success"], true);
  EXPECT_EQ((*planned)["status"], "planned");
  EXPECT_EQ((*planned)["action"], "plan_sync");
  EXPECT_EQ((*planned)["proposal"]["action"], "apply_sync");
  // The proposal holds the asked packages with names normalised and sorted: "Numpy " becomes
  // "numpy", "left_pad_py" becomes "left-pad-py". "old" stays in the plan alone.
  EXPECT_EQ((*planned)["proposal"]["dependencies"], (Json{"left-pad-py", "numpy"}));
  EXPECT_EQ((*planned)["plan"]["combined_dependencies"], (Json{"left-pad-py", "numpy", "old"}));
  EXPECT_FALSE(planned->contains("receipt"));
  EXPECT_TRUE(approvals_.questions.empty());
  // The manager receives the names as they were typed; the normalised form is for the proposal.
  EXPECT_EQ(manager_.syncs.at(0).direct, (Names{"Numpy ", "left_pad_py"}));

  // A planning error is passed on word for word, with no prefix added.
  manager_.plan = fail(std::string("RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency 'git+x' ..."));
  EXPECT_EQ(testing::error_text(run(Json{{"action", "plan_sync"}})), "RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency 'git+x' ...");
}

TEST_F(RuntimeToolTest, ApplySyncAsksForAnUnknownPackageAndARejectionInstallsNothing) {
  approvals_.answer = false;
  manager_.plan->combined_dependencies = {"left-pad-py"};
  // A rejection is a successful Result whose status says "rejected", so callers must look at the
  // status and not just at whether an error came back.
  auto rejected = run(Json{{"action", "apply_sync"}, {"dependencies", {"left-pad-py"}}});
  ASSERT_TRUE(rejected) << rejected.error();
  EXPECT_EQ((*rejected)["status"], "rejected");
  EXPECT_EQ((*rejected)["success"], false);
  EXPECT_EQ((*rejected)["action"], "apply_sync");
  EXPECT_EQ((*rejected)["proposal"]["summary"],
            "Install Halvet managed Python " + std::string(kManagedPythonVersion) +
                ", prepare the current session runtime, and sync 1 package(s)");
  ASSERT_EQ(approvals_.questions.size(), 1u);
  EXPECT_EQ(approvals_.questions[0].question, "Allow Halvet to sync 1 managed package(s) in the current session runtime?");
  EXPECT_EQ(approvals_.questions[0].approval_key, "call-1");
  ASSERT_TRUE(approvals_.questions[0].grant);
  // The grant key joins the session folder, the Python version and the package list. A different
  // folder, version or list gives a different key, so an earlier grant would not match it.
  EXPECT_EQ(approvals_.questions[0].grant->key, "runtime.workspace.session::" + session().string() + "::python::" +
                                                    std::string(kManagedPythonVersion) + "::deps::left-pad-py");
  EXPECT_TRUE(manager_.changes().empty());
  // Trust is not recorded by a rejected call; the approved one further down sets it.
  EXPECT_FALSE(load_user_preferences()->managed_runtime_trusted);
  // The plan and the selection ran before the question.
  const auto& calls = manager_.calls;
  // If the plan call were missing, find would give the list's size, which is not below any
  // position, and the check would fail.
  EXPECT_LT(std::find(calls.begin(), calls.end(), "plan_workspace_sync") - calls.begin(),
            std::find(calls.begin(), calls.end(), "validate_active_runtime") - calls.begin());

  approvals_.answer = true;
  manager_.calls.clear();
  manager_.receipt->duration_ms = 12;
  auto applied = run(Json{{"action", "apply_sync"}, {"dependencies", {"left-pad-py"}}, {"skill_dependencies", {"b"}}});
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ((*applied)["status"], "applied");
  EXPECT_EQ((*applied)["receipt"]["duration_ms"], 12);
  // Direct and skill packages are merged and sorted for the proposal, so "b" comes before
  // "left-pad-py", while the manager still gets the two lists apart.
  EXPECT_EQ((*applied)["proposal"]["dependencies"], (Json{"b", "left-pad-py"}));
  // Applying is one change for the manager; the tool does not run the bootstrap and Python steps
  // of the ensure actions itself.
  EXPECT_EQ(manager_.changes(), Names{"workspace_apply_sync"});
  EXPECT_EQ(manager_.syncs.back().skill, Names{"b"});
  EXPECT_TRUE(load_user_preferences()->managed_runtime_trusted);
}

TEST_F(RuntimeToolTest, ApplySyncFailuresEndBeforeTheQuestion) {
  manager_.plan = fail(std::string("Failed to compile runtime lockfile: x"));
  EXPECT_EQ(testing::error_text(run(Json{{"action", "apply_sync"}, {"dependencies", {"left-pad-py"}}})),
            "Failed to compile runtime lockfile: x");
  // A working plan is put back so that the second call gets past planning and fails on the folder
  // lookup instead.
  manager_.plan = WorkspaceSyncPlan{.combined_dependencies = {"left-pad-py"}};
  manager_.folder_errors["shared_env_locks_dir"] = "Permission denied";
  EXPECT_EQ(testing::error_text(run(Json{{"action", "apply_sync"}, {"dependencies", {"left-pad-py"}}})), "Permission denied");
  EXPECT_TRUE(approvals_.questions.empty());
  EXPECT_TRUE(manager_.changes().empty());
}

TEST_F(RuntimeToolTest, RebuildTakesTheManifestOrRefuses) {
  // A null manifest, no manifest key and a manifest without the expected fields all count as
  // having none.
  for (const Json& status : {Json{{"manifest", nullptr}}, Json{{"other", 1}}, Json{{"manifest", {{"x", 1}}}}}) {
    manager_.runtime_status_json = status;
    EXPECT_EQ(testing::error_text(run(Json{{"action", "rebuild"}})),
              "RUNTIME_REBUILD_UNAVAILABLE: no manifest found for the current session runtime");
  }

  const std::string managed(kManagedPythonVersion);
  const auto manifest_of = [](const std::string& version) {
    return Json{{"manifest",
                 {{"workspace_id", "w"},
                  {"workspace_path", "/ws"},
                  {"python_version", version},
                  {"direct_dependencies", {"numpy"}},
                  {"skill_dependencies", {"pyyaml"}},
                  {"updated_at", "t"}}}};
  };
  // A patch release of the managed version is accepted from a manifest and kept in full, not cut
  // back to the managed version.
  manager_.runtime_status_json = manifest_of(managed + ".4");
  manager_.asked_versions.clear();
  auto rebuilt = run(Json{{"action", "rebuild"}, {"python_version", managed}, {"dependencies", {"ignored"}}});
  ASSERT_TRUE(rebuilt) << rebuilt.error();
  EXPECT_EQ((*rebuilt)["action"], "rebuild");
  EXPECT_EQ((*rebuilt)["status"], "applied");
  EXPECT_EQ((*rebuilt)["proposal"]["python_version"], managed + ".4");
  EXPECT_EQ((*rebuilt)["proposal"]["dependencies"], (Json{"numpy", "pyyaml"}));
  // The argument's version is looked up first, then the manifest's, and the manifest's is the one
  // proposed and synced. The "ignored" package is dropped likewise.
  EXPECT_EQ(manager_.asked_versions, (Names{managed, managed + ".4"}));
  EXPECT_EQ(manager_.syncs.back().direct, Names{"numpy"});
  EXPECT_EQ(manager_.syncs.back().version, managed + ".4");

  // A manifest that recorded a version the environment was never built with is rebuilt
  // with the managed one, and says so.
  manager_.runtime_status_json = manifest_of("2.7");
  auto honest = run(Json{{"action", "rebuild"}});
  ASSERT_TRUE(honest) << honest.error();
  EXPECT_EQ((*honest)["proposal"]["python_version"], managed);
  EXPECT_EQ(manager_.syncs.back().version, managed);
}

// Environments are built with the managed version only: asking another one fails before
// the session folder, the working location, the question or any change.
TEST_F(RuntimeToolTest, AnUnavailablePythonVersionFailsBeforeAnythingElse) {
  const std::string managed(kManagedPythonVersion);
  // A usable manifest with the managed version rules out the other ways a rebuild could fail,
  // leaving the asked version as the cause.
  manager_.runtime_status_json = Json{{"manifest",
                                       {{"workspace_id", "w"},
                                        {"workspace_path", "/ws"},
                                        {"python_version", managed},
                                        {"direct_dependencies", {"numpy"}},
                                        {"skill_dependencies", Json::array()},
                                        {"updated_at", "t"}}}};
  workspace_outside();  // every changing action would ask
  for (const char* action : {"plan_sync", "apply_sync", "rebuild", "ensure_workspace_env"}) {
    // The near misses matter most: managed + "0" shares the whole text as a prefix without being a
    // patch release, and the last one swaps the major number, as 3.12 would become 4.12. A lone
    // major number is too vague to pass.
    for (const std::string& asked : Names{"2.7", "3.99", " 3 ", managed + "0", "4." + managed.substr(2)}) {
      SCOPED_TRACE(std::string(action) + " " + asked);
      fs::remove_all(app_root() / "sessions");
      manager_.calls.clear();
      // The message shows the trimmed version, so " 3 " is reported as "3".
      EXPECT_EQ(testing::error_text(run(Json{{"action", action}, {"python_version", asked}})),
                "RUNTIME_PYTHON_VERSION_UNAVAILABLE: the session runtime uses managed Python " + managed + "; " +
                    std::string(trim(asked)) + " is not available here. Omit python_version or pass " + managed + ".");
      // Even the read-only lookups are absent, and the folder removed above has not come back: the
      // version is checked ahead of both.
      EXPECT_TRUE(manager_.calls.empty());
      EXPECT_FALSE(fs::exists(session()));
    }
  }
  EXPECT_TRUE(approvals_.questions.empty());
  // A patch release of the managed version, and the version itself, pass.
  for (const std::string& asked : Names{managed, managed + ".2", " " + managed + " "}) {
    SCOPED_TRACE(asked);
    EXPECT_TRUE(run(Json{{"action", "plan_sync"}, {"python_version", asked}}));
  }
  // ensure_python keeps its own answer for a version it cannot install.
  auto other = run(Json{{"action", "ensure_python"}, {"python_version", "2.7"}});
  // Success or any other failure passes. error() is read for the message only when the check
  // fails, and in that case there is an error to read.
  EXPECT_FALSE(!other && other.error().starts_with("RUNTIME_PYTHON_VERSION_UNAVAILABLE")) << other.error();
}

}  // namespace
}  // namespace halvet
