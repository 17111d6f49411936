/*
 * Builds whole-reply chat completion bodies for text and image calls, and reads the answer text
 * back out of such a reply. Both builders make a system and a user message with openai_message and
 * pass the list to one shared function that adds the fixed keys, so the two kinds of request
 * differ only in their user content.
 */
#include "infra/llm/openai_adapter/oneshot.h"

#include <nlohmann/json.hpp>

#include "infra/llm/openai_adapter/request.h"
#include "infra/llm/openai_adapter/response.h"
#include "infra/text.h"

namespace halvet {

namespace {

// With "stream" false the endpoint answers with a single JSON document, which is the form
// openai_response_text reads.
Json one_shot_body(std::string_view model, Json messages, std::uint64_t max_tokens) {
  Json body = Json::object();
  body["max_tokens"] = max_tokens;
  body["messages"] = std::move(messages);
  body["model"] = model;
  body["stream"] = false;
  return body;
}

}  // namespace

// Only an absent type gets the default; a type that is present but empty is passed on as it is.
std::string image_input_mime_type(const MultimodalImageInput& image) {
  return image.mime_type ? *image.mime_type : std::string("image/png");
}

std::string image_instruction_text(std::string_view instruction) {
  const std::string_view trimmed = trim(instruction);
  return concat("User instruction:\n", trimmed.empty() ? std::string_view("No explicit instruction provided.") : trimmed,
                "\n\nAnalyze the attached image(s). Provide a compact, task-oriented summary for a downstream chat "
                "model.");
}

Json build_openai_request(std::string_view model, std::string_view system_text, std::string_view user_text,
                          std::uint64_t max_tokens) {
  Json messages = Json::array();
  messages.push_back(openai_message("system", Json(system_text)));
  messages.push_back(openai_message("user", Json(user_text)));
  return one_shot_body(model, std::move(messages), max_tokens);
}

Json openai_image_request(std::string_view model, std::string_view instruction,
                          const std::vector<MultimodalImageInput>& images, std::uint64_t max_tokens) {
  Json parts = Json::array();
  Json text = Json::object();
  text["text"] = image_instruction_text(instruction);
  text["type"] = "text";
  parts.push_back(std::move(text));
  // Data "QUJD" without a MIME type becomes "data:image/png;base64,QUJD". Presence decides, not
  // content: an empty base64_data still takes the inline branch. With no images the user message
  // keeps just its text part.
  for (const MultimodalImageInput& image : images) {
    // Inline data wins over the address whenever both are present.
    std::string url = image.base64_data
                          ? concat("data:", image_input_mime_type(image), ";base64,", *image.base64_data)
                          : image.url;
    Json image_url = Json::object();
    image_url["url"] = std::move(url);
    Json part = Json::object();
    part["image_url"] = std::move(image_url);
    part["type"] = "image_url";
    parts.push_back(std::move(part));
  }
  Json messages = Json::array();
  messages.push_back(openai_message("system", Json(kMultimodalPreprocessorPrompt)));
  messages.push_back(openai_message("user", std::move(parts)));
  return one_shot_body(model, std::move(messages), max_tokens);
}

std::optional<std::string> openai_response_text(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto choices = reply.find("choices");
  // The emptiness test must come before front(), which is undefined on an empty array.
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return std::nullopt;
  // Later choices are ignored, even when the first one gives no text.
  return openai_choice_text(choices->front());
}

}  // namespace halvet
