// Runtime selection, presence, record forms and the runtime change gate, over a scripted
// runtime manager and recording approval hooks.
#include "tools/runtime/tool_runtime_support.h"

#include <gtest/gtest.h>

#include <fstream>

#include "infra/version.h"
#include "runtime/prefs.h"
#include "tools/runtime/runtime_tool_fakes.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::FakeRuntimeManager;
using testing::RecordingApprovals;
using Names = std::vector<std::string>;

// A mode of nullopt models a record that names no runtime mode, which is a different case from an
// empty or unknown text.
ActiveRuntimeState active_state(std::optional<std::string> mode, std::string version = "3.11",
                                Names synced = {}) {
  return ActiveRuntimeState{.python_version = std::move(version),
                            .python_path = "/ws/env/bin/python",
                            .synced_dependencies = std::move(synced),
                            .runtime_mode = std::move(mode)};
}
// Fills both state and healthy. Tests of a broken runtime build the check by hand with state
// alone, since it is the missing healthy part that marks the failure.
ActiveRuntimeCheck healthy_check(ActiveRuntimeState s) { return ActiveRuntimeCheck{.state = s, .healthy = s}; }

// The extensions are the packages the system runtime holds beyond the baseline's own list.
SystemPythonRuntimeIdentity system_identity(std::string triple, std::string version, Names extensions = {}) {
  return SystemPythonRuntimeIdentity{.triple = std::move(triple), .python_version = std::move(version),
                                     .extension_packages = std::move(extensions)};
}

class RuntimeSupportTest : public testing::IsolatedHomeTest {
 protected:
  // The folder lies in the test's isolated home, so siblings of it can serve as places outside the
  // root.
  fs::path app_root() const { return home_.path() / "Documents/Halvet"; }
  // Built from app_root(), which needs home_; that works because the base class is constructed
  // before this member.
  FakeRuntimeManager manager_{app_root()};
};

// ---- version, presence, interpreters ---------------------------------------------------------

TEST(ResolvePythonVersion, BlanksAndAbsenceMeanTheManagedVersion) {
  // The last value mixes a space, a tab and the ideographic space U+3000, so trimming ASCII blanks
  // alone would fail this case.
  for (std::optional<std::string> v : {std::optional<std::string>(), std::optional<std::string>(""),
                                       std::optional<std::string>(" \t\u3000")}) {
    EXPECT_EQ(resolve_python_version(v), kManagedPythonVersion);
  }
  EXPECT_EQ(resolve_python_version(" 3.11 "), "3.11");
  // A full version is passed through as written: 3.12.0 is not shortened to 3.12.
  EXPECT_EQ(resolve_python_version("3.12.0"), "3.12.0");
}

TEST_F(RuntimeSupportTest, FindManagedPythonAnswersPresenceAndPassesFolderErrors) {
  // The search succeeds without a match, so the answer is false and not an error.
  EXPECT_EQ(find_managed_python("3.11", manager_), false);
  manager_.managed_python = "/p/cpython-3.11.9/bin/python3";
  EXPECT_EQ(find_managed_python("3.11", manager_), true);
  // The requested version reaches the search unchanged, once for each of the two lookups so far.
  EXPECT_EQ(manager_.asked_versions, (Names{"3.11", "3.11"}));
  // The interpreter is still scripted as present here, so the error shows that a failed folder
  // decides the result before any match can.
  manager_.folder_errors["managed_python_dir"] = "Could not find home directory";
  EXPECT_EQ(testing::error_text(find_managed_python("3.11", manager_)), "Could not find home directory");
}

