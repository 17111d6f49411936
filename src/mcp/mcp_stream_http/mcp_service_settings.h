#pragma once
// Deployment settings of the maker's MCP service: the two service domains whose hosts (and
// every subdomain) answer as the trusted gateway, and the fixed endpoint paths of the
// built-in servers under the region's connect domain. Each is read from its environment
// setting at every call (trimmed; blank or unset gives the placeholder default), so tests
// and deployments point them elsewhere without a rebuild.
#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// HALVET_MCP_SERVICE_DOMAIN_CN (default "halvet.cn") and HALVET_MCP_SERVICE_DOMAIN_GLOBAL
// (default "halvet.com"), ASCII lower-cased, leading and trailing dots removed.
std::array<std::string, 2> mcp_service_domains();

// The endpoint path of a built-in server ("patent-search": HALVET_MCP_PATENT_SEARCH_PATH,
// default "/mcp/patent-search"; "web-search": HALVET_MCP_WEB_SEARCH_PATH, default
// "/mcp/web-search"); none for another name.
std::optional<std::string> builtin_mcp_endpoint_path(std::string_view server_name);

}  // namespace halvet
