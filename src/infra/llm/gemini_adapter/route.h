#pragma once
// The Gemini streamed chat route: streamGenerateContent with server-sent events, one
// attempt, and one generateContent replay of the same body after a stall before the first
// payload or an empty stream.
#include <string_view>

#include "infra/llm/stream/chat_stream.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kGeminiRouteName = "gemini_generate_content";

// The streamed chat call for a chat role whose provider is "gemini". Fails before anything
// is logged or sent when the endpoint URLs cannot be derived.
Result<LlmChatResponse> gemini_stream_chat(const StreamChatRequest& call);

}  // namespace halvet
