#pragma once
// The model's runtime tool: inspect the managed Python runtime of the session (status,
// freeze), plan a dependency sync, and, after the runtime change gate, bootstrap the
// package tool, install the managed interpreter, prepare the session's environment, apply
// a sync or rebuild from the recorded manifest. The runtime work is the runtime manager's;
// this handler fixes the session folder and version, strings the steps together and
// assembles the result. A rejected change is a result, not an error.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/runtime/tool_runtime_support.h"
#include "tools/tool_call.h"

namespace halvet {

// The tool's arguments: an object, or an array of the values in field order (the action
// required, the rest optional). Absent or null lists are empty.
struct RuntimeToolArgs {
  std::string action;
  std::vector<std::string> dependencies;
  std::vector<std::string> skill_dependencies;
  std::optional<std::string> python_version;

  static Result<RuntimeToolArgs> from_json(const Json& value);
};

// One call. Errors: "RUNTIME_ARGS_SCHEMA_ERROR: <reader message>", the unknown-action text
// (after the session folder was made), "RUNTIME_ARGS_INVALID: ...",
// "RUNTIME_REBUILD_UNAVAILABLE: ...", and the called operations' texts unchanged. Each wait
// watches `stop`; nothing finished is undone.
Result<Json> execute_runtime_tool(const Json& arguments, const RuntimeCallContext& call, std::stop_token stop = {},
                                  RuntimeManager& manager = managed_runtime_manager());

// The dispatcher's route over execute_runtime_tool.
ToolOutcome run_runtime_route(const ToolHandlerCall& call, std::stop_token stop);

}  // namespace halvet
