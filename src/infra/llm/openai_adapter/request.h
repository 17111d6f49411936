#pragma once
// The request of the OpenAI-compatible streamed chat route: the step's system prompt,
// provider-neutral messages and tool definitions become the chat completions `messages`
// and `tools`, models whose name contains "claude" get prompt-cache marks, and the body
// gets its fixed keys.
//
// One attempt runs: drop_trailing_assistant_messages, build_openai_tool_list, then
// build_openai_chat_body (messages, cache marks when is_claude_model, body keys). Every
// retry runs the sequence again with its changed flags or recompacted messages.
//
// Json members need the complete nlohmann::json type where these are called; the core
// library's precompiled header provides it, other translation units include
// <nlohmann/json.hpp> first.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/tool_definition.h"

namespace halvet {

// A chat completions message: {"content": content, "role": role}; the content is a text or
// a list of content parts.
Json openai_message(std::string_view role, Json content);

// A copy of the messages without their trailing run of "assistant" messages.
struct TrailingAssistantDrop {
  std::vector<LlmMessage> messages;
  std::size_t dropped = 0;
};

// Deep copy (clone_messages) with every trailing message of role "assistant" removed, and
// how many were removed (0 for an empty list or one not ending with an assistant message).
TrailingAssistantDrop drop_trailing_assistant_messages(const std::vector<LlmMessage>& messages);

// The WARN line the route writes when messages were dropped: "[llm] provider={provider}
// request={request_id} step={step} dropped {count} trailing assistant message(s) before
// openai-compatible send because the conversation must not end with assistant prefill".
std::string dropped_trailing_assistant_line(std::string_view provider, std::string_view request_id,
                                            std::uint32_t step, std::size_t count);

// A JSON array with openai_tool_entry(definition, strict) per definition, in order.
Json build_openai_tool_list(std::span<const ToolDefinition> tools, bool strict);

// The chat messages (a JSON array): the system message with `system_prompt` unchanged
// (also when empty), then per message: "user" gives one "tool" message per tool result
// (in part order) and, when the "\n"-joined texts and context payload texts are not
// blank, one user message; "assistant" gives one assistant message with its "\n"-joined
// text and its tool calls (content null when the text is blank; "reasoning_content" is
// the reasoning text when not blank, "" when blank and `reasoning_content_fallback` is
// set), or, without tool calls, with its text when not blank. Other roles are skipped
// with the INFO line "[llm] Skip unsupported message role in OpenAI conversion: {role}".
Json build_openai_messages(std::string_view system_prompt, const std::vector<LlmMessage>& messages,
                           bool reasoning_content_fallback);

// True when the name, ASCII-lower-cased, contains "claude".
bool is_claude_model(std::string_view model);

// Replaces the string content of the first "system" message with the Anthropic system
// blocks of that text (anthropic_system_blocks). Nothing changes when the first system
// message has no string content; later system messages are never looked at.
void apply_system_cache_blocks(Json& messages);

// Newest first, up to `n` messages with role "assistant", no "tool_calls" key and a string
// content that is not blank get the content [{"cache_control": {"type": "ephemeral"},
// "text": <content>, "type": "text"}]. Messages that do not qualify are not counted.
void mark_assistant_cache_breakpoints(Json& messages, std::size_t n);

// How many assistant messages the route marks.
inline constexpr std::size_t kOpenAiAssistantCacheBreakpoints = 2;

// The per-call flags that change the body between attempts.
struct OpenAiBodyFlags {
  bool include_usage = true;                // "stream_options": {"include_usage": true}
  bool reasoning_content_fallback = false;  // "" reasoning_content on tool-call history
  bool max_completion_tokens = false;       // the limit under "max_completion_tokens"
};

// {max_tokens (or max_completion_tokens), messages, model, stream: true, [stream_options],
// [tool_choice: "auto", tools]}: the messages of build_openai_messages with, for a claude
// model, the system cache blocks and kOpenAiAssistantCacheBreakpoints assistant marks.
// `tools` is the array of build_openai_tool_list; when it is empty neither it nor
// tool_choice is sent.
Json build_openai_chat_body(std::string_view model, std::uint32_t max_tokens, std::string_view system_prompt,
                            const std::vector<LlmMessage>& messages, Json tools, const OpenAiBodyFlags& flags);

}  // namespace halvet
