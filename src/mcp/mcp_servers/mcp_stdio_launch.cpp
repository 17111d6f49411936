/*
 * Turns a configured command into a running child process, talks to it through McpStdioClient and
 * keeps what it prints on standard error for error texts. call_stdio_tool drives a whole job:
 * launch_stdio_server resolves the program, builds the environment and starts the client,
 * open_stdio_client does the handshake, then the tool is called and the child ended. A
 * StdioConnection carries the client, the stderr tail and the log fields between these steps. The
 * runtime functions for uv commands sit in a process-wide slot read at launch time. Failures after
 * the start go through stdio_failure, except cancellations, which leave no failure event.
 */
#include "mcp/mcp_servers/mcp_stdio_launch.h"

#include <utility>

#include "infra/environment.h"
#include "infra/host_command_env.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/version.h"
#include "runtime/app_paths.h"
#include "runtime/runtime_manager.h"

namespace halvet {
namespace {

// The variables a server inherits from the program: those the reference MCP clients pass,
// the proxy settings (both spellings), so a server behind a proxy reaches the network, and
// the user's language and time zone.
constexpr std::string_view kInheritedVariables[] = {
    "HOME",        "LOGNAME",     "SHELL",     "TERM",      "USER",     "http_proxy", "HTTP_PROXY",
    "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY",   "LANG",
    "LANGUAGE",    "TZ"};
// The package index settings the start-up step copies onto the package tool's variables.
constexpr std::string_view kUvIndexVariables[] = {"UV_INDEX_URL", "UV_EXTRA_INDEX_URL", "UV_DEFAULT_INDEX",
                                                  "UV_INDEX", "UV_INSECURE_HOST"};

McpStdioError stdio_cancelled_error() { return {McpStdioErrorKind::cancelled, mcp_stdio_cancelled_text()}; }

// Both launch events build on these fields, so a spawn line and its failure line can be matched by
// the same keys. The command appears as configured and as resolved.
Json stdio_launch_fields(const StdioLaunchInfo& info) {
  return Json{{"server", info.server},
              {"phase", info.phase},
              {"command", info.command},
              {"resolved_command", info.resolved_command},
              {"uses_managed_uv", info.uses_managed_uv},
              {"tool_name", info.tool_name}};
}

// Calling an empty std::function would throw, so a seam left unset becomes an ordinary "<what>
// unavailable" error that the launch can return.
Result<std::filesystem::path> stdio_seam_path(const std::function<Result<std::filesystem::path>()>& fn,
                                        std::string_view what) {
  if (!fn) return fail(std::string(what) + " unavailable");
  return fn();
}

}  // namespace

McpStdioRuntimeSeams default_mcp_stdio_runtime_seams() {
  McpStdioRuntimeSeams seams;
  // The folder functions are wrapped, not called here, so building the defaults touches no runtime
  // folder and a folder error reaches only the launch that asked.
  seams.runtime_bin_dir = [] { return runtime_bin_dir(); };
  seams.runtime_cache_dir = [] { return runtime_cache_dir(); };
  // The bootstrap reports a larger status object; only its status text passes through the seam, so
  // a replacement needs to supply no more than a string.
  seams.ensure_runtime_bootstrap = [](const shell::App& app) -> Result<std::string> {
    auto status = ensure_runtime_bootstrap(app);
    if (!status) return fail(std::move(status.error()));
    return status->status;
  };
  seams.find_managed_python = [](std::string_view) -> Result<bool> { return fail("managed Python lookup unavailable"); };
  seams.install_managed_python = [](const shell::App& app, std::string_view version) -> Status {
    auto status = install_managed_python(app, version);
    if (!status) return fail(std::move(status.error()));
    return ok();
  };
  return seams;
}

// The slot is created once, on first use, with the defaults already set before any caller can see
// it. It is never deleted, so a launch that runs during process exit still finds it.
HookSlot<McpStdioRuntimeSeams>& mcp_stdio_runtime_seams() {
  static auto* slot = [] {
    auto* s = new HookSlot<McpStdioRuntimeSeams>;
    s->set(default_mcp_stdio_runtime_seams());
    return s;
  }();
  return *slot;
}

// Keeps the newest kStderrTailChars characters, counted as whole characters and not bytes, so the
// cut never splits a multi-byte one. With 1990 characters held and 30 added, the count is 2020 and
// the oldest 20 are dropped.
void StderrTail::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  text_.append(text);
  // Cheap byte test first: the character count can only exceed the limit when the bytes do.
  if (text_.size() <= kStderrTailChars) return;
  // Reached only when the bytes exceed the limit. Text with many multi-byte characters can be over
  // 2000 bytes and still within 2000 characters, and is then left whole.
  const std::size_t chars = scalar_count(text_);
  if (chars <= kStderrTailChars) return;
  std::size_t drop = chars - kStderrTailChars;
  std::size_t pos = 0;
  // Steps over one character at a time from the front, so pos ends at the byte offset of the first
  // character to keep.
  while (drop > 0 && pos < text_.size()) {
    (void)next_scalar(text_, pos);
    --drop;
  }
  text_.erase(0, pos);
}

