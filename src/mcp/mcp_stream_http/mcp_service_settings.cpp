#include "mcp/mcp_stream_http/mcp_service_settings.h"

#include "infra/environment.h"
#include "infra/text.h"

namespace halvet {

namespace {

std::string mcp_setting_or(std::string_view name, std::string_view fallback) {
  if (auto value = env_get(name)) {
    std::string_view trimmed = trim(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

std::string service_domain_setting(std::string_view name, std::string_view fallback) {
  std::string domain = ascii_lower(mcp_setting_or(name, fallback));
  while (!domain.empty() && domain.front() == '.') domain.erase(0, 1);
  while (!domain.empty() && domain.back() == '.') domain.pop_back();
  return domain;
}

}  // namespace

std::array<std::string, 2> mcp_service_domains() {
  return {service_domain_setting("HALVET_MCP_SERVICE_DOMAIN_CN", "halvet.cn"),
          service_domain_setting("HALVET_MCP_SERVICE_DOMAIN_GLOBAL", "halvet.com")};
}

std::optional<std::string> builtin_mcp_endpoint_path(std::string_view server_name) {
  if (server_name == "patent-search") return mcp_setting_or("HALVET_MCP_PATENT_SEARCH_PATH", "/mcp/patent-search");
  if (server_name == "web-search") return mcp_setting_or("HALVET_MCP_WEB_SEARCH_PATH", "/mcp/web-search");
  return std::nullopt;
}

}  // namespace halvet
