#include "mcp/mcp_servers/mcp_server_name.h"

#include <utility>

#include "mcp/mcp_servers/mcp_install.h"

namespace halvet {

Result<std::string> fetch_mcp_server_name(const std::string& url, const std::map<std::string, std::string>& headers,
                                          std::optional<std::string> bearer_token, std::stop_token stop,
                                          std::uint64_t timeout_secs) {
  auto reported = fetch_streamable_http_server_name(url, headers, std::move(bearer_token), std::move(stop), timeout_secs);
  if (!reported) return fail(std::move(reported.error()));
  if (!*reported) return fail("MCP server reported no name");
  if (auto slug = slugify_server_name(**reported)) return std::move(*slug);
  return fail("MCP server name '" + **reported + "' gives no valid server name");
}

}  // namespace halvet
