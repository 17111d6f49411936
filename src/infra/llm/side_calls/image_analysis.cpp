/*
 * Sends a set of images with an instruction to a multimodal model and returns the answer as text.
 * One switch on the provider builds the URL and body, a loop posts them, and a second switch reads
 * the text out of the reply. Inside the loop the quota test decides whether a failure earns
 * another try, and the retryable error is built when the tries run out. The request is built once
 * and posted unchanged at each attempt.
 */
#include "infra/llm/side_calls/image_analysis.h"

#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/anthropic_adapter/oneshot.h"
#include "infra/llm/anthropic_adapter/route.h"
#include "infra/llm/gemini_adapter/image.h"
#include "infra/llm/gemini_adapter/parse.h"
#include "infra/llm/gemini_adapter/url.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/openai_adapter/route.h"
#include "infra/llm/side_calls/side_call.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The array sets both the waits and the number of tries: two entries mean at most three requests,
// with 1 + 2 = 3 seconds of waiting between them.
constexpr std::array<std::chrono::seconds, 2> kImageRetryDelays{std::chrono::seconds{1}, std::chrono::seconds{2}};

}  // namespace

bool is_quota_or_rate_limit_error(std::string_view status, std::string_view body) {
  const std::string status_lower = ascii_lower(status);
  if (starts_with(status_lower, "429") || status_lower.find("too many requests") != std::string::npos) return true;
  const std::string body_lower = ascii_lower(body);
  // These are matched against lower-cased text, so a phrase added here must be in lower case or it
  // can never match.
  for (std::string_view phrase : {"resource_exhausted", "rate limit", "quota exceeded", "insufficient_quota"}) {
    if (body_lower.find(phrase) != std::string::npos) return true;
  }
  return false;
}

std::string image_analysis_retryable_error(std::string_view status, std::string_view body) {
  // The body is stored as a string even when it is JSON itself, so its quotes come out escaped and
  // a reader must parse `message` again to reach its fields.
  const Json details{{"error", "image_analysis_retryable"},
                     {"message", std::string(body)},
                     {"reason", "multimodal_quota_or_rate_limit"},
                     {"retryable", true},
                     {"status", std::string(status)},
                     {"suggestion", "稍后重试或更换多模态模型后重试"}};
  return concat(kImageAnalysisRetryableCode, ": ", to_json_text(details));
}

Result<std::string> analyze_images(const LlmConfig& config, const http::Options& client,
                                   std::optional<std::string_view> result_id, std::string_view instruction,
                                   const std::vector<MultimodalImageInput>& images, std::stop_token stop) {
  if (images.empty()) return fail("No image inputs provided for multimodal analysis");
  const LlmRoleConfig& role = config.multimodal;
  const std::uint32_t max_tokens = config.multimodal_max_tokens;
  std::string url;
  Json body;
  // Each case fills both url and body or returns. A provider added to the enum needs a case here
  // and in the switch below; without one the loop would post a null body to an empty URL.
  switch (role.provider) {
    case LlmProvider::openai:
      url = openai_chat_endpoint(role.base_url);
      body = openai_image_request(role.model, instruction, images, max_tokens);
      break;
    case LlmProvider::anthropic:
      url = anthropic_messages_endpoint(role.base_url);
      body = anthropic_image_request(role.model, instruction, images, max_tokens);
      break;
    case LlmProvider::gemini: {
      auto endpoint = gemini_endpoint_url(role.base_url, role.model, kGeminiGenerateMethod, false);
      if (!endpoint) return fail(std::move(endpoint.error()));
      auto request = gemini_image_request(instruction, images, max_tokens);
      if (!request) return fail(std::move(request.error()));
      url = std::move(*endpoint);
      body = std::move(*request);
      break;
    }
  }

  Json reply;
  // The loop has no condition of its own: a reply breaks out of it, and every failure either
  // returns or waits for the next round.
  for (std::size_t attempt = 0;; ++attempt) {
    auto answer = post_llm_json(client, url, role, body, result_id, stop);
    if (answer) {
      reply = std::move(*answer);
      break;
    }
    const LlmHttpError& error = answer.error();
    if (is_request_cancelled(error.status)) return fail(std::string(kRequestCancelled));
    if (!is_quota_or_rate_limit_error(error.status, error.body))
      return fail(llm_api_error_text("Image analysis", error));
    // This test must precede the indexing below. Attempts 0 and 1 wait 1 and 2 seconds; a refusal
    // at attempt 2 ends here, since the array has no third delay.
    if (attempt >= kImageRetryDelays.size()) return fail(image_analysis_retryable_error(error.status, error.body));
    // A false result means the wait was cut short by `stop`, so no further request is sent.
    if (!side_call_wait(kImageRetryDelays[attempt], stop)) return fail(std::string(kRequestCancelled));
  }

  std::optional<std::string> text;
  switch (role.provider) {
    case LlmProvider::openai: text = openai_response_text(reply); break;
    case LlmProvider::anthropic: text = anthropic_response_text(reply); break;
    case LlmProvider::gemini: text = gemini_response_text(reply); break;
  }
  if (!text || trim(*text).empty()) return fail("Image analysis model returned empty content");
  return std::string(trim(*text));
}

}  // namespace halvet
