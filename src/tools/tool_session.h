#pragma once
// What a tool call may ask of the chat request it runs in: the user's answer to a question
// (ask, report) and whether the request is an unattended scheduled run, each a slot that
// start-up fills (the chat requests' owners sit above the tools folder); and a session's
// workspace folder, read from the session table the call carries.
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

// The workspace folder of a session (its session folder), as the session table knows it;
// "WORKSPACE_ROOT_REQUIRED" without a table.
Result<std::filesystem::path> resolve_tool_session_workspace(SessionTable* sessions,
                                                             const std::optional<std::string>& session_id);

}  // namespace halvet
