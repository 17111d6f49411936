// One-shot Anthropic messages bodies and the reply reader.
#include "infra/llm/anthropic_adapter/oneshot.h"

#include <nlohmann/json.hpp>
#include <utility>

namespace halvet {
namespace {

Json oneshot_text_block(std::string_view text) { return Json{{"type", "text"}, {"text", std::string(text)}}; }

// Shared by both request builders. user_content must already be an array of blocks, as it is moved
// in unchanged. Json::array spells out the one-element lists because a plain brace list around a
// single Json value can become a copy of that value instead of an array.
Json messages_body(std::string_view model, std::string_view system_text, Json user_content, std::uint32_t max_tokens) {
  return Json{{"model", std::string(model)},
              {"max_tokens", max_tokens},
              {"stream", false},
              {"system", Json::array({oneshot_text_block(system_text)})},
              {"messages", Json::array({Json{{"role", "user"}, {"content", std::move(user_content)}}})}};
}

Json image_block(const MultimodalImageInput& image) {
  // Inline data wins when an image has both; its url is then not sent.
  if (image.base64_data) {
    return Json{{"type", "image"},
                {"source", {{"type", "base64"}, {"media_type", image_input_mime_type(image)}, {"data", *image.base64_data}}}};
  }
  return Json{{"type", "image"}, {"source", {{"type", "url"}, {"url", image.url}}}};
}

}  // namespace

Json build_anthropic_request(std::string_view model, std::string_view system_text, std::string_view user_text,
                             std::uint32_t max_tokens) {
  return messages_body(model, system_text, Json::array({oneshot_text_block(user_text)}), max_tokens);
}

// A reply of an unexpected shape gives the same empty string as an answer without text, so the
// caller cannot tell them apart. Text blocks "a" and "b" with a tool_use block between them give
// "ab".
std::string anthropic_response_text(const Json& reply) {
  std::string out;
  if (!reply.is_object()) return out;
  auto content = reply.find("content");
  if (content == reply.end() || !content->is_array()) return out;
  for (const Json& block : *content) {
    if (!block.is_object()) continue;
    auto type = block.find("type");
    auto text = block.find("text");
    if (type == block.end() || !type->is_string() || *type != "text") continue;
    if (text == block.end() || !text->is_string()) continue;
    // get_ref avoids a copy but throws on a non-string, which the check above rules out.
    out += text->get_ref<const std::string&>();
  }
  return out;
}

Json anthropic_image_request(std::string_view model, std::string_view instruction,
                             const std::vector<MultimodalImageInput>& images, std::uint32_t max_tokens) {
  // The instruction comes first; with no images the message holds just this block.
  Json content = Json::array({oneshot_text_block(image_instruction_text(instruction))});
  for (const auto& image : images) content.push_back(image_block(image));
  return messages_body(model, kMultimodalPreprocessorPrompt, std::move(content), max_tokens);
}

}  // namespace halvet
