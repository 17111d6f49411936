#pragma once
// Image analysis through the multimodal role: one request holding the instruction and every
// image, read back as plain text for a chat model that may not see images. Quota and
// rate-limit refusals are repeated twice (after 1 and 2 s) and then reported as the
// retryable error below; every other failure ends the call at once.
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/http_client.h"
#include "infra/llm/llm_config.h"
#include "infra/llm/openai_adapter/oneshot.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kImageAnalysisRetryableCode = "IMAGE_ANALYSIS_RETRYABLE_ERROR";

// The trimmed, non-empty analysis text. Errors:
//   "No image inputs provided for multimodal analysis" (nothing else looked at)
//   the Gemini URL or image builder's text, unchanged
//   image_analysis_retryable_error(...) after the third quota or rate-limit failure
//   "Image analysis API error {status}: {body}" for any other failure
//   "Image analysis model returned empty content"
//   "E_REQUEST_CANCELLED" once `stop` is set
Result<std::string> analyze_images(const LlmConfig& config, const http::Options& client,
                                   std::optional<std::string_view> result_id, std::string_view instruction,
                                   const std::vector<MultimodalImageInput>& images, std::stop_token stop = {});

// ASCII case ignored: the status begins with "429" or holds "too many requests", or the
// body holds "resource_exhausted", "rate limit", "quota exceeded" or "insufficient_quota".
bool is_quota_or_rate_limit_error(std::string_view status, std::string_view body);

// "IMAGE_ANALYSIS_RETRYABLE_ERROR: " followed by the compact object {error, message (the
// body), reason, retryable, status, suggestion}, keys in byte order.
std::string image_analysis_retryable_error(std::string_view status, std::string_view body);

}  // namespace halvet