TEST(RuntimeEnvKind, TheModeReadersCompareExactly) {
  // A leading space, another letter case or the short form shared all fall back to
  // workspace_local: these readers neither trim nor fold case. active_workspace_python() reads
  // shared modes more loosely, as its own test shows.
  struct Case {
    std::optional<std::string> mode;
    RuntimeEnvKind kind;
  } cases[] = {{std::nullopt, RuntimeEnvKind::workspace_local},
               {"workspace_shared", RuntimeEnvKind::workspace_shared},
               {"workspace_system_python", RuntimeEnvKind::workspace_system_python},
               {" workspace_shared", RuntimeEnvKind::workspace_local},
               {"Workspace_Shared", RuntimeEnvKind::workspace_local},
               {"shared", RuntimeEnvKind::workspace_local},
               {"", RuntimeEnvKind::workspace_local},
               {"workspace_local", RuntimeEnvKind::workspace_local}};
  for (const Case& c : cases) {
    EXPECT_EQ(runtime_env_kind_from_optional_mode(c.mode), c.kind) << c.mode.value_or("<none>");
    // The plain reader has no form for an absent mode, so the nullopt row is checked through the
    // optional reader alone.
    if (c.mode) {
      EXPECT_EQ(runtime_env_kind_from_mode(*c.mode), c.kind) << *c.mode;
    }
  }
  EXPECT_EQ(runtime_env_kind_text(RuntimeEnvKind::skill_system_python), "skill_system_python");
  // The path fills both the first and the last field, while the version appears in the label only.
  EXPECT_EQ(managed_python_interpreter("/a/bin/python", "3.11"),
            (ManagedPythonInterpreter{"/a/bin/python", "Managed Python 3.11", "/a/bin/python"}));
  EXPECT_EQ(managed_skill_python_interpreter("/s/python", "3.10").label, "Managed Skill Python 3.10");
}

// ---- which interpreter serves ---------------------------------------------------------------------

TEST_F(RuntimeSupportTest, ActiveWorkspacePythonHandsOutOnlyAHealthyUnsharedRuntime) {
  EXPECT_EQ(active_workspace_python("/ws", manager_).value(), std::optional<WorkspacePython>());  // no active.json

  manager_.active_check = healthy_check(active_state(std::nullopt));
  // Two layers are checked before use: the outer Result says whether the check could be made, the
  // inner optional whether there is an interpreter to hand out.
  auto local = active_workspace_python("/ws", manager_);
  ASSERT_TRUE(local && *local);
  EXPECT_EQ((*local)->python, "/ws/env/bin/python");
  // No recorded mode is reported as the local kind.
  EXPECT_EQ((*local)->kind, "workspace_local");

  manager_.active_check = healthy_check(active_state("system_python"));
  // The kind is mapped and not echoed: the recorded text system_python comes back as
  // workspace_system_python.
  EXPECT_EQ((*active_workspace_python("/ws", manager_))->kind, "workspace_system_python");

  // All three spellings are turned away although the check is healthy, including the short form
  // and the one with blanks around it.
  for (const char* shared : {"workspace_shared", "shared", " shared "}) {
    manager_.active_check = healthy_check(active_state(shared));
    EXPECT_EQ(active_workspace_python("/ws", manager_).value(), std::optional<WorkspacePython>()) << shared;
  }
  // A deleted interpreter fails the manager's check: the state is there but not healthy.
  manager_.active_check = ActiveRuntimeCheck{.state = active_state(std::nullopt),
                                             .env_error = "RUNTIME_ENV_INVALID: active runtime points to missing paths"};
  EXPECT_EQ(active_workspace_python("/ws", manager_).value(), std::optional<WorkspacePython>());

  // Here the check itself fails, so the error passes through. An env_error inside a successful
  // check, as just above, gives an empty answer instead.
  manager_.active_check = fail(std::string("failed to parse active.json"));
  EXPECT_EQ(testing::error_text(active_workspace_python("/ws", manager_)), "failed to parse active.json");
}

