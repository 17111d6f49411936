/*
 * Sends a list of texts as one embeddings request in the configured provider's dialect and turns
 * the reply into float vectors. Both public request functions share one path and differ only in
 * whether the number of vectors is checked. That path builds the URL and body, sends them through
 * a common retry loop, and passes the reply to the reader of the dialect. The public parse
 * functions run the same readers on a reply the caller already has. Failures travel back as error
 * texts, and no partial list of vectors is returned.
 */
#include "infra/llm/side_calls/embeddings.h"

#include <array>
#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "infra/llm/embedding.h"
#include "infra/llm/gemini_adapter/url.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Entry i is the wait after failure i + 1, and the attempt limit is derived from the size, so
// adding a delay also adds an attempt.
constexpr std::array<std::chrono::seconds, 3> kRetryDelays{std::chrono::seconds{1}, std::chrono::seconds{3},
                                                           std::chrono::seconds{8}};
constexpr std::size_t kMaxAttempts = kRetryDelays.size() + 1;

// What the shared retry loop needs to know about a dialect. The texts are views, so they must
// outlive the call; the callers here pass string literals.
struct Dialect {
  LlmProvider provider;
  std::string_view log_name;     // "embedding" or "gemini embedding"
  std::string_view error_label;  // "Embedding" or "Gemini embedding"
};

// Posts the body, repeating retryable failures; the reply JSON or the final error text.
Result<Json> post_with_retries(const Dialect& dialect, const LlmRoleConfig& role, const http::Options& client,
                               const std::string& url, const Json& body, std::optional<std::string_view> result_id,
                               const std::stop_token& stop) {
  // The loop has no end condition of its own: it ends by returning a reply, a final error or a
  // cancellation.
  for (std::size_t retry = 0;; ++retry) {
    auto reply = post_llm_json(client, url, role.api_key, role.is_custom_endpoint(), dialect.provider, body,
                               result_id, stop);
    if (reply) return std::move(*reply);
    const LlmHttpError& error = reply.error();
    // Tested before the retry rule, so a cancelled request is neither repeated nor worded as an
    // API error.
    if (is_request_cancelled(error.status)) return fail(std::string(kRequestCancelled));
    // The bound also guards the index below: after the fourth failure retry is 3, and the error is
    // returned instead of reading past the delays.
    if (!is_retryable_llm_error(error) || retry >= kRetryDelays.size())
      return fail(llm_api_error_text(dialect.error_label, error));
    const auto delay = kRetryDelays[retry];
    // retry counts from 0 and the first attempt has already been made, so the first failure
    // announces attempt 2/4 after 1s.
    write_log_line(kLogWarn, concat("[llm] ", dialect.log_name, " request failed with retryable status ", error.status, "; retrying attempt ", retry + 2, "/", kMaxAttempts, " after ", delay.count(), "s"));
    // A stop during the wait returns the cancellation text, not the HTTP error that led to the
    // wait.
    if (!side_call_wait(delay, stop)) return fail(std::string(kRequestCancelled));
  }
}

// The reply readers; `expected` none: every vector the reply holds.
Result<EmbeddingVectors> read_openai_embeddings(const Json& reply, std::optional<std::size_t> expected) {
  const Json* data = json_member(reply, "data");
  if (data == nullptr || !data->is_array()) return fail("Embedding API returned no data array");
  EmbeddingVectors vectors;
  vectors.reserve(data->size());
  for (const Json& item : *data) {
    const Json* embedding = json_member(item, "embedding");
    if (embedding == nullptr || !embedding->is_array()) return fail("Embedding API returned an item without embedding");
    // One unreadable vector fails the whole reply; skipping it would shift the later vectors away
    // from their texts.
    auto vector = parse_embedding_vector(*embedding);
    if (!vector) return fail(std::move(vector.error()));
    vectors.push_back(std::move(*vector));
  }
  if (expected && vectors.size() != *expected)
    return fail(concat("Embedding API returned ", vectors.size(), " vectors for ", *expected, " inputs"));
  return vectors;
}