// Returns a copy made under the lock, so the caller's text does not change while later output is
// appended.
std::string StderrTail::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

std::optional<std::string> stderr_excerpt(const StderrTail* tail) {
  if (tail == nullptr) return std::nullopt;
  const std::string text = tail->text();
  // The trimmed view points into the local copy above, which therefore has to stay alive until the
  // excerpt is built.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return truncate_with_marker(trimmed, kStderrExcerptChars);
}

std::string with_stderr(std::string_view error, const std::optional<std::string>& excerpt) {
  if (!excerpt) return std::string(error);
  return std::string(error) + "; stderr: " + *excerpt;
}

void log_stdio_spawn(const StdioLaunchInfo& info) { emit_log_event(kLogInfo, "mcp.stdio.spawn", stdio_launch_fields(info)); }

void log_stdio_failure(const StdioLaunchInfo& info, const std::optional<std::string>& excerpt) {
  Json fields = stdio_launch_fields(info);
  // An absent excerpt is logged as an empty string, so the field is present in every failure
  // event.
  fields["stderr_excerpt"] = excerpt.value_or("");
  fields["status"] = "failed";
  emit_log_event(kLogWarn, "mcp.stdio.failure", std::move(fields));
}

// Decides between two routes: the managed programs are built as a path in the runtime bin folder
// without any search, while other commands go through the host search. The test is on the whole
// trimmed name, so " uvx " is managed but "/usr/bin/uvx" is searched like any other command.
Result<std::string> resolve_stdio_command(std::string_view command, const std::map<std::string, std::string>& env,
                                          const std::optional<std::string>& cwd) {
  const std::string_view name = trim(command);
  if (name == "uv" || name == "uvx") {
    // Only the managed programs need the runtime folder, so a runtime that cannot be made
    // blocks no other server.
    auto bin = stdio_seam_path(mcp_stdio_runtime_seams().get().runtime_bin_dir, "runtime bin folder");
    if (!bin) return fail(bin.error());
    return (*bin / (name == "uv" ? kUvFileName : kUvxFileName)).string();
  }
  if (name.empty()) return fail("MCP_COMMAND_REQUIRED");
  const HostCommandEnv& host = host_command_env();
  // The server's own variables win over the host command environment, so a server that sets its
  // own PATH is searched for there. PATHEXT follows the same order, independently of where PATH
  // came from.
  auto search_value = [&](std::string_view variable) -> std::optional<std::string> {
    if (std::optional<std::string> own = lookup_env_var(env, variable)) return own;
    if (auto it = host.env.find(std::string(variable)); it != host.env.end()) return it->second;
    return std::nullopt;
  };
  const std::optional<std::string> path = search_value("PATH");
  const std::optional<std::string> pathext = search_value("PATHEXT");
  const std::optional<std::filesystem::path> base =
      cwd ? std::optional<std::filesystem::path>(*cwd) : std::nullopt;
  const std::optional<std::filesystem::path> found =
      resolve_command_executable(name, path ? std::optional<std::string_view>(*path) : std::nullopt,
                                 pathext ? std::optional<std::string_view>(*pathext) : std::nullopt, base);
  // A failed search is no error at this point: the bare name goes on to the spawn, whose own error
  // then reports the problem.
  return found ? found->string() : std::string(name);
}

