#pragma once
// Embedding vectors for a list of texts through the embedding role: the OpenAI-compatible
// embeddings endpoint or Gemini batchEmbedContents. All texts of one call go into one
// request; a failed request is repeated up to three times (after 1, 3 and 8 s) when
// is_retryable_llm_error says so. A reply of the wrong shape is never repeated.
#include <cstddef>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/json.h"
#include "infra/llm/llm_config.h"
#include "infra/result.h"

namespace halvet {

using EmbeddingVectors = std::vector<std::vector<float>>;

inline constexpr std::string_view kEmbeddingAnthropicRefusal =
    "Embedding role does not support Anthropic-compatible endpoints. Use an OpenAI-compatible embedding gateway.";

// One vector per text, in the texts' order. No texts: an empty list without a request (the
// provider is not looked at). Errors are the fixed texts of the two dialects (see the
// .cpp); "E_REQUEST_CANCELLED" once `stop` is set, also during a retry wait.
Result<EmbeddingVectors> embed_texts(const LlmConfig& config, const http::Options& client,
                                     std::optional<std::string_view> result_id, std::span<const std::string> texts,
                                     std::stop_token stop = {});

// The same request, but the reply's vectors are given as many as the service returned, for
// callers that check the number themselves and word that failure their own way.
Result<EmbeddingVectors> embed_texts_as_returned(const LlmConfig& config, const http::Options& client,
                                                 std::optional<std::string_view> result_id,
                                                 std::span<const std::string> texts, std::stop_token stop = {});

// The vectors of a batchEmbedContents reply: `embeddings` (else `data`) elements, each
// vector at `values`, `embedding.values` or `embedding`; `expected` of them.
Result<EmbeddingVectors> parse_gemini_embeddings(const Json& reply, std::size_t expected);

// The vectors of an OpenAI-compatible embeddings reply: `data[].embedding`, in `data`
// order, `expected` of them.
Result<EmbeddingVectors> parse_openai_embeddings(const Json& reply, std::size_t expected);

}  // namespace halvet
