#pragma once
// The Anthropic streamed chat route: POST {base}/messages with server-sent events, one
// attempt, no replay; the event names of the stream reach the event handler.
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/stream/chat_stream.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kAnthropicRouteName = "anthropic_messages";

// "{base}/messages", the base without its trailing slashes.
std::string anthropic_messages_endpoint(std::string_view base_url);

// The tools of a request: {name, description, input_schema} per definition, unchanged and
// in order; the last one carries the cache marker. Empty for no definitions.
Json anthropic_tools_json(const std::vector<ToolDefinition>& tools);

// {max_tokens, messages (with the history breakpoint; messages without blocks left out),
// model, stream: true, system (the system blocks), tool_choice: {type: auto}, tools}.
Json build_anthropic_chat_body(const StreamChatRequest& call, const std::vector<LlmMessage>& messages,
                               const Json& tools);

// The streamed chat call for a chat role whose provider is "anthropic".
Result<LlmChatResponse> anthropic_stream_chat(const StreamChatRequest& call);

}  // namespace halvet