// Prepares the managed runtime before resolving, in the order bootstrap, interpreter lookup,
// install if the lookup says false. The first failing step ends the launch. Without an application
// handle a uv command skips all three and is only resolved; other commands skip them in either
// case.
Result<ResolvedStdioCommand> managed_uv_command(std::string_view command, const std::map<std::string, std::string>& env,
                                                const std::optional<std::string>& cwd, const shell::App* app) {
  const std::string_view name = trim(command);
  ResolvedStdioCommand out;
  out.uses_managed_uv = name == "uv" || name == "uvx";
  if (out.uses_managed_uv && app != nullptr) {
    // Works on a local copy of the seams, so the three steps use one consistent set even if the
    // slot is replaced meanwhile.
    const McpStdioRuntimeSeams seams = mcp_stdio_runtime_seams().get();
    auto bootstrap = seams.ensure_runtime_bootstrap ? seams.ensure_runtime_bootstrap(*app)
                                                    : Result<std::string>(fail("runtime bootstrap unavailable"));
    if (!bootstrap) return fail(bootstrap.error());
    auto found = seams.find_managed_python ? seams.find_managed_python(kManagedPythonVersion)
                                           : Result<bool>(fail("managed Python lookup unavailable"));
    if (!found) return fail(found.error());
    if (!*found) {
      Status installed = seams.install_managed_python ? seams.install_managed_python(*app, kManagedPythonVersion)
                                                      : Status(fail("managed Python install unavailable"));
      if (!installed) return fail(installed.error());
    }
  }
  auto resolved = resolve_stdio_command(command, env, cwd);
  if (!resolved) return fail(resolved.error());
  out.resolved_command = std::move(*resolved);
  return out;
}

// Builds the map in layers, each overwriting the one before: inherited variables, the host PATH,
// the server's own entries, then the uv settings. The order is the rule to keep: a server may
// override HOME or LANG, but with a managed program it cannot redirect UV_CACHE_DIR.
Result<std::map<std::string, std::string>> stdio_child_env(const std::map<std::string, std::string>& server_env,
                                                            bool uses_managed_uv) {
  std::map<std::string, std::string> env;
  // Variables the program does not have are left out of the map instead of being set to an empty
  // value.
  for (std::string_view name : kInheritedVariables) {
    if (std::optional<std::string> value = env_get(name)) env[std::string(name)] = std::move(*value);
  }
  for (auto& [name, value] : env_snapshot())
    if (name.starts_with("LC_")) env[name] = std::move(value);
  // PATH comes from the host command environment, the same source resolve_stdio_command falls back
  // to, so the child searches where its own program was looked up.
  if (auto it = host_command_env().env.find("PATH"); it != host_command_env().env.end()) env["PATH"] = it->second;
  // An entry with an empty value is still written, which lets a server blank an inherited
  // variable.
  for (const auto& [name, value] : server_env) env[name] = value;
  // The search path a server sets under another spelling ("Path") is the one its command
  // was found with, so it is also the child's PATH (the exact spelling wins when both are set).
  if (!server_env.contains("PATH")) {
    if (std::optional<std::string> path = lookup_env_var(server_env, "PATH")) env["PATH"] = *path;
  }
  if (uses_managed_uv) {
    auto cache = stdio_seam_path(mcp_stdio_runtime_seams().get().runtime_cache_dir, "runtime cache folder");
    if (!cache) return fail(cache.error());
    env["UV_CACHE_DIR"] = (*cache / "uv").string();
    env["UV_PYTHON_CACHE_DIR"] = (*cache / "python").string();
    auto python = managed_python_dir();
    if (!python) return fail(python.error());
    env["UV_PYTHON_INSTALL_DIR"] = python->string();
    env["UV_PYTHON_INSTALL_BIN"] = "false";
    // A value set in the program's environment replaces the server's; when the program has none,
    // what the server set stays.
    for (std::string_view name : kUvIndexVariables) {
      if (std::optional<std::string> value = env_get(name)) env[std::string(name)] = std::move(*value);
    }
  }
  return env;
}

