#pragma once
// Starting an MCP server of transport `stdio` for one short job (a probe or one tool call)
// and ending it afterwards: which program runs (the managed uv runtime for "uv" and "uvx",
// else a search of the host command path), the child's environment, the tail of its
// standard error quoted in error texts, and the two log events of a launch.
//
// The child gets only HOME, LOGNAME, PATH (the host command search path), SHELL, TERM and
// USER of the program's environment, then the server's own `env` (and the uv variables for
// the managed runtime): a server never sees the program's keys or its .env secrets.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/hook_slot.h"
#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_server_records.h"
#include "mcp/mcp_stdio/mcp_stdio_client.h"
#include "platform/process.h"

namespace halvet::shell {
class App;
}

namespace halvet {

inline constexpr std::size_t kStderrTailChars = 2000;
inline constexpr std::size_t kStderrExcerptChars = 500;

// Time limits of the jobs. A probe bounds the handshake and each page (a bulk probe bounds
// the whole probe besides); a tool call bounds the call.
struct McpStdioLimits {
  std::chrono::milliseconds handshake{std::chrono::seconds(20)};
  std::chrono::milliseconds page{std::chrono::seconds(20)};
  std::chrono::milliseconds tool_call{std::chrono::seconds(600)};
  std::chrono::milliseconds close_grace{std::chrono::seconds(2)};
  std::size_t message_limit = kMcpMessageLimit;
};

// The managed runtime's services: the runtime tree's bin and cache folders, the package
// tool's bootstrap and the managed Python install (only a launch given an application
// handle asks for those); the lookup of an installed interpreter fails "... unavailable".
struct McpStdioRuntimeSeams {
  std::function<Result<std::filesystem::path>()> runtime_bin_dir;
  std::function<Result<std::filesystem::path>()> runtime_cache_dir;
  std::function<Result<std::string>(const shell::App& app)> ensure_runtime_bootstrap;
  std::function<Result<bool>(std::string_view version)> find_managed_python;
  std::function<Status(const shell::App& app, std::string_view version)> install_managed_python;
};
McpStdioRuntimeSeams default_mcp_stdio_runtime_seams();
// The process-wide seams (start-up or a test replaces them).
HookSlot<McpStdioRuntimeSeams>& mcp_stdio_runtime_seams();

struct ResolvedStdioCommand {
  std::string resolved_command;
  bool uses_managed_uv = false;  // the trimmed command is exactly "uv" or "uvx"
};

// The captured standard error of one child: the newest kStderrTailChars characters; a
// failed read ends it with "[stderr read error: <error>]".
class StderrTail {
 public:
  void append(std::string_view text);
  std::string text() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// Everything a launch logs, and what the failure steps need.
struct StdioLaunchInfo {
  std::string server;
  std::string phase;  // "probe" or "tool_call"
  std::string command;  // as configured, untrimmed
  std::string resolved_command;
  bool uses_managed_uv = false;
  std::string tool_name;  // empty for a probe
};

// A started child with its client and its stderr tail.
struct StdioConnection {
  std::unique_ptr<McpStdioClient> client;
  std::shared_ptr<StderrTail> stderr_tail;
  StdioLaunchInfo info;
  McpStdioLimits limits;
};

// Resolves, logs mcp.stdio.spawn and starts the child. Errors: the resolution's or the
// environment's texts, "MCP_COMMAND_REQUIRED", "MCP stdio spawn failed: <error>".
Result<StdioConnection> launch_stdio_server(std::string_view server, const McpTransportConfig::Stdio& transport,
                                            const shell::App* app, std::string_view phase,
                                            std::optional<std::string_view> tool_name,
                                            const McpStdioLimits& limits = {});

// Runs the initialize handshake on a launched connection; a failure goes through the
// failure steps: "MCP stdio initialize failed: <error>[; stderr: <excerpt>]". A stop
// request gives "E_REQUEST_CANCELLED: request cancelled" and ends the child.
Status open_stdio_client(StdioConnection& connection, std::stop_token stop);

// The failure steps: the excerpt, mcp.stdio.failure, and the message with the excerpt.
std::string stdio_failure(const StdioConnection& connection, std::string_view message);

// One tool call in a child of its own. `arguments` null calls without arguments; another
// non-object fails "MCP tool '<tool>' expects object arguments" before anything starts.
// Errors: the launch's, "MCP stdio initialize failed: ...", "MCP stdio tool call failed:
// ...", "MCP stdio tool call timeout after 600 seconds" (each with the stderr excerpt), or
// the cancellation text on a stop request. The child and its group end in every case.
Result<Json> call_stdio_tool(std::string_view server, const McpTransportConfig::Stdio& transport,
                             const shell::App* app, std::string_view tool_name, const Json& arguments,
                             std::stop_token stop = {}, const McpStdioLimits& limits = {});

// Managed runtime preparation (only with an application handle), then resolve_stdio_command.
Result<ResolvedStdioCommand> managed_uv_command(std::string_view command, const std::map<std::string, std::string>& env,
                                                const std::optional<std::string>& cwd, const shell::App* app);

// "uv" and "uvx" (trimmed, case-sensitive) name the runtime bin folder's programs (the
// folder is asked for only then); an empty command fails "MCP_COMMAND_REQUIRED"; any other
// is resolve_command_executable with PATH from the server's env (any case) else the host
// command path, and the server's cwd; not found gives the trimmed command itself.
Result<std::string> resolve_stdio_command(std::string_view command, const std::map<std::string, std::string>& env,
                                          const std::optional<std::string>& cwd);

// The child's complete environment (see the top of this file).
Result<std::map<std::string, std::string>> stdio_child_env(const std::map<std::string, std::string>& server_env,
                                                            bool uses_managed_uv);

// Absent for no tail or a blank one; else the first kStderrExcerptChars characters of the
// trimmed tail, "...[truncated]" appended when longer.
std::optional<std::string> stderr_excerpt(const StderrTail* tail);
// "<error>; stderr: <excerpt>", or the error alone without an excerpt.
std::string with_stderr(std::string_view error, const std::optional<std::string>& excerpt);

void log_stdio_spawn(const StdioLaunchInfo& info);
void log_stdio_failure(const StdioLaunchInfo& info, const std::optional<std::string>& excerpt);

}  // namespace halvet
