#include "mcp/mcp_servers/mcp_search_credential.h"

#include "infra/text.h"
#include "runtime/service_env.h"

namespace halvet {
namespace {

std::optional<std::string> non_blank_trimmed(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> current_search_credential() {
  if (auto key = non_blank_trimmed(current_lumetra_api_key())) return key;
  if (auto key = non_blank_trimmed(current_lumetra_access_key())) return key;
  // The region's own credential: empty in every built-in row unless a setting supplies one.
  return non_blank_trimmed(std::string(service_environment(selected_environment_index()).builtin_api_key));
}

Result<std::optional<std::string>> require_mcp_auth(const std::optional<std::string>& bearer_token,
                                                    bool has_credential_provider) {
  if (auto own = non_blank_trimmed(bearer_token)) return own;
  if (!has_credential_provider) return std::optional<std::string>{};
  if (auto credential = current_search_credential()) return credential;
  return fail(std::string(kMcpAuthRequiredText));
}

}  // namespace halvet
