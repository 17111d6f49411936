#pragma once
// The interpreter a python or skill run gets: the session's active workspace runtime, the
// workspace runtime synced for a skill's declared packages, or a skill's isolated runtime,
// each made ready after the runtime change gate when something on disk has to change.
// Nothing here runs Python; every check, plan and change is the runtime manager's.
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "infra/json.h"
#include "skills/skill_manifest.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

// A ready runtime: the interpreter, what was found or done (none only when the default
// mode reused the active runtime), and the kind of environment.
struct SessionPythonRuntime {
  ManagedPythonInterpreter interpreter;
  std::optional<Json> runtime_payload;
  RuntimeEnvKind env_kind = RuntimeEnvKind::workspace_local;
};

// The rejection result of a refused change, to be returned as the tool's result.
struct SessionRuntimeRejected {
  Json result;
};

// Ready, or rejected; a failure is the error of the Result around it.
using SessionRuntimeOutcome = std::variant<SessionPythonRuntime, SessionRuntimeRejected>;

// The run's call: the call context and the workspace folder the runtime manager keys the
// workspace runtime by (the session folder, or the default one without a session).
struct SessionRuntimeCall {
  RuntimeCallContext context;
  std::filesystem::path workspace;
};

// Mode default without a skill or a manifest; with a manifest, mode skill_system_python
// when it sets isolated_env, else mode workspace. Approval keys "<call id>::run::
// default-runtime", "...::workspace-runtime", "...::skill-system-python".
Result<SessionRuntimeOutcome> prepare_session_python_runtime(const SessionRuntimeCall& call,
                                                             const std::optional<std::string>& skill_name,
                                                             const SkillManifestDocument* manifest,
                                                             std::stop_token stop = {},
                                                             RuntimeManager& manager = managed_runtime_manager());

// The active workspace runtime when it serves, else bootstrap, kManagedPythonVersion and
// the workspace environment prepared after approval.
Result<SessionRuntimeOutcome> prepare_default_session_runtime(const SessionRuntimeCall& call, std::stop_token stop = {},
                                                              RuntimeManager& manager = managed_runtime_manager());

}  // namespace halvet
