#pragma once
// What a python run answers besides its success result: the refusals before anything is
// resolved (a legacy path key, a missing script handle), the failure result of a script
// that exited with a nonzero code, and the copy of the script's own JSON report into a run
// result.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

inline constexpr std::string_view kPythonLegacyPathArgs =
    "PATH_HANDLE_REQUIRED: python.run requires 'script_ref'/'cwd_ref'; legacy "
    "'script'/'cwd' are unsupported";

// Refuses raw arguments holding a key named exactly "script" or "cwd".
Status reject_legacy_python_path_args(const Json& raw_arguments);
// The trimmed handle, or the PATH_HANDLE_REQUIRED payload when absent or blank.
Result<std::string> require_script_ref(const std::optional<std::string>& script_ref);

// Copies the script's report keys (and its success as script_success) when it printed one
// object; nothing for any other value.
void normalize_python_result(Json& result, const Json& stdout_json);
// next_actions gets the two retry guidance texts unless the key is there.
void default_next_actions(Json& result);

// What the failure result reports of the run.
struct PythonRunFacts {
  ManagedPythonInterpreter interpreter;
  std::filesystem::path script;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  std::string script_ref;
  std::string cwd_ref;
  std::uint64_t timeout_sec = 0;
  std::uint64_t duration_ms = 0;
  std::int32_t exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<Json> stdout_json;
};

// The failure result: the script's object as a start, the fixed run fields over it, the
// error texts (the script's, else the PYTHON_RUN_NONZERO_EXIT fallback), retryable false
// and the guidance unless the script set them, then the normalisation.
Json finish_python_run(const PythonRunFacts& run);

}  // namespace halvet