TEST_F(RuntimeSupportTest, ReadySkillRuntimePythonNeedsAnUpToDateHealthyRuntime) {
  // The scripted skill status is missing and not up to date, which gives an empty answer and no
  // error.
  EXPECT_EQ(ready_skill_runtime_python("kit", "3.11", {}, manager_).value(), std::optional<fs::path>());
  EXPECT_FALSE(manager_.called("validate_skill_runtime_env"));  // not up to date: not looked at
  // Up to date is not enough on its own: the environment check still holds no healthy state, so no
  // path is handed out.
  manager_.skill_status->up_to_date = true;
  EXPECT_EQ(ready_skill_runtime_python("kit", "3.11", {}, manager_).value(), std::optional<fs::path>());
  SkillRuntimeState state{.python_path = "/iso/bin/python"};
  manager_.skill_check = SkillRuntimeEnvCheck{.state = state, .healthy = state};
  EXPECT_EQ(ready_skill_runtime_python("kit", "3.11", {}, manager_).value(), std::optional<fs::path>("/iso/bin/python"));
  // The manager's error text arrives unchanged; the empty name matters only to the reader, since
  // the fake ignores it.
  manager_.skill_status = fail(std::string("SKILL_RUNTIME_NAME_REQUIRED"));
  EXPECT_EQ(testing::error_text(ready_skill_runtime_python("", "3.11", {}, manager_)), "SKILL_RUNTIME_NAME_REQUIRED");
}

TEST_F(RuntimeSupportTest, SystemPythonCoverageChecksTripleVersionAndPackages) {
  // The baseline entry carries a version bound while the requests say plain numpy, so coverage has
  // to match on package names and not on the requirement text.
  manager_.baseline->packages = {"numpy>=1.26"};
  // Using the program's own target keeps the matching rows valid on whichever platform the test is
  // built for.
  const std::string triple(kRuntimeTarget);
  // Each failing row breaks one condition. In the triple and version rows the request is numpy,
  // which the baseline covers, so the package check cannot be what refuses them; 3.11.4 against
  // the baseline's 3.11 shows that versions must be equal.
  struct Case {
    const char* what;
    std::optional<SystemPythonRuntimeIdentity> active;
    Names requested;
    bool serves;
  } cases[] = {
      {"no active identity", std::nullopt, {"numpy"}, false},
      {"baseline and extension", system_identity(triple, "3.11", {"pyyaml"}), {"numpy", "pyyaml"}, true},
      {"another triple", system_identity("x86_64-pc-windows-msvc", "3.11", {"pyyaml"}), {"numpy"}, false},
      {"another version", system_identity(triple, "3.11.4", {"pyyaml"}), {"numpy"}, false},
      {"another package", system_identity(triple, "3.11", {"pyyaml"}), {"numpy", "scipy"}, false},
  };
  for (const Case& c : cases) {
    // Replaced for each row, while the environment check keeps answering ok, so coverage alone
    // decides the result.
    manager_.system_state = SystemPythonRuntimeState{.active = c.active};
    EXPECT_EQ(system_python_serves(c.requested, manager_), c.serves) << c.what;
  }
  // Covered, but the folder fails its checks: not served, and no error.
  manager_.system_state = SystemPythonRuntimeState{.active = system_identity(triple, "3.11")};
  // The same request would be served with a valid folder, so the false below comes from the folder
  // check.
  manager_.system_valid = fail(std::string("RUNTIME_SYSTEM_PYTHON_INVALID: missing python at /x"));
  EXPECT_EQ(system_python_serves({"numpy"}, manager_), false);
  // An unreadable state.json is an error.
  manager_.system_state = fail(std::string("failed to parse state.json"));
  // Reading the state comes before validating the folder: system_valid is still failing here, yet
  // the state's error is the one reported.
  EXPECT_EQ(testing::error_text(system_python_serves({"numpy"}, manager_)), "failed to parse state.json");
}

