// The texts a runtime change is put to the user with, for every action and both states of
// the installed interpreter, the session grant keys and the argument rule of
// ensure_workspace_env.
#include "tools/approval/tool_runtime_policy.h"

#include <gtest/gtest.h>

#include "tools/runtime/runtime_tool_fakes.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// One expected outcome of runtime_change_question for an action and interpreter state. The
// validation steps are short ids that validation_text expands, so long sentences shared by many
// rows are written once.
struct TextCase {
  std::string action;
  bool installed;
  std::string question;
  std::string summary;
  std::vector<std::string> validation;  // "V1", "V2", "V3a", "V3b", "V3c", "V4"
  std::string rollback;
  // True when the proposal's files must list the workspace and its runtime folder after the
  // runtime root; false when the root stands alone.
  bool workspace_files;
};

// Rollback text shared by rebuild, apply_sync, ensure_workspace_env and the actions with no texts
// of their own.
const std::string kKeep = "Keep the previous active session runtime untouched unless the candidate env validates successfully";

// Actions come in pairs, not installed and then installed, because most texts differ between the
// two; ensure_bootstrap reads the same in both. The last two rows cover unknown actions: "freeze"
// and "Rebuild" get the generic question and summary, step V3c and no workspace files. "Rebuild"
// also shows that action names are matched with case.
const TextCase kTextCases[] = {
    {"rebuild", false, "Allow Halvet to rebuild the default managed Python environment?",
     "Install Halvet managed Python 3.9, rebuild the current session runtime, and sync 2 package(s)",
     {"V1", "V2", "V3a", "V4"}, kKeep, true},
    {"rebuild", true, "Allow Halvet to rebuild the default managed Python environment?",
     "Rebuild the current session runtime using existing Halvet managed Python 3.9 and sync 2 package(s)",
     {"V1", "V2", "V3a", "V4"}, kKeep, true},
    {"apply_sync", false, "Allow Halvet to sync 2 managed package(s) in the current session runtime?",
     "Install Halvet managed Python 3.9, prepare the current session runtime, and sync 2 package(s)",
     {"V1", "V2", "V3a", "V4"}, kKeep, true},
    {"apply_sync", true, "Allow Halvet to sync 2 managed package(s) in the current session runtime?",
     "Prepare the current session runtime using existing Halvet managed Python 3.9 and sync 2 package(s)",
     {"V1", "V2", "V3a", "V4"}, kKeep, true},
    {"ensure_python", false, "Allow Halvet to install managed Python 3.9 for this build profile?",
     "Install Halvet managed Python 3.9 for the current build profile", {"V1", "V2"},
     "Install the managed interpreter under the current build profile without modifying existing session envs", false},
    {"ensure_python", true, "Allow Halvet to reuse the existing managed Python 3.9 for this build profile?",
     "Reuse Halvet managed Python 3.9 for the current build profile", {"V1", "V2"},
     "Reuse the existing managed interpreter without modifying any session runtime state", false},
    {"ensure_bootstrap", false, "Allow Halvet to copy bundled uv into the managed runtime root?",
     "Prepare the bundled uv bootstrap for the managed runtime root", {"V1"},
     "Keep existing managed Python interpreters and session envs untouched if bootstrap preparation fails", false},
    {"ensure_bootstrap", true, "Allow Halvet to copy bundled uv into the managed runtime root?",
     "Prepare the bundled uv bootstrap for the managed runtime root", {"V1"},
     "Keep existing managed Python interpreters and session envs untouched if bootstrap preparation fails", false},
    {"ensure_workspace_env", false, "Allow Halvet to install managed Python 3.9 and prepare the current session runtime?",
     "Install Halvet managed Python 3.9 and prepare the current session runtime", {"V1", "V2", "V3b"}, kKeep, true},
    {"ensure_workspace_env", true,
     "Allow Halvet to prepare the current session runtime using existing managed Python 3.9?",
     "Prepare the current session runtime using existing Halvet managed Python 3.9", {"V1", "V2", "V3b"}, kKeep, true},
    {"freeze", false, "Allow Halvet to apply runtime action 'freeze'?",
     "Prepare Halvet Python 3.9 runtime for the current session and sync 2 package(s)", {"V1", "V2", "V3c"}, kKeep,
     false},
    {"Rebuild", true, "Allow Halvet to apply runtime action 'Rebuild'?",
     "Prepare Halvet Python 3.9 runtime for the current session and sync 2 package(s)", {"V1", "V2", "V3c"}, kKeep,
     false},
};

