#pragma once
// The running-request registry: admission under the per-session and global limits, stops,
// the lookups by request id, the release at the end of a turn and the listing.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_manager.h"
#include "infra/http_client.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kSessionBusy = "E_SESSION_BUSY";
inline constexpr std::string_view kGlobalLimit = "E_GLOBAL_LIMIT";
inline constexpr std::string_view kRequestIdInUse = "E_REQUEST_ID_IN_USE";

// AGENT_MAX_CONCURRENT_TASKS (remote override first, then the environment, trimmed): an
// optional "+" and decimal digits fitting 64 bits, at least 1; anything else gives
// `fallback`. Read at every call.
std::uint64_t max_concurrent_tasks(std::uint64_t fallback);

// What admission files for a request besides its ids.
struct RequestAdmission {
  std::optional<ScheduledRunExecutionContext> execution_context;
  PermissionMode permission_mode = PermissionMode::default_permissions;
  std::optional<std::string> user_message;
};

// Admits the request: "E_SESSION_BUSY" when the session has a running request (checked
// first), "E_REQUEST_ID_IN_USE" when the id is running, "E_GLOBAL_LIMIT" at the limit
// (default 3). On success the entry, its stop token, mode and message are all filed before
// the registry lock is released, and the token's stop source is returned.
Result<std::stop_source> register_running_request(ChatManager& manager, const std::string& request_id,
                                                  const std::string& session_id, RequestAdmission admission);

// Marks the id as stopped and requests stop on its token when it has one. Never fails; an
// id that is not running succeeds too.
void cancel_request(ChatManager& manager, const std::string& request_id);

// The request's token; none when the request has no entry.
std::optional<std::stop_token> request_cancel_token(ChatManager& manager, std::string_view request_id);
std::optional<std::string> running_request_session(ChatManager& manager, std::string_view request_id);
std::optional<std::string> request_user_message(ChatManager& manager, std::string_view request_id);
// default_permissions for an unknown request, and for a request of a scheduled run: full
// access and the reviewer never act for a user who is not there.
PermissionMode request_permission_mode(ChatManager& manager, std::string_view request_id);

// True for an unattended scheduled run: the entry has an execution context, its session is
// "scheduled::<task id>", and the manager's live-run check confirms the run.
Result<bool> is_scheduled_run_request(const shell::App* app, ChatManager& manager, std::string_view request_id);
// For a live scheduled run, the tools its task lets it use without the user; none for
// any other request.
Result<std::optional<std::vector<std::string>>> scheduled_run_allow_list(const shell::App* app, ChatManager& manager,
                                                                         std::string_view request_id);

// Removes every trace of the request: registry entry (the session index entry only when it
// still names this request), stop mark, token, and, for a request id that is not blank,
// its asks and approvals (closing their channels), logging
// `chat.pending_interactions.cleanup` when any was dropped.
void release_running_request(ChatManager& manager, const std::string& request_id, const std::string& session_id);

// One entry per running request with its first pending ask and approval.
std::vector<RunningRequestInfo> list_running_requests(ChatManager& manager);
std::string running_requests_json(const std::vector<RunningRequestInfo>& list);

std::uint64_t unix_millis_now();

}  // namespace halvet
