#pragma once
// The MCP server registry for the rest of the program: the summary row of each server, the
// lists the sidebar, the mcp tool, the tool catalogue, the schema index and every chat turn
// need, and the changes (install, disable, storing a probe's outcome, removal).
//
// Reads are tolerant: a missing path, a broken file or a poisoned lock shows as an empty
// registry. Changes take the state lock for load, change and save only, and fail with the
// state store's texts at those steps ("MCP_STATE_PATH_UNAVAILABLE" without a path). A probe
// runs without the lock before its outcome is stored; storing compares the transport the
// probe used with the stored one, so an outcome for a server changed meanwhile is refused
// (single server) or dropped (several). Server names are looked up exactly as given.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>  // the records hold a shared Json

#include "infra/json.h"
#include "infra/result.h"
#include "infra/shared_value.h"
#include "mcp/mcp_servers/mcp_server_records.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {

using McpStatePath = std::optional<std::filesystem::path>;

// One tool of a server in the lists.
struct McpToolSummary {
  std::string alias_name;
  std::string original_name;
  std::string description;
  std::string server_name;
  bool server_enabled = false;
  McpToolRole role = McpToolRole::Unknown;  // classified again; the stored role is not used
  bool operator==(const McpToolSummary&) const = default;
};

// The summary row of one server.
struct McpServerSummary {
  std::string name;
  std::string source;     // mcp_server_source_label of the entry's source
  std::string status;     // "active", "partial" or "disabled"
  std::string transport;  // "streamable_http" or "stdio"
  std::vector<McpToolSummary> tools;  // one per snapshot, stored order
  std::optional<std::string> launcher;  // stdio only: "npx" or "command"
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_error;
  std::size_t tool_count = 0;
  bool enabled = false;
  bool can_delete = false;  // not pinned and a user-like source label
  bool pinned = false;      // a built-in server
  bool operator==(const McpServerSummary&) const = default;
};

// One tool of an enabled server as offered to the model.
struct McpCatalogTool {
  std::string alias_name;  // mcp_<server>__<tool>
  std::string description;
  SharedValue<Json> input_schema;  // the stored schema after rewrite_image_schema_inputs
  bool operator==(const McpCatalogTool&) const = default;
};

// The normalised source, shown as "official" for "bundled", "builtin", "official" and
// "built_in".
std::string mcp_server_source_label(std::string_view source);

// The summary row: status "disabled" when not enabled, "active" with at least one tool and
// no non-blank last_error, else "partial".
McpServerSummary mcp_server_summary(McpServerEntry entry);

// Every server's summary, sorted by name (bytes; stable).
std::vector<McpServerSummary> list_mcp_server_summaries(const McpStatePath& path);

// Every tool of every server, enabled or not, sorted by alias (bytes; stable).
std::vector<McpToolSummary> list_all_mcp_tools(const McpStatePath& path);

// Every tool snapshot of every enabled server, its schema's base64 image input turned into
// an image reference, sorted by alias (bytes compared; stable). The stored snapshots are
// not changed. The list of the last store read is kept, so an unchanged registry hands out
// copies whose schemas share the kept instances.
std::vector<McpCatalogTool> collect_enabled_tool_snapshots(const McpStatePath& path);

// The turn's table over the enabled servers: each server's role grouping computed once from
// all its snapshots, each snapshot's tool under its alias (a repeated alias: the later one).
McpTurnToolTable collect_turn_mcp_tools(const McpStatePath& path);

// Records a probe's outcome on an entry the caller holds under the lock: last_checked_at and
// updated_at now; snapshots stored and last_error cleared, or snapshots emptied and
// last_error set to the error text as given.
void apply_probe_result(McpServerEntry& entry, const McpProbeOutcome& outcome);
// The same, keeping the previous snapshots on an error unless `clear_tools_on_error`.
void store_probe_outcome(McpServerEntry& entry, const McpProbeOutcome& outcome, bool clear_tools_on_error);

// Inserts the entry as built by the caller and returns `summary`.
// "MCP_SERVER_ALREADY_EXISTS: '<name>'" when the name is taken (nothing written).
Result<McpServerSummary> install_mcp_server(const McpStatePath& path, const std::string& name, McpServerEntry entry,
                                            McpServerSummary summary);

// enabled false and updated_at now; tools and probe fields stay.
// "MCP_SERVER_NOT_FOUND: '<name>'".
Result<McpServerSummary> disable_mcp_server(const McpStatePath& path, const std::string& name);

// Stores a single refresh's outcome. "MCP_SERVER_NOT_FOUND: '<name>'", or
// "MCP_SERVER_CHANGED_DURING_REFRESH: '<name>'" when the stored transport is no longer the
// probed one (the outcome is discarded).
Result<McpServerSummary> store_refresh_result(const McpStatePath& path, const std::string& name,
                                              const McpTransportConfig& probed, const McpProbeOutcome& outcome);

// The same for enabling ("MCP_SERVER_CHANGED_DURING_ENABLE: '<name>'"): enabled true, then
// the outcome, so a failed probe still enables the server (status "partial").
Result<McpServerSummary> store_enable_result(const McpStatePath& path, const std::string& name,
                                             const McpTransportConfig& probed, const McpProbeOutcome& outcome);

// Applies each result in order; a result for a vanished server is dropped silently, one
// whose transport changed with the INFO line "[mcp-state] Skipping stale refresh result for
// '<name>' because transport changed". Saves always; returns every server's summary sorted
// by name.
Result<std::vector<McpServerSummary>> apply_refresh_results(const McpStatePath& path,
                                                            const std::vector<ServerProbeResult>& results);

// Removes the server stored under `name` (exactly). "MCP_SERVER_NOT_FOUND: '<name>'". The
// store step of deleting a server: the caller normalises and checks the name first and
// asks for the schema index refresh after it.
Status remove_mcp_server(const McpStatePath& path, const std::string& name);

// Deletes a server whatever its source: the name trimmed and ASCII lower-cased, the state
// path resolved ("Failed to initialize MCP server manager: <error>"), the name checked
// (validate_server_name's text), removed (remove_mcp_server's texts, quoting the normalised
// name), then the schema index refresh requested without waiting for it.
Status delete_mcp_server(std::string_view name);

// The MCP tool schema index's refresh, started in the background without waiting. The
// schema index installs it at start-up; until then a request does nothing.
void set_mcp_schema_index_refresh_hook(std::function<void()> hook);
void request_mcp_schema_index_refresh();

}  // namespace halvet
