#pragma once
// A turn's tools waiting for the user: questions (`chat:ask`, answered by
// `submit_ask_response`) and approvals of proposed actions (`chat:approval_required`,
// answered by `submit_approval_response`), with what settles an approval without asking
// (unattended runs, full access, the automatic reviewer, approvals remembered for the
// session). Each wait lasts at most the manager's interaction timeout (300 s) and ends with
// "E_REQUEST_CANCELLED" as soon as the request is stopped.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_manager.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kUnattendedRunNotice =
    "This scheduled task is running unattended. Continue without asking the user; make a reasonable choice based "
    "on the task instructions and available context.";

// The answer (never AskDismissed: a dismissal is "E_REQUEST_CANCELLED"), or "Ask timed
// out", "Ask cancelled" (the entry was replaced or dropped), "E_REQUEST_CANCELLED". The
// caller's own stop ends the wait too.
Result<AskResult> await_user_answer(const shell::App* app, ChatManager& manager, const AskWaitRequest& ask,
                                    std::stop_token caller_stop = {});

// Hands the answer to the waiting ask: "request_id is required", or "No pending ask for
// request {} tool_call_id {}" with nothing changed.
Status submit_ask_response(ChatManager& manager, const std::optional<std::string>& request_id,
                           const std::string& tool_call_id, AskResult result);

struct ApprovalWaitRequest {
  std::string request_id;
  std::string tool_call_id;
  std::string tool_name;
  std::string question;
  std::optional<ApprovalRememberOption> remember_option;
  Json proposal = Json::object();
  bool allow_auto_review = true;
  bool refuse_unattended = false;  // refused in an unattended run whatever its task allows
};

// Approved, rejected, refused (an unattended scheduled run whose task does not allow the
// tool: nobody is asked, and full access, the reviewer and remembered grants do not
// apply), or "Approval timed out", "Approval cancelled", "E_REQUEST_CANCELLED". Every
// decision reached is reported as an `approval_resolved` progress item.
Result<ApprovalVerdict> await_user_approval(const shell::App* app, ChatManager& manager, const ApprovalWaitRequest& approval,
                                 std::stop_token caller_stop = {});

struct ApprovalAnswer {
  std::optional<std::string> request_id;
  std::string tool_call_id;
  bool approved = false;
  std::optional<bool> remember_for_session;
  // The pending approval the user answered; an answer naming another one changes nothing.
  std::optional<std::string> approval_id;
};

// Delivers the decision (and, approved with remember, stores the pending approval's own
// remember key for the session). Failures change nothing and the approval keeps waiting:
// "request_id is required", "No active session found for approval request {}", "No
// pending approval for request {} tool_call_id {}".
Status submit_approval_response(ChatManager& manager, const ApprovalAnswer& answer);

// One `approval_resolved` progress item; a failed emit is ignored.
void record_approval_resolution(const shell::App* app, std::string_view request_id, std::string_view tool_call_id,
                                std::string_view tool_name, const Json& proposal, bool approved, bool automatic,
                                std::optional<std::string> source, std::string_view status,
                                std::optional<std::string> error);
// Not approved, not automatic; "stopped" for "Approval cancelled" and
// "E_REQUEST_CANCELLED", else "failed".
void record_approval_failure(const shell::App* app, std::string_view request_id, std::string_view tool_call_id,
                             std::string_view tool_name, const Json& proposal, const std::string& error);

// The proposal's `action` trimmed when not blank, else the tool name trimmed when not
// blank, else "tool".
std::string approval_action_label(std::string_view tool_name, const Json& proposal);

// Remembered approvals of a session; blank session ids and keys never match and are never
// stored. Both are trimmed.
// With a write scope the key is a local-code grant, stored with that scope (and not at all
// for a scope no grant covers).
void remember_approval(ChatManager& manager, std::string_view session_id, std::string_view key,
                       std::optional<std::string_view> write_scope = std::nullopt);
bool is_approval_remembered(ChatManager& manager, std::string_view session_id, std::string_view key);

// Fills the tools' seams (the dispatcher's ask and unattended-run checks, the approval
// hooks) with the functions above. Called once at start-up.
void install_chat_interaction_seams();

}  // namespace halvet