TEST_F(RuntimeSupportTest, SelectionOfAWorkspaceEnvironment) {
  // The fake hands out the same check whatever layout it is given, so the workspace path is
  // enough.
  WorkspaceSyncPlan plan{.layout = {.workspace_path = "/ws"}, .python_version = "3.11"};

  // An empty plan: served by the system runtime without active.json being read, the
  // runtime folders still made.
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), false);
  EXPECT_FALSE(manager_.called("validate_active_runtime"));
  EXPECT_FALSE(manager_.called("load_system_python_baseline"));
  // The directories exist because the selection asked the manager for each of them; the fake
  // creates a folder when it is requested.
  for (const char* dir : {"bin", "cache", "shared-envs/workspace", "shared-envs/quarantine", "shared-envs/locks"}) {
    EXPECT_TRUE(fs::is_directory(manager_.runtime() / dir)) << dir;
  }

  // Only blank entries: the coverage rule is skipped, the active runtime decides.
  manager_.calls.clear();
  // The list is not empty but names no package. With no healthy active runtime scripted, the
  // outcome is that an environment is needed.
  plan.combined_dependencies = {" "};
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), true);
  EXPECT_FALSE(manager_.called("load_system_python_baseline"));
  EXPECT_TRUE(manager_.called("validate_active_runtime"));

  // A package outside the system runtime: needed, unless the active runtime already is the
  // system runtime of this version and set.
  plan.combined_dependencies = {"scipy"};
  // The baseline has no packages and there is no active system identity, so scipy cannot be
  // covered.
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), true);
  // The recorded SciPy matches the planned scipy, so the sets are compared by package name without
  // regard to letter case.
  manager_.active_check = healthy_check(active_state("workspace_system_python", "3.11", {"SciPy"}));
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), false);
  // Versions are compared as written: 3.11.0 does not match the plan's 3.11, although the package
  // set does.
  manager_.active_check = healthy_check(active_state("workspace_system_python", "3.11.0", {"scipy"}));
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), true);
  // Version and packages both match here. The missing mode reads as a local environment, and that
  // alone makes the answer true.
  manager_.active_check = healthy_check(active_state(std::nullopt, "3.11", {"scipy"}));
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), true);
  // A deleted interpreter: no healthy state, so needed; never an error.
  manager_.active_check = ActiveRuntimeCheck{.state = active_state("workspace_system_python", "3.11", {"scipy"}),
                                             .env_error = "RUNTIME_ENV_INVALID: missing"};
  // Mode, version and packages would all fit; the missing healthy state is the single difference
  // from a runtime that serves.
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), true);

  // Covered by the system runtime: no further look.
  manager_.calls.clear();
  // The unhealthy active check from the step before is left in place. It would lead to true, so
  // the false below proves that coverage settled the matter first.
  manager_.system_state = SystemPythonRuntimeState{.active = system_identity(std::string(kRuntimeTarget), "3.11", {"scipy"})};
  EXPECT_EQ(select_workspace_runtime_env(plan, manager_), false);
  EXPECT_FALSE(manager_.called("validate_active_runtime"));

  // Combined with an empty plan, the shortest path through the selection, this shows that a folder
  // failure is reported even when no environment would be needed.
  manager_.folder_errors["shared_env_quarantine_dir"] = "Permission denied";
  plan.combined_dependencies = {};
  EXPECT_EQ(testing::error_text(select_workspace_runtime_env(plan, manager_)), "Permission denied");
}

// ---- record forms ---------------------------------------------------------------------------------

