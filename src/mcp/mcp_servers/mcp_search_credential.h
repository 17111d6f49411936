#pragma once
// Which bearer token a streamable-HTTP MCP server is sent: its own token, else, for a
// server that names a credential provider, the user's search-service credential.
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kMcpAuthRequiredText =
    "MCP_AUTH_REQUIRED: MCP requires a Lumetra API key or signed-in access_key";

// The search-service API key, else the signed-in access key, else the selected region's
// built-in credential; each trimmed and only when not blank. Never fails.
std::optional<std::string> current_search_credential();

// The trimmed bearer_token when it is not blank; else, with a credential provider, the
// search credential or the auth-required text as the error; else no token. Called before
// any connection is opened.
Result<std::optional<std::string>> require_mcp_auth(const std::optional<std::string>& bearer_token,
                                                    bool has_credential_provider);

}  // namespace halvet
