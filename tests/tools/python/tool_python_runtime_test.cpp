// The session runtime of python and skill runs over a scripted runtime manager: each
// mode's payload, environment kind, label, approval key and question, and what a refusal
// leaves undone.
#include "tools/python/tool_python_runtime.h"

#include <gtest/gtest.h>

#include "infra/version.h"
#include "runtime/prefs.h"
#include "tools/runtime/runtime_tool_fakes.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

// The isolated flag decides which of the two manifest modes a test gets: false for the workspace
// runtime, true for the skill's own. Version and packages go in unchanged, blanks included, so
// cleaning them up is left to the code under test.
SkillManifestDocument skill_doc(std::optional<std::string> version, Names deps, bool isolated) {
  SkillManifestDocument doc = empty_skill_manifest();
  doc.name = "kit";
  doc.runtime = SkillRuntimeManifest{.python_version = std::move(version),
                                     .dependencies = std::move(deps),
                                     .isolated_env = isolated};
  return doc;
}

class SessionRuntimeTest : public testing::IsolatedHomeTest {
 protected:
  fs::path app_root() const { return home_.path() / "Documents/Halvet"; }
  // The workspace folder is created on each call because a test may have switched to another one
  // with outside(). The tool call id "call-7" is the first part of the approval keys expected
  // below.
  SessionRuntimeCall call() {
    fs::create_directories(workspace_);
    return SessionRuntimeCall{.context = {.request_id = "req-1", .tool_call_id = "call-7", .resource_dir = "/res"},
                              .workspace = workspace_};
  }
  // A null doc stands for a run without a manifest and leads to the default mode, whether or not a
  // skill name is given.
  Result<SessionRuntimeOutcome> prepare(const std::optional<std::string>& skill, const SkillManifestDocument* doc) {
    return prepare_session_python_runtime(call(), skill, doc, {}, manager_);
  }
  // Returns a value, so the ASSERT macros, which need a void function, can't be used. A wrong
  // outcome is recorded as a failure and an empty runtime is returned, which lets the test go on
  // without std::get throwing.
  SessionPythonRuntime ready(const Result<SessionRuntimeOutcome>& outcome) {
    EXPECT_TRUE(outcome) << outcome.error();
    if (!outcome || !std::holds_alternative<SessionPythonRuntime>(*outcome)) {
      ADD_FAILURE() << "not ready";
      return SessionPythonRuntime{};
    }
    return std::get<SessionPythonRuntime>(*outcome);
  }
  // Moves the workspace out of the app folder for later calls. The tests that expect a question
  // when no packages are requested do this first.
  void outside() { workspace_ = home_.path() / "project"; }

  // The initializer reads home_, a member of the base class and therefore already constructed at
  // this point.
  fs::path workspace_ = app_root() / "sessions/s1";
  testing::FakeRuntimeManager manager_{app_root()};
  testing::RecordingApprovals approvals_;
};

// Gives state and healthy the same value, which stands for an active runtime that passed its
// check. Only the mode varies, since it decides whether and as what the runtime is reused.
ActiveRuntimeCheck healthy_runtime(std::optional<std::string> mode) {
  ActiveRuntimeState s{.python_version = "3.10", .python_path = "/ws/bin/python", .runtime_mode = std::move(mode)};
  return ActiveRuntimeCheck{.state = s, .healthy = s};
}

TEST_F(SessionRuntimeTest, DefaultModeReusesTheActiveRuntimeUnasked) {
  manager_.active_check = healthy_runtime("workspace_system_python");
  const SessionPythonRuntime r = ready(prepare(std::nullopt, nullptr));
  // The label is built from the managed version constant, not from the "3.10" in the active state.
  EXPECT_EQ(r.interpreter, managed_python_interpreter("/ws/bin/python", kManagedPythonVersion));
  // Reuse prepares nothing, so there is no payload to report. This differs from the manifest
  // modes, which return a "ready" payload for a runtime that already fits.
  EXPECT_FALSE(r.runtime_payload);
  EXPECT_EQ(r.env_kind, RuntimeEnvKind::workspace_system_python);
  EXPECT_TRUE(approvals_.questions.empty());
  EXPECT_TRUE(manager_.changes().empty());
  // A skill without a manifest takes the same road.
  EXPECT_EQ(ready(prepare(std::string("kit"), nullptr)).interpreter.python_path, "/ws/bin/python");
}

