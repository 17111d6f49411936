#pragma once
// A run in the foreground: the child started without a shell in its own process group,
// both streams captured while it runs, ended at its timeout or the turn's cancellation
// with its whole group, and answered as the completed, failed or timeout document.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "platform/process.h"
#include "runtime/session/live_session.h"
#include "tools/exec/exec_prepare.h"

namespace halvet {

// How long output is still read after the leader ended while a descendant holds a pipe.
inline constexpr std::chrono::milliseconds kExecOutputDrain{2000};

// The child's settings: the program and the arguments exactly as given, the working
// folder, child_process_env with the overrides, stdin from /dev/null or a pipe, its own
// process group and only descriptors 0-2 (the process wrapper's own rules).
platform::SpawnOptions configure_exec_child(const std::filesystem::path& program, std::span<const std::string> args,
                                            const std::string& cwd, const ExecEnvOverrides& env,
                                            platform::StdinMode stdin_mode);

// The exit code of a status: the code, or 128 + the signal; -1 when unknown.
int exec_exit_code(const platform::ExitStatus& status);

// "EXEC_SPAWN_FAILED: failed to start '<command>': <error>".
std::string exec_spawn_failed(std::string_view command, std::string_view error);

// Runs the plan to its end, its timeout or `stop`: the completed document, or an error
// text (the failed or timeout document as compact JSON, "E_REQUEST_CANCELLED", or a
// plain "CODE: message").
Result<Json> run_foreground_command(const LiveSessionRuntime& session, std::string_view request_id,
                                    std::string_view tool_call_id, const ExecRunPlan& plan, std::stop_token stop);

}  // namespace halvet