// The spawn event is logged once the command is resolved, before the environment is built and the
// process started, so it marks an attempt and not a running child. Errors from this method are
// returned directly, without a failure event or stderr excerpt.
Result<StdioConnection> launch_stdio_server(std::string_view server, const McpTransportConfig::Stdio& transport,
                                            const shell::App* app, std::string_view phase,
                                            std::optional<std::string_view> tool_name, const McpStdioLimits& limits) {
  auto resolved = managed_uv_command(transport.command, transport.env, transport.cwd, app);
  if (!resolved) return fail(resolved.error());

  StdioConnection connection;
  connection.limits = limits;
  connection.info = StdioLaunchInfo{std::string(server),         std::string(phase),
                                    transport.command,           resolved->resolved_command,
                                    resolved->uses_managed_uv,   std::string(tool_name.value_or(""))};
  log_stdio_spawn(connection.info);

  McpStdioClientOptions options;
  options.spawn.argv.push_back(resolved->resolved_command);
  // Each configured argument becomes one argv element as it stands, so an argument with spaces
  // needs no quoting.
  options.spawn.argv.insert(options.spawn.argv.end(), transport.args.begin(), transport.args.end());
  if (transport.cwd) options.spawn.cwd = std::filesystem::path(*transport.cwd);
  auto env = stdio_child_env(transport.env, resolved->uses_managed_uv);
  if (!env) return fail(env.error());
  options.spawn.env = std::move(*env);
  options.client_version = std::string(kAppVersion);
  options.message_limit = limits.message_limit;
  // Created before the start because both callbacks hold it. Shared ownership keeps it valid for
  // them when the connection is moved to the caller.
  connection.stderr_tail = std::make_shared<StderrTail>();
  options.on_stderr = [tail = connection.stderr_tail](std::string_view chunk) { tail->append(sanitize_utf8(chunk)); };
  options.on_stderr_error = [tail = connection.stderr_tail](std::string_view error) {
    tail->append("[stderr read error: " + std::string(error) + "]");
  };

  auto client = McpStdioClient::start(std::move(options));
  if (!client) return fail("MCP stdio spawn failed: " + client.error());
  connection.client = std::move(*client);
  return connection;
}

// The tail belongs to the connection and not to the client, so this works after the client has
// been killed. One excerpt serves both the log event and the returned message.
std::string stdio_failure(const StdioConnection& connection, std::string_view message) {
  const std::optional<std::string> excerpt = stderr_excerpt(connection.stderr_tail.get());
  log_stdio_failure(connection.info, excerpt);
  return with_stderr(message, excerpt);
}

// Any handshake failure kills the child first. A cancellation then returns its fixed text alone,
// since a stop asked for by the caller is not a server failure and should not be logged as one.
Status open_stdio_client(StdioConnection& connection, std::stop_token stop) {
  auto initialized = connection.client->initialize(connection.limits.handshake, stop);
  if (initialized) return ok();
  connection.client->kill();
  if (initialized.error().kind == McpStdioErrorKind::cancelled) return fail(stdio_cancelled_error().message);
  return fail(stdio_failure(connection, "MCP stdio initialize failed: " + initialized.error().message));
}

// Each call pays for a full launch and handshake, and the child is not reused. Once the handshake
// has succeeded, a failed call kills the child at once, while a successful one closes it with the
// grace period.
Result<Json> call_stdio_tool(std::string_view server, const McpTransportConfig::Stdio& transport,
                             const shell::App* app, std::string_view tool_name, const Json& arguments,
                             std::stop_token stop, const McpStdioLimits& limits) {
  if (!arguments.is_null() && !arguments.is_object()) {
    return fail("MCP tool '" + std::string(tool_name) + "' expects object arguments");
  }
  auto connection = launch_stdio_server(server, transport, app, "tool_call", tool_name, limits);
  if (!connection) return fail(connection.error());
  if (Status opened = open_stdio_client(*connection, stop); !opened) return fail(opened.error());
  auto result = connection->client->call_tool(tool_name, arguments, limits.tool_call, stop);
  if (!result) {
    connection->client->kill();
    switch (result.error().kind) {
      case McpStdioErrorKind::cancelled:
        return fail(result.error().message);
      case McpStdioErrorKind::timeout:
        // The limit is reported in whole seconds, rounded down: the default gives "600 seconds",
        // and a limit of 1500 ms would read "1 seconds".
        return fail(stdio_failure(*connection, "MCP stdio tool call timeout after " +
                                                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                                      limits.tool_call)
                                                                      .count()) +
                                                   " seconds"));
      default:
        return fail(stdio_failure(*connection, "MCP stdio tool call failed: " + result.error().message));
    }
  }
  // The answer is already held in result, so closing the child cannot lose it.
  connection->client->close(limits.close_grace);
  return std::move(*result);
}

}  // namespace halvet
