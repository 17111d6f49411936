#pragma once
// The model's python tool: every call's intake (the extra environment of a skill run, the
// arguments, the session folder, the managed interpreter's presence), then probe (the
// managed runtime and the host interpreter, nothing changed) and ensure (a proposal, or
// with auto_install the runtime change gate followed by bootstrap, interpreter install and
// the workspace environment), and run (run_flow.h), whose steps live beside this file and
// in tools/python.
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/python/python_run_records.h"
#include "tools/runtime/tool_runtime_support.h"
#include "tools/tool_call.h"

namespace halvet {

// One python call: the call context, the session's live runtime, and what the skills tool
// hands over when it runs a skill script (empty from the dispatcher).
struct PythonToolCall {
  RuntimeCallContext context;
  LiveSessionRuntime* session_runtime = nullptr;
  const SkillScriptContext* skill = nullptr;
  std::map<std::string, std::string> extra_env;
};

// The call's outcome: the JSON result, or an error text (plain, a tool error payload or a
// failed run result as JSON text). A rejected change is a result. Each wait watches `stop`.
Result<Json> execute_python_tool(const Json& arguments, const PythonToolCall& call, std::stop_token stop = {},
                                 RuntimeManager& manager = managed_runtime_manager());

// The dispatcher's route over execute_python_tool.
ToolOutcome run_python_route(const ToolHandlerCall& call, std::stop_token stop);
// The same route over another runtime manager (a scripted one in tests).
ToolHandler python_route_over(RuntimeManager& manager);

// What the Python run of a skill's script gets besides its request.
struct SkillPythonRunContext {
  std::string skill;
  std::filesystem::path skill_dir;
  std::filesystem::path workspace_dir;
  std::map<std::string, std::string> env;
  std::string invocation_key;  // <tool call id>::skills::run_script
  // The turn's application and chat manager, for the run's approval, and its open
  // sessions (borrowed).
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
};

// The skills tool's Python runner over execute_python_tool: the skill's context (its
// manifest when it loads) and HALVET_SKILL_ variables.
Result<Json> run_skill_python_script(const Json& request, const SkillPythonRunContext& context,
                                     LiveSessionRuntime& runtime, std::stop_token stop);
// A runner of that form; tests hand the skills tool a stand-in.
using SkillPythonRunner =
    std::function<Result<Json>(const Json& request, const SkillPythonRunContext& context, LiveSessionRuntime& runtime,
                               std::stop_token stop)>;

}  // namespace halvet