TEST_F(SessionRuntimeTest, DefaultModePreparesAfterApprovalAndARefusalChangesNothing) {
  outside();
  manager_.active_check = healthy_runtime("workspace_shared");  // a shared runtime is never handed out
  approvals_.answer = false;
  // A refusal is a successful Result that holds SessionRuntimeRejected, so callers must look at
  // the variant and not only at the error side.
  auto refused = prepare(std::nullopt, nullptr);
  ASSERT_TRUE(refused) << refused.error();
  ASSERT_TRUE(std::holds_alternative<SessionRuntimeRejected>(*refused));
  EXPECT_EQ(std::get<SessionRuntimeRejected>(*refused).result["status"], "rejected");
  EXPECT_EQ(std::get<SessionRuntimeRejected>(*refused).result["action"], "run");
  ASSERT_EQ(approvals_.questions.size(), 1u);
  const ToolApprovalRequest& asked = approvals_.questions[0];
  // Made of the tool call id, the action and a name for the mode; the other modes end in
  // "workspace-runtime" and "skill-system-python".
  EXPECT_EQ(asked.approval_key, "call-7::run::default-runtime");
  EXPECT_EQ(asked.tool_name, "python");
  EXPECT_EQ(asked.question, "Allow Halvet to install managed Python " + std::string(kManagedPythonVersion) +
                                " and prepare the current session runtime before running this script?");
  ASSERT_TRUE(asked.grant);
  // No packages are requested, and the grant key ends in "base" instead of naming any.
  EXPECT_TRUE(asked.grant->key.ends_with("::deps::base"));
  EXPECT_EQ(asked.proposal["action"], "ensure_workspace_env");
  EXPECT_TRUE(manager_.changes().empty());
  EXPECT_FALSE(load_user_preferences()->managed_runtime_trusted);

  manager_.managed_python = "/p/python3";
  approvals_.answer = true;
  const SessionPythonRuntime r = ready(prepare(std::nullopt, nullptr));
  // Still the one question from the refused attempt.
  EXPECT_EQ(approvals_.questions.size(), 1u);  // an installed interpreter settles an empty list
  // The order matters: bootstrap, then interpreter, then environment. The refused attempt adds
  // nothing to the list, and the install step is called even though an interpreter is present.
  EXPECT_EQ(manager_.changes(), (Names{"ensure_runtime_bootstrap", "install_managed_python", "workspace_ensure_env"}));
  EXPECT_EQ(r.interpreter.python_path, "/env/bin/python");
  EXPECT_EQ(r.env_kind, RuntimeEnvKind::workspace_system_python);
  ASSERT_TRUE(r.runtime_payload);
  EXPECT_EQ((*r.runtime_payload)["mode"], "default");
  EXPECT_EQ((*r.runtime_payload)["status"], "created");
  for (const char* key : {"bootstrap", "managed_python", "workspace_env"}) EXPECT_TRUE(r.runtime_payload->contains(key));
  // The preference is set by the preparation that went through, although this second attempt asked
  // nothing.
  EXPECT_TRUE(load_user_preferences()->managed_runtime_trusted);
}

TEST_F(SessionRuntimeTest, WorkspaceModeMatchesOrSyncsTheSkillsPackages) {
  // The blanks and the empty entry check the clean-up: " 3.10 " shows up as "Managed Python 3.10",
  // and the list becomes numpy and pandas.
  const SkillManifestDocument doc = skill_doc(" 3.10 ", {" numpy ", "", "pandas"}, false);
  manager_.env_state = true;
  manager_.active_check = healthy_runtime("Workspace_Shared");  // not the exact text: local
  const SessionPythonRuntime matched = ready(prepare(std::string("kit"), &doc));
  EXPECT_EQ(matched.interpreter.label, "Managed Python 3.10");
  EXPECT_EQ(matched.env_kind, RuntimeEnvKind::workspace_local);
  // The dependencies are the cleaned list, while the manifest entry is made from the document as
  // it was passed in.
  EXPECT_EQ(*matched.runtime_payload, (Json{{"dependencies", {"numpy", "pandas"}},
                                            {"manifest", skill_manifest_to_json(doc)},
                                            {"mode", "workspace"},
                                            {"status", "ready"}}));
  EXPECT_TRUE(approvals_.questions.empty());

  // The packages no longer match, so the same manifest now leads to a sync. Clearing the recorded
  // calls keeps the first half out of the later check of changes.
  manager_.env_state = false;
  manager_.calls.clear();
  const SessionPythonRuntime synced = ready(prepare(std::string("kit"), &doc));
  ASSERT_EQ(approvals_.questions.size(), 1u);  // numpy and pandas are not packages the program knows
  EXPECT_EQ(approvals_.questions[0].approval_key, "call-7::run::workspace-runtime");
  EXPECT_EQ(approvals_.questions[0].question,
            "Allow Halvet to sync Python dependencies for skill 'kit' in the current chat session runtime before "
            "running this script?");
  EXPECT_EQ(approvals_.questions[0].proposal, skill_runtime_sync_proposal("kit", "3.10", {"numpy", "pandas"}));
  // The manifest's packages are handed over as the skill's list; the list of directly requested
  // ones stays empty.
  EXPECT_EQ(manager_.syncs.back().skill, (Names{"numpy", "pandas"}));
  EXPECT_TRUE(manager_.syncs.back().direct.empty());
  // The kind now comes from the sync. The active runtime, still set up as before, would give
  // workspace_local.
  EXPECT_EQ(synced.env_kind, RuntimeEnvKind::workspace_system_python);
  EXPECT_EQ(synced.interpreter.python_path, "/sys/bin/python");
  EXPECT_EQ((*synced.runtime_payload)["status"], "applied");
  EXPECT_TRUE(synced.runtime_payload->contains("plan") && synced.runtime_payload->contains("receipt"));

  // No packages and no match: the question names the skill and the version.
  outside();
  // Takes back the stored trust so that the next attempt, which has no packages to ask about,
  // still has a reason to ask.
  ASSERT_TRUE(update_user_preferences([](UserPreferences& p) -> Status {
    p.managed_runtime_trusted = false;
    return ok();
  }));
  // Without a version in the manifest the question falls back to the managed version constant.
  const SkillManifestDocument bare = skill_doc(std::nullopt, {}, false);
  approvals_.answer = false;
  auto refused = prepare(std::string("kit"), &bare);
  ASSERT_TRUE(refused && std::holds_alternative<SessionRuntimeRejected>(*refused));
  EXPECT_EQ(approvals_.questions.back().question,
            "Allow Halvet to prepare the current chat session runtime for skill 'kit' with managed Python " +
                std::string(kManagedPythonVersion) + " before running this script?");
  EXPECT_EQ(manager_.changes(), Names{"workspace_apply_sync"});  // only the approved sync above
}

