#pragma once
// The name a streamable-HTTP MCP server gives itself, made into a server name: asked for
// with one initialize request (nothing else is sent) and passed through slugify_server_name.
// Installs use it to store a server under its own name when it reports a usable one.
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "infra/result.h"
#include "mcp/mcp_stream_http/mcp_http_operations.h"

namespace halvet {

// The slug of the server's serverInfo name, or why there is none: the request's own error
// text (a stop gives "E_REQUEST_CANCELLED"), "MCP server reported no name", or "MCP server
// name '<name>' gives no valid server name".
Result<std::string> fetch_mcp_server_name(const std::string& url, const std::map<std::string, std::string>& headers,
                                          std::optional<std::string> bearer_token, std::stop_token stop = {},
                                          std::uint64_t timeout_secs = kMcpHttpNameLookupTimeoutSecs);

}  // namespace halvet
