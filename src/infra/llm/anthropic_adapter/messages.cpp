/*
 * Turns each message's parts into Anthropic content blocks and wraps them in one message object
 * per input message. anthropic_messages_json keeps messages that yield no block, so its output
 * matches its input position by position. drop_empty_messages breaks that match, so it has to run
 * after any step that pairs the two lists. Text and context parts pass the same blank check.
 */
#include "infra/llm/anthropic_adapter/messages.h"

#include <string>
#include <type_traits>

#include "infra/text.h"

namespace halvet {
namespace {

// The API refuses text blocks that are empty or hold only white space.
std::optional<Json> text_block(const std::string& text) {
  // Trimming serves the test only: " hi " is sent with both its spaces.
  if (trim(text).empty()) return std::nullopt;
  return Json{{"type", "text"}, {"text", text}};
}

}  // namespace

std::optional<Json> anthropic_content_block(const LlmContentPart& part) {
  return std::visit(
      [](const auto& value) -> std::optional<Json> {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, LlmTextPart>) {
          return text_block(value.text);
        } else if constexpr (std::is_same_v<T, LlmReasoningPart>) {
          return std::nullopt;
        } else if constexpr (std::is_same_v<T, LlmToolUsePart>) {
          return Json{{"type", "tool_use"}, {"id", value.id}, {"name", value.name}, {"input", value.input}};
        } else if constexpr (std::is_same_v<T, LlmToolResultPart>) {
          Json block = {{"type", "tool_result"},
                        {"tool_use_id", value.tool_use_id},
                        {"content", json_value_text(value.content)}};
          // A stated false is sent as false; only an unset value leaves the key out.
          if (value.is_error) block["is_error"] = *value.is_error;
          return block;
        } else {
          // A new part type in the variant stops the build here until it gets a branch of its own.
          static_assert(std::is_same_v<T, LlmContextPart>);
          return text_block(json_value_text(value.payload));
        }
      },
      part.value);
}

std::vector<Json> anthropic_messages_json(const std::vector<LlmMessage>& messages) {
  std::vector<Json> out;
  out.reserve(messages.size());
  for (const LlmMessage& message : messages) {
    Json content = Json::array();
    for (const LlmContentPart& part : message.parts) {
      if (auto block = anthropic_content_block(part)) content.push_back(std::move(*block));
    }
    out.push_back(Json{{"role", message.role}, {"content", std::move(content)}});
  }
  return out;
}

Json drop_empty_messages(std::vector<Json> converted) {
  Json kept = Json::array();
  for (Json& message : converted) {
    const auto content = message.find("content");
    // Only an empty array drops a message; one whose "content" is missing or of another type is
    // kept.
    if (content != message.end() && content->is_array() && content->empty()) continue;
    kept.push_back(std::move(message));
  }
  return kept;
}

}  // namespace halvet