TEST(RuntimeRecordForms, ExactKeysWithNulls) {
  // The shared environment fields are left unset on purpose: the expected object holds them as
  // nulls, and a form that dropped the keys would not compare equal.
  const WorkspaceEnvReceipt local{.status = "created", .workspace_id = "w", .workspace_path = "/ws", .revision = "r",
                                  .env_path = "/e", .python_path = "/e/bin/python", .python_version = "3.11",
                                  .runtime_mode = "workspace_local", .runtime_env_kind = "workspace_local"};
  EXPECT_EQ(workspace_env_json(local),
            (Json{{"env_path", "/e"}, {"python_path", "/e/bin/python"}, {"python_version", "3.11"}, {"revision", "r"},
                  {"runtime_env_kind", "workspace_local"}, {"runtime_mode", "workspace_local"},
                  {"shared_env_key", nullptr}, {"shared_env_path", nullptr}, {"status", "created"},
                  {"workspace_id", "w"}, {"workspace_path", "/ws"}}));

  // The layout is nested here but flat in the record: workspace_id and workspace_path move to the
  // top level, and the requirement texts gain the suffix _preview.
  WorkspaceSyncPlan plan{.layout = {.workspace_id = "w", .workspace_path = "/ws"},
                         .python_version = "3.11",
                         .direct_dependencies = {"a"},
                         .skill_dependencies = {"b"},
                         .combined_dependencies = {"a", "b"},
                         .requirements_in = "a\nb\n",
                         .requirements_txt = "a==1\nb==2\n"};
  EXPECT_EQ(runtime_sync_plan_json(plan),
            (Json{{"combined_dependencies", {"a", "b"}}, {"direct_dependencies", {"a"}}, {"python_version", "3.11"},
                  {"requirements_in_preview", "a\nb\n"}, {"requirements_txt_preview", "a==1\nb==2\n"},
                  {"skill_dependencies", {"b"}}, {"workspace_id", "w"}, {"workspace_path", "/ws"}}));
  // An empty list has to be written as [] and not as null, so that a reader can loop over it
  // without a special case.
  EXPECT_EQ(runtime_sync_plan_json(WorkspaceSyncPlan{})["combined_dependencies"], Json::array());

  WorkspaceSyncReceipt receipt{.status = "applied", .combined_dependencies = {"a"}, .duration_ms = 1999,
                               .runtime_mode = "workspace_system_python", .runtime_env_kind = "workspace_system_python"};
  const Json r = workspace_sync_receipt_json(receipt);
  // Counting the keys catches one that was added or dropped even though the checks below name just
  // a few.
  EXPECT_EQ(r.size(), 16u);
  EXPECT_EQ(r["duration_ms"], 1999);
  // Checked apart from the value, because JSON numbers compare equal across signed and unsigned
  // types and 1999 alone would not reveal a change.
  EXPECT_TRUE(r["duration_ms"].is_number_unsigned());
  EXPECT_EQ(r["shared_env_key"], nullptr);
  EXPECT_EQ(r["shared_env_path"], nullptr);
  EXPECT_EQ(r["runtime_env_kind"], "workspace_system_python");

  // Only the status is set, yet all eight keys are present: unset fields still take their place in
  // the record.
  EXPECT_EQ(uv_bootstrap_status_json(RuntimeBootstrapStatus{.status = "ready"}).size(), 8u);
  // Unset texts are written as empty strings here, unlike the unset shared environment fields
  // above, which become null.
  EXPECT_EQ(managed_python_install_json(ManagedPythonStatus{.install_dir = "/p"}),
            (Json{{"install_dir", "/p"}, {"python_path", ""}, {"python_version", ""}, {"status", ""}, {"uv_path", ""}}));
}

// ---- the gate -------------------------------------------------------------------------------------

