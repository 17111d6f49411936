/*
 * Searches the lower-cased model name for known substrings; claude is tested before gemini, so a
 * name holding both gives anthropic.
 */
#include "infra/llm/provider_infer.h"

#include "infra/text.h"

namespace halvet {

LlmProvider infer_llm_provider(LlmRole role, std::string_view model) {
  if (role == LlmRole::embedding) return LlmProvider::openai;
  const std::string lowered = ascii_lower(model);
  if (lowered.find("claude") != std::string::npos) return LlmProvider::anthropic;
  if (lowered.find("gemini") != std::string::npos) return LlmProvider::gemini;
  return LlmProvider::openai;
}

}  // namespace halvet
