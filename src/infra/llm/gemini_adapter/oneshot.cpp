/*
 * Runs one text prompt against Gemini: derive the URL, build the body, post it, pull the text out
 * of the reply, leaving at the first step that fails. The role selects the base URL, model and
 * key, and the label only serves to name the caller in error texts.
 */
#include "infra/llm/gemini_adapter/oneshot.h"

#include "infra/llm/gemini_adapter/parse.h"
#include "infra/llm/gemini_adapter/request.h"
#include "infra/llm/gemini_adapter/url.h"
#include "infra/llm/llm_http/llm_http.h"
#include "infra/llm/stream/sse.h"
#include "infra/text.h"

namespace halvet {

Result<std::string> gemini_complete(const http::Options& client, const LlmConfig& config, LlmRole role,
                                    std::string_view system_text, std::string_view user_text,
                                    std::uint32_t max_tokens, std::string_view label,
                                    std::optional<std::string_view> result_id, std::stop_token stop) {
  const LlmRoleConfig& settings = config.role(role);
  auto url = gemini_endpoint_url(settings.base_url, settings.model, kGeminiGenerateMethod, false);
  if (!url) return fail(url.error());
  const Json body = build_gemini_request(system_text, user_text, max_tokens);
  auto reply = post_llm_json(client, *url, settings.api_key, settings.is_custom_endpoint(), LlmProvider::gemini, body,
                             result_id, stop);
  if (!reply) {
    // Cancellation is tested first so that callers get the bare marker, without the label or API
    // error wording around it.
    if (is_request_cancelled(reply.error().status)) return fail(std::string(kRequestCancelled));
    return fail(llm_api_error_text(label, reply.error()));
  }
  auto text = gemini_response_text(*reply);
  if (!text || trim(*text).empty()) return fail(concat(label, " returned empty content"));
  // The trimmed result is copied into a new string because `text` ends with this function.
  return std::string(trim(*text));
}

}  // namespace halvet
