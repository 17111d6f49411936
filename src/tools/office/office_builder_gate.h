#pragma once
// The question a builder run passes before it starts: the builder is a python script the
// model may have written, so it goes through the python run gate (trust, inspection of the
// builder and of every module beside it, the reviewer and the user) like python.run does.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "tools/python/local_modules.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

struct OfficeBuilderRun {
  std::filesystem::path builder;  // canonical
  std::string builder_ref;
  std::filesystem::path workspace;  // canonical
  std::string workspace_ref;
  std::string sha256;     // the builder's hash when it was checked
  LocalModules modules;  // what the builder can import from its folder
};

// None: the builder may start. A value: the call's result instead (a rejection or a
// denial). An error: the call's error.
using OfficeBuilderGate = std::function<Result<std::optional<Json>>(const OfficeBuilderRun&, std::stop_token)>;

// The gate of a session's call: trust from the session's script records, then the python
// run gate under the approval key "<tool call id>::office::run_builder".
Result<std::optional<Json>> approve_office_builder(const RuntimeCallContext& context, LiveSessionRuntime& session,
                                                   const OfficeBuilderRun& run, std::stop_token stop);

}  // namespace halvet
