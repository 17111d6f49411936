#pragma once
// The records of one tool call: what the dispatcher is given (ToolDispatchRequest), what
// each tool's handler receives (ToolHandlerCall) and what it answers (ToolOutcome). Every
// tool folder reads these; the dispatcher that routes them is dispatch/tool_dispatch.h.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

// The inputs of one dispatch. Pointers are borrowed for the length of the call; app,
// chat_manager and sessions may be null where no handler needs them (tests).
struct ToolDispatchRequest {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;  // the chat manager's open sessions
  std::string session_id;
  LiveSessionRuntime* session_runtime = nullptr;  // never null
  LlmToolCall tool_call;  // after the executor's clean-up; the name exactly as the model sent it
  const std::set<std::string>* enabled_tools = nullptr;  // null refuses every call
  std::string request_id;
  std::string language;
  std::optional<std::string> model_id;
  std::optional<std::string> requested_model_id;
  std::uint32_t step = 1;
};

// The outcome of a call: the tool's JSON result or a failure text.
using ToolOutcome = Result<Json>;

// What one built-in handler receives. Each route fills only the members of its row of the
// routing table (the others stay empty), so a handler cannot read what it was not given.
struct ToolHandlerCall {
  std::string route;               // the route's name
  std::optional<Json> arguments;   // the handler's own copy of the call's arguments
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;  // the open sessions: working location, workspace, purges
  std::optional<std::string> session_id;
  LiveSessionRuntime* session_runtime = nullptr;
  std::optional<std::string> request_id;
  std::optional<std::string> tool_call_id;
  std::optional<std::uint32_t> step;
  std::optional<std::string> language;
  // scheduler: the request's model ids, each possibly absent.
  bool passes_model_ids = false;
  std::optional<std::string> model_id;
  std::optional<std::string> requested_model_id;
  const LlmToolCall* tool_call = nullptr;  // report: the call itself
  // office: the application's resource folder (absent when it cannot be resolved) and
  // the session workspace root.
  bool passes_office_folders = false;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> workspace_root;
  std::optional<Json> python_state;  // python: a new empty map the dispatcher never fills
  std::optional<std::string> url;    // web_fetch without a download
  bool refresh = false;              // web_fetch: read again whatever the cache holds
  // mcp: whether the request is an unattended scheduled run (the dispatcher's answer).
  std::optional<bool> scheduled_run;
};

using ToolHandler = std::function<ToolOutcome(const ToolHandlerCall&, std::stop_token)>;

}  // namespace halvet
