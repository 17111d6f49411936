#pragma once
// The one place a python run's script becomes a process: the interpreter started with -P on
// a small bootstrap that appends the script's folder to the module path (after the standard
// library and site-packages) and runs the script with its arguments, in the cleaned child
// environment with a private bytecode folder, standard input from
// /dev/null, its own process group, both outputs read while it runs (each kept up to
// kPythonStreamKeepBytes), the time limit and a cancel ending the whole group; and the
// probe of the managed runtime and of the first host interpreter that answers --version.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/python/python_run_records.h"
#include "tools/runtime/tool_runtime_support.h"

namespace halvet {

// Bytes of each output stream kept in memory; later bytes are read and dropped so the child
// never blocks, and a script printing without end cannot exhaust the program's memory.
inline constexpr std::size_t kPythonStreamKeepBytes = std::size_t{64} << 20;
// The end of a cut standard error kept besides its head, so the traceback's last lines stay.
inline constexpr std::size_t kPythonStderrTailBytes = std::size_t{64} << 10;
// Characters of stdout and stderr in the record; longer texts get "..." appended.
inline constexpr std::size_t kPythonOutputChars = 8000;
// After the script exits, how long output is still read while a process it started holds
// the pipes; then the group is killed and the output so far is used.
inline constexpr std::chrono::milliseconds kPythonOutputDrain{2000};
// A host interpreter that does not answer --version within this is no answer.
inline constexpr std::chrono::milliseconds kVersionProbeTimeout{10000};

struct PythonRunRequest {
  ManagedPythonInterpreter interpreter;
  std::filesystem::path script;
  std::filesystem::path cwd;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> output_dir;
  std::vector<PythonOutputBinding> bindings;
  std::map<std::string, std::string> internal_env;
  std::uint64_t timeout_sec = 120;  // already clamped by the caller
};

struct PythonProcessOutput {
  std::string stdout_text;  // decoded (U+FFFD for ill-formed bytes), at most 8000 characters plus "..."
  std::string stderr_text;  // the same for standard error
  std::string stderr_full;  // the whole decoded standard error (head and last 64 KiB when cut)
  std::optional<Json> stdout_json;  // absent when the output was cut
  std::uint64_t duration_ms = 0;
  std::int32_t exit_code = 0;  // the exit code, or 128 + the signal
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs the script once. A nonzero exit is a record, not an error. Errors: "Failed to
// execute python script: <error>", "PYTHON_TIMEOUT: script exceeded <n> seconds",
// "Failed to read python stdout: <error>" / "... stderr: ...", and "E_REQUEST_CANCELLED"
// within a second of a stop request. The whole process group is ended in every case.
Result<PythonProcessOutput> run_python_process(const PythonRunRequest& request, std::stop_token stop = {});

// Standard output longer than this is never parsed as the script's JSON report: a parsed
// value takes many times its text's size.
inline constexpr std::size_t kStdoutJsonMaxBytes = std::size_t{4} << 20;

// The text trimmed of Unicode white space and parsed as exactly one JSON value (nesting at
// most 128 deep); none for empty, for text over kStdoutJsonMaxBytes, or anything else.
std::optional<Json> parse_stdout_json(std::string_view decoded);

// The executable a command names through the map's PATH and PATHEXT.
std::optional<std::filesystem::path> find_executable_in_env(const std::map<std::string, std::string>& env,
                                                            std::string_view command);
// Decoded with U+FFFD for ill-formed bytes and trimmed; none when empty.
std::optional<std::string> output_text_or_none(std::string_view bytes);

// {managed_runtime, host_python}: the runtime's status for the workspace, and the first of
// "python3" and "python" found through `command_env` (the host command environment when
// absent) that exits 0 on --version: {command, version, path}, or null.
Result<Json> probe_python_version(const std::filesystem::path& workspace,
                                  RuntimeManager& manager = managed_runtime_manager(),
                                  const std::map<std::string, std::string>* command_env = nullptr);

}  // namespace halvet
