#pragma once
// The approval of an exec run: the question and proposal, the inspection of the script a
// run executes, the remember option (above all the session grant for local code runs),
// and the fixed order in which pre-approval, the permission mode, remembered grants, the
// script guardrail, the reviewer and the user decide. The wait itself is reached through
// the approval hooks, never called directly.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/approval/tool_auto_review_policy.h"
#include "tools/exec/exec_prepare.h"
#include "tools/exec/tool_exec_policy.h"
#include "tools/approval/tool_mutation.h"

namespace halvet {

ExecClassifierInput exec_classifier_input(const ExecRunPlan& plan);

struct ExecApprovalProposal {
  std::string question;
  Json proposal = Json::object();
};
ExecApprovalProposal build_exec_approval_proposal(const ExecRunPlan& plan, const ExecRiskAssessment& assessment);

// Inspects the script the run executes (the program itself, then the first script
// argument) and adds script_inspection or script_inspection_unavailable,
// script_location_trusted and operation_class "script_exec" to the review object.
Json attach_exec_script_inspection(Json review, const ExecRunPlan& plan);

// Canonical where possible (the nearest existing ancestor otherwise), compared by whole
// components.
bool is_path_within_roots(const std::filesystem::path& path, const std::vector<std::string>& roots);
bool is_safe_task_target(std::string_view text);
// Whether code is passed inline to an interpreter (-c, -e, --eval, -Command).
bool passes_inline_code(const std::vector<std::string>& args);

// The local-code-execution grant for plain interpreter, test, build and task runs; else
// the assessment's own command key; else none.
std::optional<ApprovalRememberOption> exec_session_grant(const ExecRunPlan& plan, const ExecRiskAssessment& assessment);
std::optional<ApprovalRememberOption> local_code_execution_grant_of(const ExecRunPlan& plan,
                                                                    const ExecRiskAssessment& assessment);

// The reviewer model of auto review, installed at start-up (it needs the model settings).
// Until then a review fails, which puts the question to the user.
using ExecAutoReviewRunner =
    std::function<Result<AutoReviewVerdict>(std::string_view request_id, const AutoReviewRequest&, std::stop_token)>;
void set_exec_auto_review_runner(ExecAutoReviewRunner runner);
// One review through the installed runner (shared by the exec and python tools); "auto
// review is not available yet" before start-up installs it.
Result<AutoReviewVerdict> run_local_code_auto_review(std::string_view request_id, const AutoReviewRequest& request,
                                                     std::stop_token stop);

struct ExecApprovalContext {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
  std::string session_id;
  std::string request_id;
  std::string tool_call_id;
};

// Checks the session folder (creating it when missing), classifies the run, builds its
// proposal, then lets pre-approval, the permission mode, a remembered grant, the script
// guardrail, the reviewer and the user decide, in that order. None: the run may start. A
// value: the call's result instead (a rejection or a denial). An error: the call's error
// (working location, hooks, the wait).
Result<std::optional<Json>> approve_exec_run(const ExecApprovalContext& context, const ExecRunPlan& plan,
                                             std::stop_token stop);

}  // namespace halvet
