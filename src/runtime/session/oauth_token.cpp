#include "runtime/session/oauth_token.h"

#include <utility>
#include <vector>

#include "infra/crypto.h"
#include "infra/curl_url.h"
#include "infra/text.h"

namespace halvet {

std::string oauth_server_url(std::string_view auth_server_domain, std::string_view endpoint) {
  return concat(without_trailing_slashes(auth_server_domain), "/mcp-auth/oauth2/", endpoint);
}

Result<http::Request> build_oauth_token_form(const http::Options& options, AuthEnv env, const OAuthTokenGrant& grant) {
  const ServiceEnvironment& row = service_environment(env);
  http::Request request;
  request.method = "POST";
  request.url = oauth_server_url(row.auth_server_domain, "token");
  request.options = options;
  CurlUrlPtr parsed = parse_curl_url(request.url);
  const auto scheme = parsed ? curl_url_part(parsed.get(), CURLUPART_SCHEME) : std::nullopt;
  if (!parsed || !scheme || (ascii_lower(*scheme) != "https" && ascii_lower(*scheme) != "http")) {
    return fail("Failed to build OAuth token request: the sign-in server address is not an http(s) URL");
  }
  auto secret = auth_client_secret(env);
  if (!secret) return fail("Failed to build OAuth token request: " + secret.error());

  std::vector<std::pair<std::string, std::string>> form;
  form.emplace_back("client_id", std::string(row.auth_client_id));
  if (const auto* code = std::get_if<OAuthCodeGrant>(&grant)) {
    form.emplace_back("grant_type", "authorization_code");
    form.emplace_back("code", code->code);
    form.emplace_back("redirect_uri", code->redirect_uri);
    if (code->code_verifier) form.emplace_back("code_verifier", *code->code_verifier);
  } else {
    form.emplace_back("grant_type", "refresh_token");
    form.emplace_back("refresh_token", std::get<OAuthRefreshGrant>(grant).refresh_token);
  }
  request.headers = {
      {"Authorization", "Basic " + base64_encode(concat(row.auth_client_id, ":", *secret))},
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"Accept", "application/json"},
  };
  request.body = form_url_encode_pairs(form);
  // The Authorization header is the client's credential: never carried to another origin.
  request.options.refuse_cross_origin_redirects = true;
  return request;
}

Result<OAuthTokenResponse> send_oauth_token_request(const http::Request& request, std::string_view label,
                                                    std::stop_token stop) {
  // The body of a refused request is never read; an answer is a few hundred bytes, so a
  // body past 1 MiB is no token answer.
  constexpr std::size_t kMaxTokenAnswer = 1u << 20;
  int status = 0;
  std::string body;
  bool too_large = false;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    return status >= 200 && status <= 299;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxTokenAnswer) {
      too_large = true;
      return false;
    }
    body.append(chunk);
    return true;
  };
  auto head = http::fetch_stream(request, handler, std::move(stop));
  if (status != 0 && (status < 200 || status > 299)) return fail(concat("OAuth ", label, " failed with HTTP ", status));
  if (too_large) return fail(concat("OAuth ", label, " response parse failed: the answer exceeds 1 MiB"));
  if (!head) return fail(concat("OAuth ", label, " request failed: ", head.error()));
  auto parsed = parse_oauth_token_response(body);
  if (!parsed) return fail(concat("OAuth ", label, " response parse failed: ", parsed.error()));
  const bool has_key = parsed->access_key && !trim(*parsed->access_key).empty();
  if (!has_key && trim(parsed->access_token).empty()) {
    return fail(concat("OAuth ", label, " response missing access_key/access_token"));
  }
  return parsed;
}

Result<OAuthTokenResponse> exchange_oauth_code_for_tokens(std::string_view code, std::string_view redirect_uri,
                                                          const http::Options& options,
                                                          std::optional<std::string> code_verifier,
                                                          std::stop_token stop) {
  const std::string_view trimmed_code = trim(code);
  if (trimmed_code.empty()) return fail("OAuth code is empty");
  const std::string_view trimmed_uri = trim(redirect_uri);
  if (trimmed_uri.empty()) return fail("OAuth redirect URI is empty");
  auto request = build_oauth_token_form(
      options, selected_environment_index(),
      OAuthCodeGrant{std::string(trimmed_code), std::string(trimmed_uri), std::move(code_verifier)});
  if (!request) return fail(std::move(request.error()));
  return send_oauth_token_request(*request, "code exchange", std::move(stop));
}

Result<OAuthTokenResponse> refresh_oauth_tokens(std::string_view refresh_token, const http::Options& options,
                                                std::stop_token stop) {
  const std::string_view trimmed = trim(refresh_token);
  if (trimmed.empty()) return fail("OAuth refresh token is empty");
  auto request = build_oauth_token_form(options, selected_environment_index(), OAuthRefreshGrant{std::string(trimmed)});
  if (!request) return fail(std::move(request.error()));
  return send_oauth_token_request(*request, "refresh", std::move(stop));
}

}  // namespace halvet