class RuntimeGateTest : public RuntimeSupportTest {
 protected:
  // The ids are constant so that tests can find them again: call-1 is the approval key seen in
  // questions, resolutions and settled waits. `installed` and `grant` select the branches of the
  // gate.
  RuntimeApprovalRequest request(fs::path workspace, Names deps, bool installed = false,
                                 std::optional<std::string> grant = std::nullopt) {
    return RuntimeApprovalRequest{.title = "Allow?",
                                  .proposal = Json{{"summary", "s"}},
                                  .workspace_path = std::move(workspace),
                                  .request_id = "req-1",
                                  .approval_key = "call-1",
                                  .tool_name = "runtime",
                                  .action = "apply_sync",
                                  .dependencies = std::move(deps),
                                  .managed_python_installed = installed,
                                  .remembered_approval_key = std::move(grant)};
  }
  // The folder is created because the gate's trust check fails for a workspace that does not
  // exist.
  fs::path inside() {
    fs::create_directories(app_root() / "sessions/s1");
    return app_root() / "sessions/s1";
  }
  // Lies in the same temporary home but beside the app data root, so it is a real folder that
  // gains no trust from its place.
  fs::path outside() {
    fs::create_directories(home_.path() / "elsewhere");
    return home_.path() / "elsewhere";
  }
  // The outcome has three forms: an error when the gate could not decide, an empty optional for an
  // approval, and a JSON record for a rejection.
  Result<RuntimeGateOutcome> gate(const RuntimeApprovalRequest& r) { return approve_runtime_change(r, {}, manager_); }
  // Writes the preference into the isolated home. A failing ASSERT in this helper leaves the
  // helper only, so the test body would carry on.
  void trust() {
    ASSERT_TRUE(update_user_preferences([](UserPreferences& p) -> Status {
      p.managed_runtime_trusted = true;
      return ok();
    }));
  }

  // Being a fixture member, it installs its hooks anew for each test and puts the earlier ones
  // back before the manager is destroyed.
  RecordingApprovals approvals_;
};

TEST_F(RuntimeGateTest, KnownPackagesAndEmptyListsAreSettledByTrustInBranchOrder) {
  // Inside the app data root: approved and recorded, installed flag and trust not looked at.
  auto in = gate(request(inside(), {}));
  // Checked before the dereference below, since a failed result holds no outcome to read.
  ASSERT_TRUE(in) << in.error();
  EXPECT_FALSE(*in);
  // The automatic approval leaves one resolution, and it carries the request's approval key as its
  // id.
  ASSERT_EQ(approvals_.resolutions.size(), 1u);
  EXPECT_EQ(approvals_.resolutions[0].source, "trusted_halvet_root");
  EXPECT_EQ(approvals_.resolutions[0].approval_id, "call-1");
  EXPECT_TRUE(approvals_.resolutions[0].automatic);
  EXPECT_EQ(approvals_.resolutions[0].status, "completed");
  EXPECT_EQ(approvals_.mode_reads, 0);  // no grant: no permission mode read

  // Outside, installed: approved, nothing recorded. A package of the alias registry is known.
  EXPECT_EQ(gate(request(outside(), {"PyYAML>=6"}, true)).value(), RuntimeGateOutcome());
  // Outside, not installed, untrusted: asked. Trusted: approved.
  EXPECT_EQ(gate(request(outside(), {}, false)).value(), RuntimeGateOutcome());
  // The scripted answer defaults to approval, so the outcome looks the same whether or not the
  // user was asked. The number of questions is what tells the two branches apart.
  EXPECT_EQ(approvals_.questions.size(), 1u);
  trust();
  EXPECT_EQ(gate(request(outside(), {}, false)).value(), RuntimeGateOutcome());
  // Still one question: after trust() the same request went through without a new one.
  EXPECT_EQ(approvals_.questions.size(), 1u);
  // Still the one entry from the workspace inside the root; approvals through the installed flag
  // or through trust add none.
  EXPECT_EQ(approvals_.resolutions.size(), 1u);
  EXPECT_TRUE(approvals_.questions[0].proposal == (Json{{"summary", "s"}}));
}

