#pragma once
// Probing an MCP server: connect, handshake, list its tools and turn each into a tool
// snapshot under its alias mcp_<server>__<tool>. A probe keeps no state and touches neither
// the state store nor its lock; callers store the outcome through the registry.
//
// Stdio servers are probed here over their pipes (every page of tools/list). Streamable
// HTTP servers are probed through mcp_http_probe_slot(), which the HTTP transport fills.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>  // ProbedTool holds a Json by value

#include "infra/hook_slot.h"
#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_server_records.h"
#include "mcp/mcp_servers/mcp_stdio_launch.h"
#include "mcp/mcp_stdio/mcp_stdio_client.h"

namespace halvet::shell {
class App;
}

namespace halvet {

inline constexpr std::size_t kMcpStartupProbeConcurrency = 4;
inline constexpr std::chrono::seconds kMcpBulkProbeTimeout{15};

// One tool as a probe reports it.
struct ProbedTool {
  std::string name;
  std::optional<std::string> description;
  Json input_schema;
};

// The probe of a streamable-HTTP server: the HTTP transport installs it. Until then it fails
// "MCP streamable HTTP transport unavailable".
using McpHttpProbe = std::function<Result<std::vector<ProbedTool>>(
    std::string_view server, const McpTransportConfig::StreamableHttp& transport, std::stop_token stop)>;
HookSlot<McpHttpProbe>& mcp_http_probe_slot();

// The transport-specific body: the stdio probe below, or the HTTP slot. A stop request ends
// it within a second with "E_REQUEST_CANCELLED: request cancelled" and no child left.
Result<std::vector<ProbedTool>> probe_mcp_server(std::string_view server, const McpTransportConfig& transport,
                                                 const shell::App* app, std::stop_token stop = {},
                                                 const McpStdioLimits& limits = {});

// probe_mcp_server, then "MCP_SERVER_HAS_NO_TOOLS: '<server>' did not expose any tools" for
// an empty list, else the snapshots.
Result<std::vector<McpToolSnapshot>> probe_server_tools(std::string_view server, const McpTransportConfig& transport,
                                                       const shell::App* app, std::stop_token stop = {},
                                                       const McpStdioLimits& limits = {});

// Launch, handshake, every page of tools/list, close. Errors: the launch's texts, "MCP stdio
// initialize failed: ...", "MCP stdio tools/list failed: ..." (with the stderr excerpt).
Result<std::vector<ProbedTool>> probe_stdio_server(std::string_view server, const McpTransportConfig::Stdio& transport,
                                                   const shell::App* app, std::stop_token stop = {},
                                                   const McpStdioLimits& limits = {});

std::vector<McpToolSnapshot> build_tool_snapshots(std::string_view server, const std::vector<ProbedTool>& tools);
// The alias of a tool, unique within `used` (a "__<n>" suffix from 2 on), added to `used`.
std::string make_tool_alias(std::string_view server, std::string_view tool, std::set<std::string>& used);
// ASCII letters lower-cased, digits, "-" and "_" kept, anything else "_"; each run of
// separators becomes its first member; none at either end; `fallback` when nothing is left.
std::string sanitize_alias_part(std::string_view text, std::string_view fallback);
// The trimmed description when not blank, else the tool's name.
std::string snapshot_description(std::string_view name, const std::optional<std::string>& description);
// The trimmed description, else the title, else the name; the schema object as listed.
std::vector<ProbedTool> probed_tools_from_client(const std::vector<McpListedTool>& tools);

// Probes every server, at most `concurrency` at a time, each under `per_probe` counted from
// its own start ("MCP_PROBE_TIMEOUT: '<server>'"; the probe is stopped and its child ended).
// An empty tool list is an empty snapshot list here. `on_result` sees each result as it
// completes; the return value holds them in completion order.
std::vector<ServerProbeResult> refresh_all_server_probes(
    const std::vector<std::pair<std::string, McpTransportConfig>>& servers, const shell::App* app,
    std::size_t concurrency = kMcpStartupProbeConcurrency,
    std::chrono::milliseconds per_probe = kMcpBulkProbeTimeout,
    const std::function<void(const ServerProbeResult&)>& on_result = {}, std::stop_token stop = {});

}  // namespace halvet
