#pragma once
// The one entry of a streamed chat call: the route of the chat role's provider
// (OpenAI-compatible chat completions, Anthropic messages or Gemini
// streamGenerateContent), each with its own attempts, replay and error texts.
#include "infra/llm/stream/chat_stream.h"
#include "infra/result.h"

namespace halvet {

Result<LlmChatResponse> stream_chat(const StreamChatRequest& call);

}  // namespace halvet