Result<EmbeddingVectors> read_gemini_embeddings(const Json& reply, std::optional<std::size_t> expected) {
  const Json* items = json_member(reply, "embeddings");
  // The fallback is taken when embeddings is absent and also when it is present but not an array.
  if (items == nullptr || !items->is_array()) items = json_member(reply, "data");
  if (items == nullptr || !items->is_array()) return fail("Gemini embedding API returned no embeddings array");
  EmbeddingVectors vectors;
  vectors.reserve(items->size());
  for (const Json& item : *items) {
    const Json* values = json_member(item, "values");
    // Here the fallbacks go by presence, not by type: a values member that is not an array ends
    // the search and fails the check below. An embedding object without values is itself picked
    // last and fails the same check.
    if (values == nullptr) values = json_member(json_member(item, "embedding"), "values");
    if (values == nullptr) values = json_member(item, "embedding");
    if (values == nullptr || !values->is_array()) return fail("Gemini embedding API returned an item without values");
    auto vector = parse_embedding_vector(*values, "Gemini embedding API returned a non-numeric vector value");
    if (!vector) return fail(std::move(vector.error()));
    vectors.push_back(std::move(*vector));
  }
  if (expected && vectors.size() != *expected)
    return fail(concat("Gemini embedding API returned ", vectors.size(), " vectors for ", *expected, " inputs"));
  return vectors;
}

Result<EmbeddingVectors> request_embeddings(const LlmConfig& config, const http::Options& client,
                                            std::optional<std::string_view> result_id,
                                            std::span<const std::string> texts, bool check_count,
                                            const std::stop_token& stop) {
  // None turns the count check in the readers off; it does not relax the checks on the shape of
  // the reply.
  const std::optional<std::size_t> expected = check_count ? std::optional<std::size_t>(texts.size()) : std::nullopt;
  // Comes before the switch, so an empty list succeeds even when the provider is anthropic.
  if (texts.empty()) return EmbeddingVectors{};
  const LlmRoleConfig& role = config.embedding;
  switch (role.provider) {
    case LlmProvider::anthropic:
      return fail(std::string(kEmbeddingAnthropicRefusal));
    case LlmProvider::openai: {
      // Trailing slashes are cut first so that the join does not double them.
      const std::string url = concat(without_trailing_slashes(role.base_url), "/embeddings");
      Json input = Json::array();
      for (const std::string& text : texts) input.push_back(text);
      const Json body{{"encoding_format", "float"}, {"input", std::move(input)}, {"model", role.model}};
      auto reply = post_with_retries({LlmProvider::openai, "embedding", "Embedding"}, role, client, url, body,
                                     result_id, stop);
      if (!reply) return fail(std::move(reply.error()));
      return read_openai_embeddings(*reply, expected);
    }
    case LlmProvider::gemini: {
      auto url = gemini_endpoint_url(role.base_url, role.model, kGeminiBatchEmbedMethod, false);
      if (!url) return fail(std::move(url.error()));
      const std::string model = concat("models/", gemini_model_path(role.model));
      Json requests = Json::array();
      for (const std::string& text : texts) {
        // Each text becomes its own entry, in the order of the texts: "hi" gives
        // {"content":{"parts":[{"text":"hi"}]},"model":"models/..."}. The model name is repeated
        // in every entry.
        requests.push_back(Json{{"content", Json{{"parts", Json::array({Json{{"text", text}}})}}}, {"model", model}});
      }
      const Json body{{"requests", std::move(requests)}};
      auto reply = post_with_retries({LlmProvider::gemini, "gemini embedding", "Gemini embedding"}, role, client, *url,
                                     body, result_id, stop);
      if (!reply) return fail(std::move(reply.error()));
      return read_gemini_embeddings(*reply, expected);
    }
  }
  // Reached only when the provider matches none of the cases; it gives the same refusal instead of
  // running off the end of the function.
  return fail(std::string(kEmbeddingAnthropicRefusal));
}

}  // namespace

// The plain number converts to a filled optional, so the count is always checked here, and an
// expected 0 accepts only an empty array.
Result<EmbeddingVectors> parse_openai_embeddings(const Json& reply, std::size_t expected) {
  return read_openai_embeddings(reply, expected);
}

Result<EmbeddingVectors> parse_gemini_embeddings(const Json& reply, std::size_t expected) {
  return read_gemini_embeddings(reply, expected);
}

Result<EmbeddingVectors> embed_texts(const LlmConfig& config, const http::Options& client,
                                     std::optional<std::string_view> result_id, std::span<const std::string> texts,
                                     std::stop_token stop) {
  return request_embeddings(config, client, result_id, texts, true, stop);
}

// Since the count is not checked, the caller must compare it with the number of texts before
// pairing them by position.
Result<EmbeddingVectors> embed_texts_as_returned(const LlmConfig& config, const http::Options& client,
                                                 std::optional<std::string_view> result_id,
                                                 std::span<const std::string> texts, std::stop_token stop) {
  return request_embeddings(config, client, result_id, texts, false, stop);
}

}  // namespace halvet
