/*
 * Passes a chat request unchanged to the streaming route of its configured provider and returns
 * that route's result.
 */
#include "infra/llm/stream_chat.h"

#include "infra/llm/anthropic_adapter/route.h"
#include "infra/llm/gemini_adapter/route.h"
#include "infra/llm/openai_adapter/route.h"

namespace halvet {

Result<LlmChatResponse> stream_chat(const StreamChatRequest& call) {
  switch (call.config.chat.provider) {
    case LlmProvider::openai: return openai_stream_chat(call);
    case LlmProvider::anthropic: return anthropic_stream_chat(call);
    case LlmProvider::gemini: return gemini_stream_chat(call);
  }
  // The switch has no default, so a provider value outside the three cases ends up on the OpenAI
  // route.
  return openai_stream_chat(call);
}

}  // namespace halvet
