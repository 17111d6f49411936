/*
 * Converts a conversation into the body of a streamed chat completions request. Each message is
 * translated by role into JSON entries after a leading system message; for claude models the
 * finished list is then rewritten in place with cache marks, and last it is moved into the body
 * beside the limit, model and tools. The input messages are never changed, so an attempt can be
 * repeated from the same history with other flags.
 */
#include "infra/llm/openai_adapter/request.h"

#include <nlohmann/json.hpp>

#include "infra/llm/anthropic_adapter/cache_blocks.h"
#include "infra/llm/tool_schema.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

namespace {

bool has_visible_text(std::string_view text) { return !trim(text).empty(); }

// Texts are collected while tool results are emitted, so a message with the text "go on" followed
// by a result gives the tool message first and the user message second. Chat completions expects
// tool messages directly after the assistant message that made the calls; user text in between
// would break that. Reasoning and tool-use parts are ignored here.
void append_user_message(Json& out, const LlmMessage& message) {
  std::vector<std::string> pieces;
  for (const LlmContentPart& part : message.parts) {
    if (const auto* text = part.get<LlmTextPart>()) {
      pieces.push_back(text->text);
    } else if (const auto* context = part.get<LlmContextPart>()) {
      pieces.push_back(json_value_text(context->payload));
    } else if (const auto* result = part.get<LlmToolResultPart>()) {
      // Tool messages go out at once, ahead of the user text of the same message.
      Json tool = openai_message("tool", json_value_text(result->content));
      // Ties the result to the call: it must equal the "id" that tool_call_entry wrote for that
      // call.
      tool["tool_call_id"] = result->tool_use_id;
      out.push_back(std::move(tool));
    }
  }
  std::string joined = join_texts(pieces, "\n");
  // A message holding only tool results joins to an empty text and adds no user message.
  if (has_visible_text(joined)) out.push_back(openai_message("user", std::move(joined)));
}

Json tool_call_entry(const LlmToolUsePart& use) {
  Json function = Json::object();
  // The API takes arguments as a string of JSON text, not as a nested object, so the input
  // {"path":"a"} is sent as "{\"path\":\"a\"}".
  function["arguments"] = to_json_text(use.input);
  function["name"] = use.name;
  Json entry = Json::object();
  entry["function"] = std::move(function);
  entry["id"] = use.id;
  entry["type"] = "function";
  return entry;
}

// Texts are joined with a newline, but reasoning pieces are run together without a separator.
// Context and tool-result parts of an assistant message are not sent.
void append_assistant_message(Json& out, const LlmMessage& message, bool reasoning_content_fallback) {
  std::vector<std::string> pieces;
  std::string reasoning;
  Json tool_calls = Json::array();
  for (const LlmContentPart& part : message.parts) {
    if (const auto* text = part.get<LlmTextPart>()) {
      pieces.push_back(text->text);
    } else if (const auto* thought = part.get<LlmReasoningPart>()) {
      reasoning += thought->text;
    } else if (const auto* use = part.get<LlmToolUsePart>()) {
      tool_calls.push_back(tool_call_entry(*use));
    }
  }
  std::string text = join_texts(pieces, "\n");
  if (tool_calls.empty()) {
    // Reasoning is sent back only with tool-call history.
    if (has_visible_text(text)) out.push_back(openai_message("assistant", std::move(text)));
    return;
  }
  Json assistant = Json::object();
  // The condition is evaluated before the chosen branch, so the text is tested before it is moved
  // from.
  assistant["content"] = has_visible_text(text) ? Json(std::move(text)) : Json(nullptr);
  // Reasoning of whitespace alone counts as missing: it is left out, or replaced by "" when the
  // fallback is on. That fallback answers the refusal which is_reasoning_content_required
  // recognizes.
  if (has_visible_text(reasoning)) {
    assistant["reasoning_content"] = std::move(reasoning);
  } else if (reasoning_content_fallback) {
    assistant["reasoning_content"] = "";
  }
  assistant["role"] = "assistant";
  assistant["tool_calls"] = std::move(tool_calls);
  out.push_back(std::move(assistant));
}

}  // namespace

Json openai_message(std::string_view role, Json content) {
  Json message = Json::object();
  message["content"] = std::move(content);
  message["role"] = role;
  return message;
}

// For user, assistant, assistant the result holds one message and a count of 2. An assistant
// message with a later user message after it stays, and a list of assistant messages alone becomes
// empty.
TrailingAssistantDrop drop_trailing_assistant_messages(const std::vector<LlmMessage>& messages) {
  TrailingAssistantDrop result{clone_messages(messages), 0};
  while (!result.messages.empty() && result.messages.back().role == "assistant") {
    result.messages.pop_back();
    ++result.dropped;
  }
  return result;
}

