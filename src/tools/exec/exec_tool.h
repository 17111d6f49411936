#pragma once
// The model's exec tool: run (foreground or background), list, status, write and stop.
#include <stop_token>
#include <string>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/exec/exec_runtime_state.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

struct ExecToolCall {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
  std::string session_id;
  LiveSessionRuntime* session = nullptr;
  std::string request_id;
  std::string tool_call_id;
  Json arguments = Json::object();
};

// The tool result, or the tool's error text.
Result<Json> execute_exec_tool(const ExecToolCall& call, ExecRuntimeState& state, std::stop_token stop = {});

struct ToolHandlerCall;
// The dispatcher's `exec` route: execute_exec_tool with the application's process table.
Result<Json> run_exec_route(const ToolHandlerCall& handler_call, std::stop_token stop);

}  // namespace halvet