TEST_F(RuntimeGateTest, NonstandardAndUnknownPackagesAlwaysReachTheWait) {
  // Trust, an installed Python and a workspace inside the root are all granted in this test, so a
  // question can only come from the package names.
  trust();
  // numpy is known through the baseline, scipy through the system identity's extensions and pyyaml
  // through the alias registry, so the first row needs all three sources.
  manager_.baseline->packages = {"numpy"};
  manager_.system_state = SystemPythonRuntimeState{.active = system_identity(std::string(kRuntimeTarget), "3.11", {"scipy"})};
  // One unknown name is enough: the second row is asked although numpy is known. The last row is
  // asked because its marker keeps it from being a plain name.
  struct Case {
    Names deps;
    bool asked;
  } cases[] = {
      {{"numpy", "scipy", "pyyaml"}, false},  // baseline, extension, alias registry
      {{"numpy", "left-pad-py"}, true},       // a name the program does not know
      {{"git+https://x/y.git"}, true},
      {{"-r requirements.txt"}, true},
      {{"numpy; python_version<'3'"}, true},  // no plain name
  };
  for (const Case& c : cases) {
    // Questions pile up over the loop, so each row is judged by the growth since this point.
    const std::size_t before = approvals_.questions.size();
    auto outcome = gate(request(inside(), c.deps, true));
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(approvals_.questions.size() - before, c.asked ? 1u : 0u) << c.deps.back();
  }
  // Looks at the last row's question: key, title and tool name arrive as the request gave them,
  // the title as the question.
  EXPECT_EQ(approvals_.questions.back().approval_key, "call-1");
  EXPECT_EQ(approvals_.questions.back().question, "Allow?");
  EXPECT_EQ(approvals_.questions.back().tool_name, "runtime");
}

TEST_F(RuntimeGateTest, RemembersAndRejectionsAndFailuresBeforeAnyoneIsAsked) {
  // The same text is stored as remembered and sent as the grant, so the two match in full.
  const std::string key = "runtime.workspace.session::/x::python::3.11::deps::left-pad-py";
  approvals_.remembered = {key};
  // A remembered grant under default permissions settles an unknown package.
  EXPECT_EQ(gate(request(outside(), {"left-pad-py"}, false, key)).value(), RuntimeGateOutcome());
  // No one was asked, yet the approval is recorded, with a source that sets it apart from trust in
  // the app data root.
  ASSERT_EQ(approvals_.resolutions.size(), 1u);
  EXPECT_EQ(approvals_.resolutions[0].source, "session_memory");
  EXPECT_TRUE(approvals_.questions.empty());

  // Under auto review the remembered grant is not looked up; the wait is reached with it.
  approvals_.mode = PermissionMode::auto_review;
  // The lookup in the step before has left an entry, so it must go for the emptiness check below
  // to mean anything.
  approvals_.looked_up.clear();
  // A rejecting answer proves that the wait decided: had the remembered grant been honoured, the
  // outcome would have been an approval.
  approvals_.answer = false;
  auto rejected = gate(request(outside(), {"left-pad-py"}, false, key));
  // A rejection is a successful result that carries a record; it is not an error of the gate.
  ASSERT_TRUE(rejected && *rejected);
  EXPECT_TRUE(approvals_.looked_up.empty());
  ASSERT_EQ(approvals_.questions.size(), 1u);
  // The grant travels with the request, so the wait can still make use of it although the gate did
  // not look it up.
  ASSERT_TRUE(approvals_.questions[0].grant);
  EXPECT_EQ(approvals_.questions[0].grant->key, key);
  // The whole record is compared: the action and the proposal come from the request, so a caller
  // can tell which change was refused.
  EXPECT_EQ(**rejected, (Json{{"action", "apply_sync"},
                              {"message", "User rejected the proposed mutation."},
                              {"proposal", {{"summary", "s"}}},
                              {"status", "rejected"},
                              {"success", false}}));

  // Full access: the wait settles without a question.
  approvals_.mode = PermissionMode::full_access;
  // The scripted answer still rejects from the step before, so this approval can only come from
  // the full access mode.
  EXPECT_EQ(gate(request(outside(), {"left-pad-py"})).value(), RuntimeGateOutcome());
  EXPECT_EQ(approvals_.settled_unasked, (Names{"call-1"}));
  EXPECT_EQ(approvals_.questions.size(), 1u);

  // A workspace that does not exist fails the trust check with the system's message.
  approvals_.mode = PermissionMode::default_permissions;
  // An empty package list leads on to the trust check, where resolving the missing folder fails.
  auto missing = gate(request(home_.path() / "missing", {}));
  ASSERT_FALSE(missing);
  EXPECT_NE(testing::error_text(missing).find("No such file"), std::string::npos) << missing.error();
  // An unreadable preferences file fails step 2c; the wait's error passes unchanged.
  fs::create_directories(home_.config_file().parent_path());
  // The temporary stream closes at the end of this statement, so the broken text is on disk before
  // the gate reads it.
  std::ofstream(home_.config_file()) << "{broken";
  // The preferences are read here because the workspace is outside the root and Python is not
  // installed; both earlier branches would have answered without them.
  EXPECT_NE(testing::error_text(gate(request(outside(), {}))).find("Failed to parse config"), std::string::npos);
  approvals_.wait_error = "Approval timed out";
  // The preferences file is still broken, yet the wait's error is the one returned: an unknown
  // package goes to the wait without the trust preference being read.
  EXPECT_EQ(testing::error_text(gate(request(outside(), {"left-pad-py"}))), "Approval timed out");
  // One question from the rejection and one from the failed wait, which is recorded before it
  // fails. The full access call and the two errors before the wait add none.
  EXPECT_EQ(approvals_.questions.size(), 2u);
}

