#pragma once
// The sign-in server's token endpoint: an authorization code or a refresh token for tokens.
// Requests go to the region selected at the moment of the call, "<auth_server_domain>
// /mcp-auth/oauth2/token", with HTTP Basic authentication (the region's client id and
// secret) and a form body. The secret and the tokens never reach a log line or an error.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "infra/http_client.h"
#include "infra/result.h"
#include "runtime/service_env.h"

namespace halvet {

inline constexpr std::string_view kOAuthRedirectUri = "http://127.0.0.1:28653/auth/callback";

struct OAuthCodeGrant {
  std::string code;
  std::string redirect_uri;
  // The PKCE verifier of a loopback sign-in; none for a code the page brings.
  std::optional<std::string> code_verifier;
};
struct OAuthRefreshGrant {
  std::string refresh_token;
};
using OAuthTokenGrant = std::variant<OAuthCodeGrant, OAuthRefreshGrant>;

// "<domain without trailing slashes>/mcp-auth/oauth2/<endpoint>".
std::string oauth_server_url(std::string_view auth_server_domain, std::string_view endpoint);

// The POST of one grant for `env`'s row with `options` as the client's settings.
// Form pairs: client_id, grant_type, then code, redirect_uri (and code_verifier) or
// refresh_token. Fails "Failed to build OAuth token request: <reason>".
Result<http::Request> build_oauth_token_form(const http::Options& options, AuthEnv env, const OAuthTokenGrant& grant);

// Sends once and reads the answer. `label` is "code exchange" or "refresh".
Result<OAuthTokenResponse> send_oauth_token_request(const http::Request& request, std::string_view label,
                                                    std::stop_token stop = {});

// Trims code and redirect URI ("OAuth code is empty", "OAuth redirect URI is empty").
Result<OAuthTokenResponse> exchange_oauth_code_for_tokens(std::string_view code, std::string_view redirect_uri,
                                                          const http::Options& options,
                                                          std::optional<std::string> code_verifier = std::nullopt,
                                                          std::stop_token stop = {});

// Trims the token ("OAuth refresh token is empty").
Result<OAuthTokenResponse> refresh_oauth_tokens(std::string_view refresh_token, const http::Options& options,
                                                std::stop_token stop = {});

}  // namespace halvet