// Only V2 depends on `installed`. An id that matches none of the tests falls through to the V4
// sentence, so a mistyped id in the table would be compared as V4. The count 2 in that sentence is
// fixed and relies on the test passing two dependencies.
std::string validation_text(const std::string& id, bool installed) {
  if (id == "V1") return "Verify bundled uv checksum before copying into the Halvet runtime root when bootstrap is missing";
  if (id == "V2") {
    return installed ? "Reuse the existing managed CPython 3.9 from the active Halvet runtime root"
                     : "Install managed CPython 3.9 into the active Halvet runtime root";
  }
  if (id == "V3a") return "Create a candidate session virtual environment";
  if (id == "V3b") return "Create the current session virtual environment";
  if (id == "V3c") return "Create or update the current session virtual environment";
  return "Sync 2 requested package(s) and validate the candidate env with uv pip check --python";
}

class RuntimePolicyTexts : public testing::IsolatedHomeTest {
 protected:
  fs::path workspace() const { return home_.path() / "ws"; }
  // Built from home_, which is ready by then because the base class is constructed before this
  // member.
  testing::FakeRuntimeManager manager_{home_.path() / "Documents/Halvet"};
};

TEST_F(RuntimePolicyTexts, EveryActionWithTheInterpreterInstalledAndNot) {
  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.action + (c.installed ? " installed" : " not installed"));
    // Two dependencies, one with spaces and a capital, to show that the entries are counted and
    // passed on exactly as given. The "2 package(s)" in the table comes from this list.
    const RuntimeChange change{c.action, workspace(), "3.9", {"numpy", " Pandas "}, c.installed};
    auto [question, proposal] = runtime_change_question(change, manager_);
    EXPECT_EQ(question, c.question);
    std::vector<std::string> validation;
    for (const std::string& id : c.validation) validation.push_back(validation_text(id, c.installed));
    // The order matters, as JSON arrays compare element by element: runtime root, then workspace,
    // then the workspace's runtime folder, which the fake manager names ws-1.
    Json files = Json::array({manager_.runtime().string()});
    if (c.workspace_files) {
      files.push_back(workspace().string());
      files.push_back((manager_.runtime() / "workspaces/ws-1").string());
    }
    // Compares the whole object, so an extra or missing key fails as well as a wrong value. "
    // Pandas " must come back with its spaces.
    EXPECT_EQ(proposal, (Json{{"action", c.action},
                              {"dependencies", {"numpy", " Pandas "}},
                              {"files", files},
                              {"python_version", "3.9"},
                              {"risk_level", "high"},
                              {"rollback", c.rollback},
                              {"runtime_scope", "workspace"},
                              {"summary", c.summary},
                              {"validation", validation},
                              {"workspace_path", workspace().string()}}));
    // The function that returns only the proposal must agree with the one that returns the
    // question too.
    EXPECT_EQ(runtime_change_proposal(change, manager_), proposal);
  }
}

