/*
 * Posts JSON to a model endpoint and turns the outcome into parsed JSON or a pair of error texts.
 * post_llm_json checks the header values, fills a request through build_llm_headers, sends it with
 * post_and_collect and lets json_answer sort the result. The status and body of a failure then go
 * two ways: llm_api_error_text words them as a message, and is_retryable_llm_error decides whether
 * another attempt is worth it. Both work on the texts themselves, so changing a form here can
 * change their answers.
 */
#include "infra/llm/llm_http/llm_http.h"

#include <cerrno>
#include <exception>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Appends without looking for the name, so a header the request already holds stays beside the new
// one.
void add(http::Request& request, std::string_view name, std::string value) {
  request.headers.push_back(http::Header{std::string(name), std::move(value)});
}

// The explicit length 3 matters: a view built from the bare literal would end at the NUL and miss
// that character.
bool breaks_header(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The view points into the caller's text, which must outlive it. A missing id and a blank one both
// come back as nothing.
std::optional<std::string_view> usable_result_id(std::optional<std::string_view> result_id) {
  if (!result_id) return std::nullopt;
  std::string_view trimmed = trim(*result_id);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

constexpr std::size_t kProviderMessageChars = 500;
constexpr std::size_t kLoggedErrorBodyChars = 2000;

// A non-blank text member, trimmed.
std::optional<std::string> text_member(const Json* value, std::string_view key) {
  const Json* member = json_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  std::string_view text = trim(member->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The most specific text wins: error.message, then "error" as a text, then "message", then
// "detail". An array is unwrapped one level per call and must hold exactly one element, so a list
// of several errors gives nothing.
std::optional<std::string> message_of_error_object(const Json& value) {
  if (value.is_array()) return value.size() == 1 ? message_of_error_object(value[0]) : std::nullopt;
  if (!value.is_object()) return std::nullopt;
  const Json* error = json_member(&value, "error");
  if (error != nullptr && error->is_object()) {
    if (auto message = text_member(error, "message")) return message;
  }
  // Gives nothing when "error" is an object, so an error object without a usable message falls
  // through to the top-level members.
  if (auto text = text_member(&value, "error")) return text;
  if (auto message = text_member(&value, "message")) return message;
  return text_member(&value, "detail");
}

// Searches the first 200 characters alone, so a plain-text error that quotes a tag further on
// still counts as text.
bool looks_like_html(std::string_view text) {
  const std::string head = ascii_lower(first_chars(text, 200));
  return head.starts_with("<!doctype") || head.starts_with("<html") || head.find("<body") != std::string::npos ||
         head.find("<head") != std::string::npos;
}

LlmHttpError network_error(std::string text) { return LlmHttpError{std::string(kLlmNetworkError), std::move(text)}; }

// A collected answer as post_llm_json gives it: the parsed body of a 2xx answer, else the
// error whose texts the callers read.
std::expected<nlohmann::json, LlmHttpError> json_answer(Result<http::Response> response) {
  if (!response) {
    if (is_request_cancelled(response.error())) return std::unexpected(LlmHttpError{std::string(kRequestCancelled), {}});
    return std::unexpected(network_error(std::move(response.error())));
  }
  // A body that broke off after the head is empty: it counts as unreadable.
  const std::string text = http::decode_body_text(response->body, response->header("content-type"));
  // A 3xx answer lands here too, since post_and_collect does not follow redirects.
  if (response->status < 200 || response->status > 299)
    return std::unexpected(LlmHttpError{http_status_text(response->status), text});
  auto value = parse_json_lenient(text);
  // The status stays the success one, such as "200 OK", so the prefix in the body is what marks
  // this as a parse failure.
  if (!value)
    return std::unexpected(
        LlmHttpError{http_status_text(response->status), std::string(kLlmJsonParsePrefix) + value.error()});
  return std::move(*value);
}


// The first white-space separated word as a 16-bit decimal with an optional "+".
std::optional<unsigned> leading_status_code(std::string_view status) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  while (i < status.size() && is_space(status[i])) ++i;
  std::size_t end = i;
  while (end < status.size() && !is_space(status[end])) ++end;
  std::string_view word = status.substr(i, end - i);
  if (word.starts_with('+')) word.remove_prefix(1);
  // Reached for a blank status and also for a lone "+".
  if (word.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the value at 655359 or less before the return, so a long run
    // of digits cannot overflow it.
    if (value > 65535) return std::nullopt;
  }
  return value;
}

}  // namespace

Result<http::Response> post_and_collect(http::Request request, std::stop_token stop) {
  request.method = "POST";
  request.options.follow_redirects = false;  // a redirect would carry the key headers to another host
  // Stays empty until a response head arrives, which is how the code below tells a failed
  // connection from a body that broke off.
  std::optional<http::ResponseHead> head;
  std::string body;
  http::StreamHandler handler;
  handler.on_head = [&head](const http::ResponseHead& received) {
    head = received;
    return true;
  };
  handler.on_chunk = [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  };
  auto sent = http::fetch_stream(request, handler, stop);
  // Tested before the head, so a stop in the middle of a body is reported as cancelled and not as
  // an answer with an empty body. A transfer that finished despite a late stop request keeps its
  // answer.
  if (!sent && (stop.stop_requested() || is_request_cancelled(sent.error()))) return fail(std::string(kRequestCancelled));
  if (!head) return fail(sent ? std::string("no response received") : std::move(sent.error()));
  http::Response response;
  static_cast<http::ResponseHead&>(response) = std::move(*head);
  // A broken transfer keeps its status but loses the partial bytes, so half a JSON text is not
  // parsed. A 503 whose body broke off still reaches the retry test as a 503.
  if (sent) response.body = std::move(body);
  return response;
}

http::Request build_llm_headers(http::Request request, std::string_view api_key, bool custom_endpoint,
                                LlmProvider provider, std::optional<std::string_view> result_id) {
  const std::string key(api_key);
  // A provider may echo the key it refused: its errors and the log must not show it.
  remember_secret_value(key);
  // The gateway gets the key under one header name whatever the provider; the provider matters
  // here just for the Anthropic version header.
  if (!custom_endpoint) {
    add(request, "x-lumetra-api-key", key);
    if (provider == LlmProvider::anthropic) add(request, "anthropic-version", std::string(kAnthropicVersion));
  } else {
    // The openai and gemini cases send the same key under two names, so an endpoint that reads
    // either one finds it.
    switch (provider) {
      case LlmProvider::openai:
        add(request, "authorization", "Bearer " + key);
        add(request, "x-api-key", key);
        break;
      case LlmProvider::anthropic:
        add(request, "x-api-key", key);
        add(request, "anthropic-version", std::string(kAnthropicVersion));
        break;
      case LlmProvider::gemini:
        add(request, "x-goog-api-key", key);
        add(request, "x-api-key", key);
        break;
    }
  }
  add(request, "content-type", "application/json");
  add(request, "x-ai-feature", std::string(kAiFeatureName));
  if (auto id = usable_result_id(result_id)) add(request, "x-result-id", std::string(*id));
  return request;
}

std::expected<nlohmann::json, LlmHttpError> post_llm_json(const http::Options& client, std::string_view url,
                                                          std::string_view api_key, bool custom_endpoint,
                                                          LlmProvider provider, const nlohmann::json& body,
                                                          std::optional<std::string_view> result_id,
                                                          std::stop_token stop) {
  // Building the request sits inside the try as well, so an exception while writing the JSON or
  // the headers also becomes a network_error, a status the retry test accepts.
  try {
    // libcurl would send these bytes as further header lines; refuse before connecting.
    if (breaks_header(api_key))
      return std::unexpected(
          network_error("the API key holds a line break or NUL character, which a header cannot carry"));
    // Tests the trimmed id, the form build_llm_headers sends; a blank id passes and adds no
    // header.
    if (auto id = usable_result_id(result_id); id && breaks_header(*id))
      return std::unexpected(
          network_error("the result id holds a line break or NUL character, which a header cannot carry"));
    http::Request request;
    request.url = std::string(url);
    // This is a copy, so post_and_collect can switch redirects off without touching the caller's
    // options.
    request.options = client;
    request.body = to_json_text(body);
    request = build_llm_headers(std::move(request), api_key, custom_endpoint, provider, result_id);
    return json_answer(post_and_collect(std::move(request), std::move(stop)));
  } catch (const std::exception& e) {
    return std::unexpected(network_error(std::string("request failed: ") + e.what()));
  } catch (...) {
    return std::unexpected(network_error("request failed"));
  }
}

std::expected<nlohmann::json, LlmHttpError> post_llm_json(const http::Options& client, std::string_view url,
                                                          const LlmRoleConfig& role, const nlohmann::json& body,
                                                          std::optional<std::string_view> result_id,
                                                          std::stop_token stop) {
  return post_llm_json(client, url, role.api_key, role.is_custom_endpoint(), role.provider, body, result_id,
                       std::move(stop));
}

std::optional<std::string> provider_error_message(std::string_view body) {
  const std::string_view text = trim(body);
  if (text.empty() || looks_like_html(text)) return std::nullopt;
  // Text that starts like JSON but does not parse falls through and is shown as plain text. JSON
  // that parses without a known message gives nothing, so raw JSON does not end up in the message.
  if (text.front() == '{' || text.front() == '[') {
    auto parsed = parse_json_lenient(text);
    if (parsed) {
      auto message = message_of_error_object(*parsed);
      if (!message) return std::nullopt;
      return truncate_with_marker(*message, kProviderMessageChars);
    }
  }
  return truncate_with_marker(text, kProviderMessageChars);
}

std::string llm_api_error_text(std::string_view label, std::string_view status, std::string_view body) {
  // Returns before the log write and the cut: the body is the client's own description here, not a
  // provider's reply.
  if (ascii_iequals(status, kLlmNetworkError)) return concat(label, " API error ", status, ": ", body);
  if (!trim(body).empty())
    write_log_line(kLogWarn, concat("[llm] ", label, " API error ", status, " reply: ",
                                    truncate_with_marker(body, kLoggedErrorBodyChars)));
  // With status "429 Too Many Requests" and an error.message of "Slow down", label "X" gives "X
  // API error 429 Too Many Requests: Slow down".
  const std::optional<std::string> message = provider_error_message(body);
  if (!message) return concat(label, " API error ", status);
  return concat(label, " API error ", status, ": ", *message);
}

bool is_retryable_llm_error(std::string_view status, std::string_view message) {
  if (ascii_iequals(status, kLlmNetworkError)) return true;
  // "503 Service Unavailable" is accepted here. "400 Bad Request" goes on to the phrase test and
  // is still retried if its message says "timed out". A cancelled call has a status without a
  // number and an empty body, so it fails each test and is not repeated.
  if (auto code = leading_status_code(status); code && (*code == 408 || *code == 429 || (*code >= 500 && *code <= 599)))
    return true;
  const std::string lowered = ascii_lower(message);
  for (std::string_view phrase :
       {"temporarily unavailable", "timed out", "timeout", "connection reset", "connection refused"})
    if (contains_text(lowered, phrase)) return true;
  return false;
}

}  // namespace halvet