std::string dropped_trailing_assistant_line(std::string_view provider, std::string_view request_id,
                                            std::uint32_t step, std::size_t count) {
  return concat("[llm] provider=", provider, " request=", request_id, " step=", step, " dropped ", count,
                " trailing assistant message(s) before openai-compatible send because the conversation must "
                "not end with assistant prefill");
}

// Strictness is built into each entry, so switching to non-strict tools means building the list
// again.
Json build_openai_tool_list(std::span<const ToolDefinition> tools, bool strict) {
  Json list = Json::array();
  for (const ToolDefinition& definition : tools) list.push_back(openai_tool_entry(definition, strict));
  return list;
}

Json build_openai_messages(std::string_view system_prompt, const std::vector<LlmMessage>& messages,
                           bool reasoning_content_fallback) {
  Json out = Json::array();
  out.push_back(openai_message("system", std::string(system_prompt)));
  for (const LlmMessage& message : messages) {
    if (message.role == "user") {
      append_user_message(out, message);
    } else if (message.role == "assistant") {
      append_assistant_message(out, message, reasoning_content_fallback);
    } else {
      // A "system" message inside the history lands here too, so the output has exactly one system
      // message, at index 0.
      write_log_line(kLogInfo, concat("[llm] Skip unsupported message role in OpenAI conversion: ", message.role));
    }
  }
  return out;
}

bool is_claude_model(std::string_view model) { return ascii_lower(model).find("claude") != std::string::npos; }

void apply_system_cache_blocks(Json& messages) {
  if (!messages.is_array()) return;
  for (Json& message : messages) {
    if (!message.is_object()) continue;
    const auto role = message.find("role");
    // The order of these tests matters: the iterator must be valid before it is dereferenced, and
    // get_ref throws when the value is not a string.
    if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "system") continue;
    const auto content = message.find("content");
    if (content != message.end() && content->is_string()) {
      // The blocks are built completely before the content is overwritten, because the text is
      // read by reference from that same content.
      std::vector<Json> blocks = anthropic_system_blocks(content->get_ref<const std::string&>());
      *content = Json(std::move(blocks));
    }
    return;
  }
}

// With n = 2 and assistant messages A, a tool call, B and C, the marks go on C and B, and A keeps
// its plain string. Run it once per list: marked content is no longer a string, so a second run
// would skip it and mark older messages as well.
void mark_assistant_cache_breakpoints(Json& messages, std::size_t n) {
  if (!messages.is_array() || n == 0) return;
  std::size_t marked = 0;
  for (auto it = messages.rbegin(); it != messages.rend() && marked < n; ++it) {
    Json& message = *it;
    if (!message.is_object() || message.contains("tool_calls")) continue;
    const auto role = message.find("role");
    if (role == message.end() || !role->is_string() || role->get_ref<const std::string&>() != "assistant") continue;
    const auto content = message.find("content");
    if (content == message.end() || !content->is_string() ||
        !has_visible_text(content->get_ref<const std::string&>())) {
      continue;
    }
    Json block = Json::object();
    block["cache_control"] = ephemeral_cache_control();
    // Moves the string out rather than copying it; the emptied content is replaced right after.
    block["text"] = std::move(content->get_ref<std::string&>());
    block["type"] = "text";
    *content = Json::array({std::move(block)});
    ++marked;
  }
}

Json build_openai_chat_body(std::string_view model, std::uint32_t max_tokens, std::string_view system_prompt,
                            const std::vector<LlmMessage>& messages, Json tools, const OpenAiBodyFlags& flags) {
  Json chat = build_openai_messages(system_prompt, messages, flags.reasoning_content_fallback);
  // Marking must happen here, while the list is still a separate value; it is moved into the body
  // below.
  if (is_claude_model(model)) {
    apply_system_cache_blocks(chat);
    mark_assistant_cache_breakpoints(chat, kOpenAiAssistantCacheBreakpoints);
  }
  Json body = Json::object();
  // Exactly one of the two limit keys is written. The flag serves models whose refusal
  // is_max_completion_tokens_required recognizes.
  body[flags.max_completion_tokens ? "max_completion_tokens" : "max_tokens"] = max_tokens;
  body["messages"] = std::move(chat);
  body["model"] = model;
  body["stream"] = true;
  // A braced list whose single element is a pair starting with a string becomes a JSON object
  // here, not an array.
  if (flags.include_usage) body["stream_options"] = Json{{"include_usage", true}};
  // The API refuses an empty tool list, and a tool_choice without tools.
  if (tools.is_array() && !tools.empty()) {
    body["tool_choice"] = "auto";
    body["tools"] = std::move(tools);
  }
  return body;
}

}  // namespace halvet
