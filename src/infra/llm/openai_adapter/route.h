#pragma once
// The OpenAI-compatible streamed chat route: POST {base}/chat/completions with server-sent
// events, up to six attempts (the first plus one per kind of refusal the endpoint may
// answer with; an endpoint and model that refused "max_tokens" get "max_completion_tokens"
// from then on, for as long as the program runs), a think-tag flush at the end of the stream, the reasoning to replay with
// tool calls, and one non-streaming replay after a stall or an empty stream.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kOpenAiRouteName = "openai_chat_completions";

// What the attempt loop changes between attempts.
struct OpenAiRetryState {
  std::uint64_t attempt = 0;
  bool strict_tools = false;
  bool strict_fallback_used = false;
  bool input_retry_used = false;
  bool reasoning_fallback_used = false;
  bool include_usage = true;
  bool max_completion_tokens = false;  // the output limit goes under its newer name
  bool max_tokens_retry_used = false;
};

// The streamed chat call for a chat role whose provider is "openai".
Result<LlmChatResponse> openai_stream_chat(const StreamChatRequest& call);

// "{base}/chat/completions", the base without its trailing slashes.
std::string openai_chat_endpoint(std::string_view base_url);

// A whole (non-streamed) chat completion read into the pieces a stream gathers.
struct OpenAiCompletion {
  std::string answer_text;     // the first choice's text without its think blocks
  std::string reasoning_text;  // the reasoning field's text, then the think blocks' text
  std::optional<std::string> reasoning_field_text;
  PendingStreamToolCalls calls;  // keyed by id (trimmed) or a provisional id, in list order
  std::optional<std::string> finish_reason;
};

OpenAiCompletion parse_openai_completion(const Json& reply, std::uint32_t step);

// Sends `body` once more with "stream" false and without "stream_options" (refused by the
// API on a non-streamed request) to the same endpoint and headers, raced
// against the call's stop token, and finishes the reply like a stream. Errors:
// "E_REQUEST_CANCELLED", "non-stream replay failed network_error: {error}",
// "non-stream replay failed {status}: {body}", "non-stream replay failed {status}: {JSON
// reader's message}".
Result<LlmChatResponse> openai_non_stream_replay(const StreamChatRequest& call, std::string_view endpoint,
                                                 const Json& body, std::uint64_t attempt, bool strict_fallback_used);

}  // namespace halvet
