#pragma once
// What a tool call may ask of the chat request it runs in: the user's answer to a question
// (ask, report), whether the request is an unattended scheduled run, the session's working
// location and workspace folder, and the table of open sessions. Each is a slot that
// start-up fills (the chat requests' owners sit above the tools folder).
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

struct AskOption {
  std::string id;
  std::string label;
  bool operator==(const AskOption&) const = default;
};

struct AskRequest {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  std::string request_id;
  std::string tool_call_id;
  std::string question;
  std::optional<std::vector<AskOption>> options;
  std::string kind;  // "general"
};

struct AskCancelled {};
// An answer text, the chosen options' texts, or cancellation.
using AskAnswer = std::variant<std::string, std::vector<std::string>, AskCancelled>;

using AwaitUserAnswer = std::function<Result<AskAnswer>(const AskRequest&, std::stop_token)>;
// Default: "TOOL_NOT_AVAILABLE: ask is not available yet".
void set_await_user_answer(AwaitUserAnswer fn);
// The installed wait, empty when none is (tools that ask their own questions, as report does).
AwaitUserAnswer user_answer_wait();

// Whether the request is an unattended scheduled run, or a failure text. Default: false.
using IsScheduledRunRequest =
    std::function<Result<bool>(const shell::App*, ChatManager*, std::string_view request_id)>;
void set_is_scheduled_run_request(IsScheduledRunRequest fn);
// The installed check, empty when none is.
IsScheduledRunRequest scheduled_run_check();

// The working-location check (creating the session folder when missing) before report's
// render_fast and render_html and before an exec run is approved. Unset, report answers
// "TOOL_NOT_AVAILABLE: report is not available yet" and exec "TOOL_NOT_AVAILABLE: exec is
// not available yet".
using EnsureSessionWorkingLocation =
    std::function<Status(ChatManager*, std::string_view session_id, std::string_view request_id,
                         std::string_view tool_call_id, std::string_view label, std::stop_token)>;
void set_ensure_session_working_location(EnsureSessionWorkingLocation fn);
// The installed check, empty when none is.
EnsureSessionWorkingLocation session_working_location_check();

// The workspace folder of a session (its session folder), as the session table knows it.
// Default: "TOOL_NOT_AVAILABLE: session workspace is not available yet".
using SessionWorkspaceResolver =
    std::function<Result<std::filesystem::path>(ChatManager*, const std::optional<std::string>& session_id)>;
void set_session_workspace_resolver(SessionWorkspaceResolver fn);
Result<std::filesystem::path> resolve_tool_session_workspace(ChatManager* chat_manager,
                                                             const std::optional<std::string>& session_id);

// The open sessions of a chat manager, for tools that change what every open session
// remembers (the mcp tool's purge of a changed server); the access answers null for a null
// manager. Default: none.
using SessionTableAccess = std::function<SessionTable*(ChatManager*)>;
void set_session_table_access(SessionTableAccess fn);
// The installed access's table, or null when none is installed.
SessionTable* session_table_of(ChatManager* chat_manager);

}  // namespace halvet
