/*
 * Checks which token require_mcp_auth yields from a server's own bearer and the stored search
 * credentials. A non-blank own token wins, trimmed; a provider server otherwise falls back to the
 * API key, then to the access key, and fails when nothing is left. The credential slots outlive a
 * single case, so they are cleared before each one is set up.
 */
#include "mcp/mcp_servers/mcp_search_credential.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/service_env.h"

namespace halvet {
namespace {

// Leaves both credential slots empty again, whatever a case stored.
struct ClearedSearchCredentials {
  ClearedSearchCredentials() { clear(); }
  ~ClearedSearchCredentials() { clear(); }
  static void clear() {
    store_lumetra_api_key(std::nullopt);
    store_lumetra_access_key(std::nullopt);
  }
};

TEST(McpSearchCredential, OwnTokenFirstThenTheSearchCredentialForProviderServers) {
  ClearedSearchCredentials cleared;
  struct Case {
    const char* label;
    std::optional<std::string> api_key, access_key, bearer;
    bool provider;
    std::optional<std::string> token;  // nothing here and provider: the auth-required error
    bool fails;
  };
  const std::vector<Case> cases = {
      {"blank token, provider, api key", "key-1", std::nullopt, "   ", true, "key-1", false},
      {"blank token, provider, nothing", std::nullopt, std::nullopt, "   ", true, std::nullopt, true},
      {"own token wins", "key-1", "access-1", " own-tok ", true, "own-tok", false},
      {"no token, no provider", "key-1", std::nullopt, std::nullopt, false, std::nullopt, false},
      {"blank api key falls to the access key", "   ", " access-2 ", std::nullopt, true, "access-2", false},
      {"own token without provider", std::nullopt, std::nullopt, "t", false, "t", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ClearedSearchCredentials::clear();
    if (c.api_key) store_lumetra_api_key(*c.api_key);
    if (c.access_key) store_lumetra_access_key(*c.access_key);
    auto token = require_mcp_auth(c.bearer, c.provider);
    if (c.fails) {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error(), "MCP_AUTH_REQUIRED: MCP requires a Lumetra API key or signed-in access_key");
    } else {
      // A missing token without a provider is a success that holds an empty optional, so the
      // result is tested first and its content is then compared as an optional.
      ASSERT_TRUE(token) << token.error();
      EXPECT_EQ(*token, c.token);
    }
  }
  ClearedSearchCredentials::clear();
  EXPECT_FALSE(current_search_credential().has_value());
  // With no API key stored, the access key is the current credential, without its surrounding
  // blanks.
  store_lumetra_access_key("  signed-in ");
  EXPECT_EQ(current_search_credential(), "signed-in");
}

}  // namespace
}  // namespace halvet