TEST_F(RuntimePolicyTexts, CountsOfZeroAndFilesThatCannotBeResolved) {
  // With no dependencies, apply_sync still states the count as 0 in both question and summary. The
  // generic summary below behaves differently and drops its "and sync" clause.
  auto [question, proposal] = runtime_change_question({"apply_sync", workspace(), "3.9", {}, true}, manager_);
  EXPECT_EQ(question, "Allow Halvet to sync 0 managed package(s) in the current session runtime?");
  EXPECT_EQ(proposal["summary"],
            "Prepare the current session runtime using existing Halvet managed Python 3.9 and sync 0 package(s)");
  EXPECT_EQ(runtime_change_proposal({"freeze", workspace(), "3.9", {}, true}, manager_)["summary"],
            "Prepare Halvet Python 3.9 runtime for the current session");

  // A failing runtime root gives the literal; a failing workspace runtime folder is left out.
  manager_.folder_errors["runtime_root"] = "no root";
  // Both folders now fail. The rebuild below would normally list three paths; it lists two, the
  // literal for the root and the workspace.
  manager_.folder_errors["workspace_runtime_layout"] = "WORKSPACE_ROOT_REQUIRED";
  EXPECT_EQ(runtime_change_proposal({"rebuild", workspace(), "3.9", {}, true}, manager_)["files"],
            (Json{"~/Documents/Halvet/runtime", workspace().string()}));
  // An equal text is added once.
  manager_.folder_errors.erase("runtime_root");
  // The workspace is set to the runtime root itself, so both candidates have the same text and one
  // remains. The workspace runtime folder still fails from above, which keeps a third path out of
  // the list.
  EXPECT_EQ(runtime_change_proposal({"apply_sync", manager_.runtime(), "3.9", {}, true}, manager_)["files"],
            (Json{manager_.runtime().string()}));
}

// A grant key joins the workspace path, the Python version and the dependency set, so a change in
// one of them gives a different key. The set is trimmed, stripped of blanks and duplicates, sorted
// and joined with a bar: "pandas ", "numpy", "pandas" becomes "numpy|pandas". A list with nothing
// left in it becomes "base".
TEST(RuntimeSessionGrant, KeysAndTheRefusedEntries) {
  const fs::path ws = "/home/u/Documents/Halvet/sessions/s1";
  const std::string prefix = "runtime.workspace.session::/home/u/Documents/Halvet/sessions/s1::python::3.11::deps::";
  struct Case {
    std::vector<std::string> deps;
    // The end of the expected key, or nullopt when no grant may be offered. A git address, an
    // editable install or a package pinned to a URL rules the grant out, and one such entry is
    // enough even beside a plain "numpy".
    std::optional<std::string> part;
  } cases[] = {
      {{}, "base"},
      {{" ", ""}, "base"},
      {{"pandas ", "numpy", "pandas", ""}, "numpy|pandas"},
      {{"b>=2", "a"}, "a|b>=2"},
      {{"numpy", "git+https://example.com/x.git"}, std::nullopt},
      {{"-e ."}, std::nullopt},
      {{"pkg @ https://x/y.whl"}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The spaces around the version must not reach the key: the prefix expects "::3.11::".
    auto grant = runtime_session_grant(ws, " 3.11 ", c.deps);
    if (!c.part) {
      // Reading grant->key is sound here because a gtest message is evaluated only when the check
      // fails, which means the grant holds a value.
      EXPECT_FALSE(grant) << grant->key;
      // The checks below dereference the grant, which is empty for these cases.
      continue;
    }
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->key, prefix + *c.part);
    EXPECT_EQ(grant->scope, "session");
    EXPECT_FALSE(grant->family);
  }
}

// No error comes back when both lists are empty. One entry in either list is enough for the
// refusal, and the text is the same whichever list caused it.
TEST(EnsureWorkspaceEnvArgs, EitherListRefuses) {
  const std::string refused =
      "RUNTIME_ARGS_INVALID: action='ensure_workspace_env' does not accept dependencies or skill_dependencies; use "
      "action='plan_sync' or 'apply_sync' instead";
  EXPECT_FALSE(ensure_workspace_env_args_error({}, {}));
  EXPECT_EQ(ensure_workspace_env_args_error({"numpy"}, {}), refused);
  EXPECT_EQ(ensure_workspace_env_args_error({}, {""}), refused);
}

}  // namespace
}  // namespace halvet
