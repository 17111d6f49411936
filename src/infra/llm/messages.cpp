/*
 * Builds and inspects the provider-neutral messages. Factory functions wrap each kind of part into
 * the variant, message builders collect parts under a role, and the query functions scan the parts
 * in order and stop at the first hit. The scans rest on the variant's typed access, which gives
 * null for another kind, so mixed messages need no special case.
 */
#include "infra/llm/messages.h"

#include <nlohmann/json.hpp>

namespace halvet {

LlmContentPart LlmContentPart::text(std::string text, std::string thought_signature) {
  return {LlmTextPart{std::move(text), std::move(thought_signature)}};
}

LlmContentPart LlmContentPart::reasoning(std::string text) { return {LlmReasoningPart{std::move(text)}}; }

LlmContentPart LlmContentPart::tool_use(std::string id, std::string name, Json input, std::string thought_signature) {
  return {LlmToolUsePart{std::move(id), std::move(name), std::move(input), std::move(thought_signature)}};
}

LlmContentPart LlmContentPart::tool_result(std::string tool_use_id, Json content, std::optional<bool> is_error) {
  return {LlmToolResultPart{std::move(tool_use_id), std::move(content), is_error}};
}

LlmContentPart LlmContentPart::context(std::string label, OrderedJson payload) {
  return {LlmContextPart{std::move(label), std::move(payload)}};
}

// The plain value already has its members sorted by name, so converting it to the ordered type
// cannot bring back the order they were written in.
LlmContentPart LlmContentPart::context(std::string label, const Json& payload) {
  return {LlmContextPart{std::move(label), to_ordered_json(payload)}};
}

bool LlmMessage::has_tool_use() const {
  for (const auto& part : parts) {
    if (part.is<LlmToolUsePart>()) return true;
  }
  return false;
}

bool LlmMessage::has_tool_result() const {
  for (const auto& part : parts) {
    if (part.is<LlmToolResultPart>()) return true;
  }
  return false;
}

LlmMessage make_llm_message(std::string role, std::vector<LlmContentPart> parts) {
  return LlmMessage{std::move(role), std::move(parts)};
}

LlmMessage make_text_message(std::string role, std::string text) {
  LlmMessage message{std::move(role), {}};
  message.parts.push_back(LlmContentPart::text(std::move(text)));
  return message;
}

// The view points into the message's own string, so it must not outlive the message or a change to
// that text. An empty first text part still counts and gives an empty view, not nullopt.
std::optional<std::string_view> first_text_part(const LlmMessage& message) {
  for (const LlmContentPart& part : message.parts) {
    if (const auto* text = part.get<LlmTextPart>()) return std::string_view(text->text);
  }
  return std::nullopt;
}

std::vector<LlmMessage> clone_messages(const std::vector<LlmMessage>& messages) { return messages; }

// Serializing a string would add quotes and escapes, so the text a"b is returned as it stands
// instead of as "a\"b".
std::string json_value_text(const Json& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return to_json_text(value);
}

std::string json_value_text(const OrderedJson& value) {
  if (value.is_string()) return value.get_ref<const std::string&>();
  return to_json_text(value);
}

// One matching id is enough: calls "a" and "b" followed by a lone result for "b" are a pair, even
// if another result in the same message matches no call.
bool is_tool_exchange_pair(const LlmMessage& first, const LlmMessage& second) {
  if (first.role != "assistant" || second.role != "user") return false;
  for (const auto& result_part : second.parts) {
    const auto* result = result_part.get<LlmToolResultPart>();
    // Text or context beside the results does not spoil the match.
    if (result == nullptr) continue;
    for (const auto& use_part : first.parts) {
      const auto* use = use_part.get<LlmToolUsePart>();
      if (use != nullptr && use->id == result->tool_use_id) return true;
    }
  }
  return false;
}

}  // namespace halvet
