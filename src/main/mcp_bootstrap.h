#pragma once
// The deferred MCP bootstrap: a detached start-up task that installs or refreshes the
// built-in MCP servers, probes the user's enabled servers (at most 4 at once), stores the
// outcomes and broadcasts a fresh control-plane snapshot ("control-plane-updated").
// Every failure is logged and the task goes on to the broadcast; nothing is reported to
// the caller and nothing blocks the event loop.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/result.h"
#include "main/mcp_seed.h"
#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet::shell {
class App;
}

namespace halvet::startup {

inline constexpr std::size_t kMcpStartupProbeLimit = 4;
inline constexpr std::string_view kControlPlaneUpdatedEvent = "control-plane-updated";

// Configured servers keyed by name, as the MCP state store holds them.
using McpServerTable = std::map<std::string, McpServerEntry>;

// The neighbours the task calls. default_mcp_bootstrap_seams wires the real ones where
// they exist; the rest fail with "... unavailable", which the task logs and survives.
struct McpBootstrapSeams {
  std::function<Result<std::filesystem::path>()> mcp_state_path;
  // Installs or refreshes the built-in servers of the selected environment and probes those
  // not yet checked.
  std::function<Status(const std::filesystem::path& state_path)> bootstrap_mcp_servers;
  // Reads the configured servers under the MCP state lock.
  std::function<Result<McpServerTable>(const std::filesystem::path& state_path)> read_mcp_server_table;
  // Connects to one server and lists its tools; never fails as a call. The result names
  // the server and carries the transport that was probed.
  std::function<ServerProbeResult(const McpServerEntry& server, std::stop_token stop)> probe_mcp_server;
  std::function<Status(const std::filesystem::path& state_path, const std::vector<ServerProbeResult>& results)>
      apply_startup_probe_results;
  // Starts the schema index refresh as its own detached task and returns at once.
  std::function<void()> spawn_mcp_schema_index_refresh;
  // Builds the control-plane snapshot (keys in their declared order); the start-up
  // broadcast passes no session.
  std::function<Result<nlohmann::ordered_json>(const std::optional<std::string>& session_id)>
      build_control_plane_snapshot;
  // Emits an application event to every window, the payload's keys in their order.
  std::function<Status(std::string_view event, const nlohmann::ordered_json& payload)> emit;
  StartupLog log;
};

// Real mcp_state_path, the registry's built-in bootstrap (its servers probed together with
// probe_server_tools), table read, the bulk probe of one user server (15 s; an empty tool
// list is an empty snapshot list), the result store, the schema index refresh and the
// shell's event emission, and the control plane's snapshot without a session or hub fetch.
McpBootstrapSeams default_mcp_bootstrap_seams(const shell::App& app);

// Start-up's hooks of the MCP server manager: registry changes start the schema index
// refresh, and a changed search credential marks or re-probes the credential-provider
// servers (handle_lumetra_credential_change with the program's probe).
void install_mcp_manager_hooks();

// True for sources that name the built-in servers: "builtin" or "built_in" after trimming
// and ASCII lower-casing (an empty source is a user server); normalize_server_source's rule.
bool is_builtin_mcp_source(std::string_view source);

// The task body: runs every step on the calling thread. A stop request ends it between
// steps and keeps further probes from starting.
void run_deferred_mcp_bootstrap(const McpBootstrapSeams& seams, std::stop_token stop = {});
// The same with the default seams: the body the set-up hook starts as a detached task.
void deferred_mcp_bootstrap(const shell::App& app, std::stop_token stop = {});

// Starts the body as a detached task on the worker pool and returns at once.
void spawn_deferred_mcp_bootstrap(McpBootstrapSeams seams);

}  // namespace halvet::startup
