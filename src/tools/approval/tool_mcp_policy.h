#pragma once
// The question and proposal of an MCP server install, and the display copies that keep
// its secrets out of what the user, the reviewer and the progress events see: header and
// variable names without values, whether a bearer token is set but never the token, and
// the server URL without query, fragment and user information.
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "mcp/mcp_servers/mcp_install.h"

namespace halvet {

// What a redacted secret is shown and saved as.
inline constexpr std::string_view kRedactedText = "[redacted]";

// (question, proposal). Never fails.
std::pair<std::string, Json> mcp_server_install_proposal(const McpInstallRequest& request);

// An absolute URL without its query, fragment, user name and password (scheme and host
// lower-cased, an empty path written "/"); any text that is not an absolute URL unchanged.
std::string url_without_query(std::string_view text);

// The display copy of an `mcp` tool call's arguments: for action "install" (trimmed,
// case-sensitive) the url shortened, the bearer token and the header and variable values
// replaced by "[redacted]"; any other arguments copied unchanged.
Json redact_mcp_install_arguments(const Json& arguments);

// Every value of an object becomes "[redacted]"; any other value is left as it is.
void redact_object_values(Json& value);

}  // namespace halvet
