#pragma once
// Request plumbing shared by every model call: the headers of a role's route and provider,
// the cancellable POST that collects a whole answer, the one-shot JSON POST of the
// non-streaming calls built on it, and the test that tells whether a failed call is worth
// repeating.
//
// Headers by route and provider, in the order they are added (the key is sent untrimmed):
//   gateway, openai or gemini   x-lumetra-api-key
//   gateway, anthropic          x-lumetra-api-key, anthropic-version
//   custom,  openai             authorization ("Bearer " + key), x-api-key
//   custom,  anthropic          x-api-key, anthropic-version
//   custom,  gemini             x-goog-api-key, x-api-key
// then always content-type "application/json" and x-ai-feature "halvet-desktop", then
// x-result-id (trimmed) when a result id is given and not blank.
//
// The gateway never sees authorization, x-api-key or x-goog-api-key, and redirects are
// never followed for these calls: a redirect would carry the key headers to another host.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"

namespace halvet {

inline constexpr std::string_view kAnthropicVersion = "2025-01-01";
inline constexpr std::string_view kAiFeatureName = "halvet-desktop";

// Status of an LlmHttpError when no response head arrived.
inline constexpr std::string_view kLlmNetworkError = "network_error";
// The status of an LlmHttpError is kRequestCancelled (http_client.h) when the caller's
// stop token ended the call.
// Start of the body of an LlmHttpError for a success status whose body is not JSON.
inline constexpr std::string_view kLlmJsonParsePrefix = "Failed to parse response JSON: ";

// Failure of one post_llm_json call. Callers build their messages from both texts and the
// retry test reads them, so the forms are fixed:
//   status "network_error"       body: the HTTP client's description of the failure
//   status "E_REQUEST_CANCELLED" body: empty
//   status "<code> <reason>"     body: the response text (empty when it could not be read),
//                                or "Failed to parse response JSON: <parser message>" for
//                                a success status whose body is not JSON.
struct LlmHttpError {
  std::string status;
  std::string body;
  bool operator==(const LlmHttpError&) const = default;
};

// Standard reason phrase of an HTTP status code, "<unknown status code>" when it has none.
std::string_view http_reason_phrase(int code);

// "<code> <reason phrase>", e.g. "429 Too Many Requests".
std::string http_status_text(int code);

// Adds the headers of the route and provider (table above) to the request, after any it
// already holds, and returns it. Validates nothing: a value that cannot travel in a header
// makes the send fail.
http::Request build_llm_headers(http::Request request, std::string_view api_key, bool custom_endpoint,
                                LlmProvider provider, std::optional<std::string_view> result_id = std::nullopt);

// Sends `request` as a POST that never follows redirects, whatever its options say, and
// collects the whole answer on the calling thread, racing `stop`. Returns the final
// response whatever its status; a body that breaks off after the response head counts as
// empty. Errors: "E_REQUEST_CANCELLED" when the send failed after a stop request (or with
// the client's cancellation text); else, without a response head, the client's error
// text, or "no response received" when the transfer ended without one.
Result<http::Response> post_and_collect(http::Request request, std::stop_token stop);

// Posts `body` as compact JSON (members in byte order; invalid UTF-8 written as U+FFFD) to
// `url` with build_llm_headers, and waits for the whole answer on the calling thread.
// `client` holds the caller's limits (connect, total and idle time, size, proxies through
// the environment); redirects are never followed, whatever it says. One attempt, no
// logging, never throws. Returns the parsed body, whatever its JSON type, for a 2xx answer;
// else an LlmHttpError. A key or result id holding CR, LF or NUL fails as "network_error"
// before anything is sent. A stop request ends the call within a second as
// "E_REQUEST_CANCELLED" with an empty body.
std::expected<nlohmann::json, LlmHttpError> post_llm_json(const http::Options& client, std::string_view url,
                                                          std::string_view api_key, bool custom_endpoint,
                                                          LlmProvider provider, const nlohmann::json& body,
                                                          std::optional<std::string_view> result_id = std::nullopt,
                                                          std::stop_token stop = {});

// The same with the key, route and provider of a role's configuration.
std::expected<nlohmann::json, LlmHttpError> post_llm_json(const http::Options& client, std::string_view url,
                                                          const LlmRoleConfig& role, const nlohmann::json& body,
                                                          std::optional<std::string_view> result_id = std::nullopt,
                                                          std::stop_token stop = {});

// The provider's own explanation in an error reply: `error.message` of the OpenAI,
// Anthropic and Gemini shapes (also inside a one-element array, as Gemini sends it), a
// top-level "message" or "detail" text, or "error" given as a text; a plain-text body as
// it is. Nothing for an empty body, an HTML page or JSON without such a text. Cut to 500
// characters.
std::optional<std::string> provider_error_message(std::string_view body);

// "<label> API error <status>: <the provider's explanation>", or without ": ..." when the
// reply holds none. The whole reply goes to the log only (WARN, cut to 2000 characters).
// A "network_error" status keeps the client's description as its explanation.
std::string llm_api_error_text(std::string_view label, std::string_view status, std::string_view body);
inline std::string llm_api_error_text(std::string_view label, const LlmHttpError& error) {
  return llm_api_error_text(label, error.status, error.body);
}

// True when repeating the request may succeed: the status is "network_error" (ASCII case
// ignored); or the first white-space separated word of the status is a decimal number up
// to 65535 (one leading "+" allowed) equal to 408, 429 or within 500..599; or the message,
// ASCII lower-cased, holds "temporarily unavailable", "timed out", "timeout",
// "connection reset" or "connection refused".
bool is_retryable_llm_error(std::string_view status, std::string_view message);
inline bool is_retryable_llm_error(const LlmHttpError& error) {
  return is_retryable_llm_error(error.status, error.body);
}

}  // namespace halvet