TEST_F(SessionRuntimeTest, IsolatedModeUsesTheSkillRuntimeOrSyncsIt) {
  const SkillManifestDocument doc = skill_doc("3.10", {"numpy"}, true);
  // Reuse needs both parts: the status must say the packages are up to date, and the environment
  // check below must find a healthy runtime.
  manager_.skill_status->up_to_date = true;
  SkillRuntimeState state{.python_path = "/iso/bin/python"};
  manager_.skill_check = SkillRuntimeEnvCheck{.state = state, .healthy = state};
  const SessionPythonRuntime r = ready(prepare(std::string("kit"), &doc));
  EXPECT_EQ(r.interpreter, managed_skill_python_interpreter("/iso/bin/python", "3.10"));
  EXPECT_EQ(r.env_kind, RuntimeEnvKind::skill_system_python);
  EXPECT_EQ((*r.runtime_payload)["mode"], "skill_system_python");
  EXPECT_EQ((*r.runtime_payload)["status"], "ready");
  EXPECT_TRUE(r.runtime_payload->contains("skill_runtime"));
  EXPECT_TRUE(approvals_.questions.empty());

  // The runtime is still healthy; outdated packages alone are enough to require a sync and
  // therefore a question.
  manager_.skill_status->up_to_date = false;
  approvals_.answer = false;
  auto refused = prepare(std::string("kit"), &doc);
  ASSERT_TRUE(refused && std::holds_alternative<SessionRuntimeRejected>(*refused));
  ASSERT_EQ(approvals_.questions.size(), 1u);
  EXPECT_EQ(approvals_.questions[0].approval_key, "call-7::run::skill-system-python");
  EXPECT_EQ(approvals_.questions[0].question,
            "Allow Halvet to sync Python dependencies for skill 'kit' into the system Python runtime before running "
            "this script?");
  // The proposal ends its list of files with the skill's state location, so the user sees that it
  // will be written too.
  EXPECT_EQ(approvals_.questions[0].proposal["files"].back(), "/state/skill");
  EXPECT_TRUE(manager_.changes().empty());
  EXPECT_FALSE(load_user_preferences()->managed_runtime_trusted);

  approvals_.answer = true;
  const SessionPythonRuntime synced = ready(prepare(std::string("kit"), &doc));
  EXPECT_EQ(synced.interpreter.python_path, "/skill/bin/python");
  EXPECT_EQ((*synced.runtime_payload)["status"], "applied");
  // The recorded calls were never cleared in this test, so this also shows that neither the ready
  // case nor the refusal changed anything.
  EXPECT_EQ(manager_.changes(), Names{"skill_apply_sync"});
  EXPECT_TRUE(load_user_preferences()->managed_runtime_trusted);

  // A failing plan never asks; a failing presence lookup fails even a ready runtime.
  manager_.skill_plan = fail(std::string("RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency 'git+x' ..."));
  EXPECT_EQ(testing::error_text(prepare(std::string("kit"), &doc)), "RUNTIME_DEPENDENCY_REQUIRES_APPROVAL: dependency 'git+x' ...");
  // One refusal and one approval so far; the failed plan added no third question, and its error
  // text arrives unchanged.
  EXPECT_EQ(approvals_.questions.size(), 2u);
  // Up to date again, so the failure can't come from the failing plan. It comes from looking up
  // the managed Python folder, which the ready path needs as well.
  manager_.skill_status->up_to_date = true;
  manager_.folder_errors["managed_python_dir"] = "Could not find home directory";
  EXPECT_EQ(testing::error_text(prepare(std::string("kit"), &doc)), "Could not find home directory");
}

}  // namespace
}  // namespace halvet
