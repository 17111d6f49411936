#pragma once
// The run action of the python tool, after the intake: the refusals, the skill context and
// the working location, the script and working folder in scope, trust and approval, the
// session runtime, the preparation of arguments and outputs, the run (checked against the
// script's content as it was approved), one approved repair of a missing module in a system
// Python runtime, and the result.
#include <filesystem>
#include <stop_token>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/python/python_args.h"
#include "tools/python/python_tool.h"

namespace halvet {

struct PythonRunInput {
  const PythonToolCall& call;
  RuntimeManager& manager;
  std::stop_token stop;
  const Json& raw_arguments;
  const PythonArgs& args;
  const std::filesystem::path& workspace;
};

// The JSON result (a success, a rejection or a denial), or the error text (plain, a tool
// error payload, or a failed run result as compact JSON).
Result<Json> run_python_action(const PythonRunInput& in);

}  // namespace halvet
