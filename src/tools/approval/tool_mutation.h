#pragma once
// The approval entries every tool calls before it changes something outside the
// conversation or runs local code, the result of a rejection, the session folder check
// and the records the chat flow's approval wait works on.
//
// The wait itself (events to the page, the user's answer, remembered grants, the reviewer
// run under auto review) belongs to the chat layer above; it is reached through the
// approval hooks, which start-up fills. Until then every entry fails with
// "TOOL_NOT_AVAILABLE: approval is not available yet": nothing is ever approved without
// the wait.
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

// The permission mode of a chat request; absent means default_permissions.
enum class PermissionMode : std::uint8_t { default_permissions, auto_review, full_access };

std::string_view permission_mode_name(PermissionMode mode);
// Exactly one of the three spellings (case-sensitive); a value of another JSON type or
// any other text fails naming the value and the accepted spellings.
Result<PermissionMode> parse_permission_mode(const Json& value);

// The grant an answer "allow for this session" stores, and that a remembered approval may
// already cover. Every grant the program builds has the scope "session".
struct ApprovalRememberOption {
  std::string key;
  std::string scope = "session";
  std::optional<std::string> family;  // "local_code_execution" for local code runs
  bool operator==(const ApprovalRememberOption&) const = default;
};

// The grant of local code runs (the python tool, exec runs of local code).
ApprovalRememberOption local_code_execution_grant();

// A local-code grant is stored with the write scope of the script it was given for
// ("none" or "workspace"; a script that writes outside is never granted): the grant's key,
// "::write_scope::" and the scope. Lookups ask with the scope of the script about to run.
std::string local_code_execution_scoped_key(std::string_view write_scope);
// Whether a stored grant key covers the one asked for: the same key, or a local-code grant
// of a scope at least as wide.
bool remembered_key_covers(std::string_view stored, std::string_view wanted);
// The scoped key to look a local-code grant up under for a proposal: the write scope of its
// script inspection, "outside" when it has none.
std::string local_code_execution_lookup_key(const Json& proposal);

// What a tool hands to the approval wait. Pointers are borrowed for the wait.
struct ToolApprovalRequest {
  std::string approval_key;  // "<tool call id>::<tool>::<action>"
  std::string question;
  std::optional<ApprovalRememberOption> grant;
  Json proposal = Json::object();
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::string request_id;
  std::string tool_name;
  // Refused in an unattended run even when the task allows the tool: code the model wrote
  // into a shell line, a server install that starts a command of the model's choice.
  bool refuse_unattended = false;
};

// How an approval wait ends. An unattended run's refusal is not the user's rejection: the
// turn goes on without the action.
enum class ApprovalVerdict : std::uint8_t { approved, rejected, refused_unattended };
// The verdict of a yes or no.
constexpr ApprovalVerdict approval_verdict(bool approved) {
  return approved ? ApprovalVerdict::approved : ApprovalVerdict::rejected;
}
// The same for a yes, a no or a failed wait.
inline Result<ApprovalVerdict> approval_verdict(const Result<bool>& answer) {
  if (!answer) return fail(answer.error());
  return approval_verdict(*answer);
}

// One approval decision for the session's approval ledger.
struct ApprovalResolution {
  std::string request_id;
  std::string approval_id;
  std::string tool_name;
  Json audit = Json::object();  // the proposal or audit object that justified the decision
  bool approved = false;
  bool automatic = false;
  std::string source;  // "inspect_allowlist", "full_access", "session_memory", ...
  std::string status;  // "completed"
};

// The chat layer's side of an approval, installed at start-up.
struct ApprovalHooks {
  // The wait: approved, rejected, refused for an unattended run, or an error text ("Approval timed out",
  // "E_REQUEST_CANCELLED", ...). With allow_auto_review the wait runs the reviewer itself
  // under auto review.
  std::function<Result<ApprovalVerdict>(const ToolApprovalRequest&, bool allow_auto_review, std::stop_token)>
      await_user_approval;
  std::function<Status(ChatManager*, std::string_view session_id, std::string_view key)> remember_approval;
  std::function<Result<bool>(ChatManager*, std::string_view session_id, std::string_view key)> is_approval_remembered;
  std::function<Result<PermissionMode>(ChatManager*, std::string_view request_id)> request_permission_mode;
  // The session the running request belongs to; none for an unknown request.
  std::function<Result<std::optional<std::string>>(ChatManager*, std::string_view request_id)> running_request_session;
  // The user's latest message as stored when the request started; none when absent.
  std::function<Result<std::optional<std::string>>(ChatManager*, std::string_view request_id)> request_user_message;
  // Writes the ledger line of a decision a tool made itself, emits its progress event and
  // clears the request's pending approval.
  std::function<void(const shell::App*, ChatManager*, const ApprovalResolution&)> record_approval_resolution;
};

void set_approval_hooks(ApprovalHooks hooks);
ApprovalHooks approval_hooks();

inline constexpr std::string_view kApprovalNotAvailable = "TOOL_NOT_AVAILABLE: approval is not available yet";

// The wait with the reviewer allowed: under auto review the reviewer decides first.
Result<ApprovalVerdict> request_tool_approval(const ToolApprovalRequest& request, std::stop_token stop = {});
// The same with a grant to offer and to look up.
Result<ApprovalVerdict> request_tool_approval(ToolApprovalRequest request, ApprovalRememberOption grant,
                                              std::stop_token stop = {});
// The wait without a second review: for callers whose own review chose to ask the user.
// Full access and remembered grants still settle it without asking; an unattended run
// refuses it unless the task allows the tool.
Result<ApprovalVerdict> request_tool_approval_always_ask(const ToolApprovalRequest& request,
                                                         std::stop_token stop = {});

// Whether the grant's key is remembered for the request's session; false for a request
// without a session and while the hooks are not installed.
Result<bool> is_grant_remembered_for_request(ChatManager* chat_manager, std::string_view request_id,
                                             const ApprovalRememberOption& grant);

// {action, message "User rejected the proposed mutation.", proposal (unchanged),
//  status "rejected", success false}.
Json approval_rejected_result(std::string_view action, Json proposal);
inline constexpr std::string_view kUnattendedRefusedMessage =
    "This action needs the user's approval, and this run is unattended: it was not done. Carry on without it, "
    "or say in the final answer what the user should do.";
// {action, message kUnattendedRefusedMessage, proposal (unchanged), status "refused",
//  success false}.
Json unattended_refused_result(std::string_view action, Json proposal);
// The result of a verdict other than approved: the rejection or the refusal.
Json approval_denied_result(ApprovalVerdict verdict, std::string_view action, Json proposal);

// Creates the session's folder when missing; fails with the creation error unchanged, or
// "WORKING_LOCATION_NOT_READY: <label> requires a writable session folder for session
// '<session id>' (request='<request id>', tool_call='<tool call id>')" when the folder's
// metadata cannot be read.
Status ensure_session_working_location(SessionTable& sessions, std::string_view session_id,
                                       std::string_view request_id, std::string_view tool_call_id,
                                       std::string_view label);
// The same for the table a tool call carries; without one (no chat manager lent it),
// "WORKING_LOCATION_NOT_READY: no chat manager".
Status ensure_session_working_location(SessionTable* sessions, std::string_view session_id,
                                       std::string_view request_id, std::string_view tool_call_id,
                                       std::string_view label);

}  // namespace halvet
