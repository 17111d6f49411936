#pragma once
// The three operations that reach an MCP server over streamable HTTP, each with a client
// and session of its own that end with it: the probe (handshake, first tools/list page),
// one tool call (handshake, tools/call) and the server-name lookup (initialize only).
//
// The caller resolves the bearer token first (the transport's own token, else the search
// credential for a server that names a credential provider); nothing here reads the
// registry. Every wait watches `stop` ("E_REQUEST_CANCELLED").
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_server_records.h"
#include "mcp/mcp_protocol.h"

namespace halvet {


// Request timeouts of the callers, in seconds.
inline constexpr std::uint64_t kMcpHttpProbeTimeoutSecs = 20;
inline constexpr std::uint64_t kMcpHttpCallTimeoutSecs = 600;
inline constexpr std::uint64_t kMcpHttpNameLookupTimeoutSecs = 10;

// One tool of a tools/list page as the server listed it.
struct McpHttpProbedTool {
  std::string name;
  std::optional<std::string> description;  // a string "description", unchanged
  Json input_schema;  // "inputSchema" (null kept), else "input_schema", else an empty object schema
  bool operator==(const McpHttpProbedTool&) const = default;
};

// The tools of a tools/list result: elements without a string "name" are skipped; no
// "tools" array gives none.
std::vector<McpHttpProbedTool> mcp_http_tools_from_list_result(const Json& result);

// Handshake (initialize, notifications/initialized), then one tools/list request with the
// id "mcp-tools-list"; only the first page is read. Timeout 20 s per head and per pause.
// Errors are the transport's texts unchanged.
Result<std::vector<McpHttpProbedTool>> probe_streamable_http_server(const McpTransportConfig::StreamableHttp& transport,
                                                                    std::optional<std::string> bearer_token,
                                                                    std::stop_token stop = {});

// Handshake, then tools/call {"arguments", "name"} with `request_id`; returns the whole
// result. Timeout 600 s per head and per pause.
Result<Json> call_streamable_http_tool(const McpTransportConfig::StreamableHttp& transport,
                                       std::optional<std::string> bearer_token, std::string_view tool_name,
                                       const Json& arguments, std::string_view request_id, std::stop_token stop = {});

// initialize only (timeout `timeout_secs`, at least 5); the "name" of the result's
// "serverInfo" when it is a string, else none.
Result<std::optional<std::string>> fetch_streamable_http_server_name(
    const std::string& url, const std::map<std::string, std::string>& headers, std::optional<std::string> bearer_token,
    std::stop_token stop = {}, std::uint64_t timeout_secs = kMcpHttpNameLookupTimeoutSecs);

}  // namespace halvet