TEST_F(RuntimeGateTest, PathWithinAppRootComparesCanonicalComponents) {
  EXPECT_EQ(path_within_app_root(inside(), manager_), true);
  // The root counts as lying within itself.
  EXPECT_EQ(path_within_app_root(app_root(), manager_), true);
  // The name begins with the root's own path as text, so a comparison of string prefixes would
  // wrongly accept it; whole path components do not match.
  fs::create_directories(home_.path() / "Documents/Halvet-other");
  EXPECT_EQ(path_within_app_root(home_.path() / "Documents/Halvet-other", manager_), false);
  // The link sits outside the root but leads to sessions, where inside() has already created s1
  // above. link/s1 therefore resolves to a folder within the root.
  fs::create_symlink(app_root() / "sessions", home_.path() / "link");
  EXPECT_EQ(path_within_app_root(home_.path() / "link/s1", manager_), true);
}

TEST_F(RuntimeSupportTest, RememberTrustWritesOnceAndNeverOverAnUnreadableFile) {
  // A requirement that is not a plain known package is no ground for trust: the call succeeds
  // without writing, and the config file is not even created.
  EXPECT_TRUE(remember_managed_runtime_trust({"git+https://x/y.git"}));
  EXPECT_FALSE(fs::exists(home_.config_file()));
  // A name is stored first so that the check below can show that recording trust keeps the other
  // preferences.
  ASSERT_TRUE(update_user_preferences([](UserPreferences& p) -> Status {
    p.user_name = "Ada";
    return ok();
  }));
  EXPECT_TRUE(remember_managed_runtime_trust({"numpy"}));
  // Loaded again from disk, so the checks cover what was written and not a value kept in memory.
  auto prefs = load_user_preferences();
  ASSERT_TRUE(prefs) << prefs.error();
  EXPECT_TRUE(prefs->managed_runtime_trusted);
  EXPECT_EQ(prefs->user_name, "Ada");

  // Truncation removes the valid preferences, leaving a file that cannot be parsed.
  std::ofstream(home_.config_file(), std::ios::trunc) << "{not json";
  // An empty list does qualify for trust, so the call goes on to the preferences and fails at
  // parsing them.
  auto failed = remember_managed_runtime_trust({});
  ASSERT_FALSE(failed);
  EXPECT_NE(testing::error_text(failed).find("Failed to parse config"), std::string::npos);
  std::ifstream in(home_.config_file());
  // The broken text must be unchanged. Starting over from default preferences would have replaced
  // content that the user might still repair.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{not json");
}

}  // namespace
}  // namespace halvet
