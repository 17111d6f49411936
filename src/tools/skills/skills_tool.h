#pragma once
// The `skills` tool's entry: every call is normalised, read into SkillsArgs, given a fresh
// skill manager and scan, checked by its action's own rules and handed to its handler.
// list and load run here, read_resource and materialize_resource in the resource module;
// history, restore, run_script, create and update run their own handlers (create and
// update hand over to the authoring runner, a Python script to the python tool); the
// package and lifecycle actions run their handlers in this folder. One route record names
// the handler of each action.
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/hook_slot.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/python/python_tool.h"
#include "tools/skills/skills_args.h"
#include "tools/tool_call.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;
struct SkillAuthoringRequest;
struct SkillsActionRoutes;

// What one call is given; borrowed for the call.
struct SkillsToolContext {
  const shell::App* app = nullptr;
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;  // null: a load is not stored in any table
  std::string session_id;
  LiveSessionRuntime* session_runtime = nullptr;  // never null
  std::string request_id;
  std::string tool_call_id;
  std::uint32_t step = 1;
  // Builds the call's skill manager; the default resolves the roots afresh.
  std::function<Result<SkillManager>()> open_manager;
  // The exec tool's process table for run_script's node runs; null: the application's.
  ExecRuntimeState* exec_state = nullptr;
  // Stand-ins that tests hand in (borrowed or copied); each empty or null: the tool's own.
  const SkillsActionRoutes* routes = nullptr;  // the handler of each routed action
  std::function<Result<Json>(const SkillAuthoringRequest&)> run_authoring;  // create and update, once drafted
  SkillPythonRunner run_python;  // run_script of a Python script
};

// What an action's handler receives after the tool's checks.
struct SkillsActionCall {
  const SkillsToolContext& context;
  const SkillManager& manager;
  const std::map<std::string, SkillRecord>& scanned;
  const SkillsArgs& args;
  const Json& normalized_args;
  const std::vector<std::string>& notes;
  std::stop_token stop;
};
using SkillsActionHandler = std::function<Result<Json>(const SkillsActionCall&)>;

inline constexpr std::string_view kSkillsActionNotAvailable = "SKILLS_ACTION_NOT_AVAILABLE: ";
// "SKILLS_ACTION_NOT_AVAILABLE: <action> is not available yet".
std::string skills_action_not_available(std::string_view action);

// The handler of each action past list, load and the resource actions; built with this
// folder's handlers. An empty handler answers the not-available text.
struct SkillsActionRoutes {
  SkillsActionHandler run_script, create, update, history, restore;                          // authoring
  SkillsActionHandler preview_install, install, enable, disable, remove, export_skill, repair;  // packages, lifecycle
  SkillsActionRoutes();
};

// The sixteen action names, in the unknown-action text's order.
const std::vector<std::string_view>& skills_action_names();

// Runs one call: a JSON value or a failure text. Never throws.
Result<Json> execute_skills_tool(const Json& arguments, const SkillsToolContext& context, std::stop_token stop = {});

// The dispatcher's "skills" route: execute_skills_tool over the call's values.
Result<Json> run_skills_route(const ToolHandlerCall& call, std::stop_token stop);

// normalize_skills_args without its notes, for the turn's create and update calls.
Result<Json> normalize_skills_args_object(const Json& arguments);

}  // namespace halvet
