#pragma once
// One-shot OpenAI-compatible chat completion bodies (no streaming, no tools) for side calls
// and the action reviewer, the image preprocessor body, and the reader of a whole reply's
// answer text. The callers post the bodies with post_llm_json and judge the text themselves.
//
// The image input and the instruction text are shared by the image requests of every
// provider.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"

namespace halvet {

// One image for image analysis. With `base64_data` the image is sent inline (also when a
// `url` is set), otherwise by its `url`. Builders use "image/png" when `mime_type` is
// absent.
struct MultimodalImageInput {
  std::string url;
  std::optional<std::string> mime_type;
  std::optional<std::string> base64_data;
};

// The system text of every image preprocessor request.
inline constexpr std::string_view kMultimodalPreprocessorPrompt =
    "You are a multimodal preprocessor for another chat model. Return concise plain text only "
    "(no markdown code fences). Extract key visual facts, visible text (OCR), structure/layout "
    "clues, and ambiguities.";

// The MIME type an image is sent with: its own `mime_type` unchanged, else "image/png".
std::string image_input_mime_type(const MultimodalImageInput& image);

// "User instruction:\n{trimmed instruction or \"No explicit instruction provided.\"}\n\n"
// "Analyze the attached image(s). Provide a compact, task-oriented summary for a downstream
// chat model." The first text part of every image request's user message.
std::string image_instruction_text(std::string_view instruction);

// {max_tokens, messages: [system, user], model, stream: false}; both messages are present
// also when their texts are empty. Texts are sent unchanged.
Json build_openai_request(std::string_view model, std::string_view system_text, std::string_view user_text,
                          std::uint64_t max_tokens);

// {max_tokens, messages: [system preprocessor prompt, user parts], model, stream: false};
// the user parts are one text part with image_instruction_text(instruction), then one
// image_url part per image in order: the image's url, or a "data:{mime};base64,{data}"
// URL when it has inline data.
Json openai_image_request(std::string_view model, std::string_view instruction,
                          const std::vector<MultimodalImageInput>& images, std::uint64_t max_tokens);

// The answer text of a whole chat completion: the text of the first element of `choices`
// (its message content, else its refusal, by the lenient text rule), or nothing when
// `choices` is not a non-empty list or the choice gives no text. Never fails.
std::optional<std::string> openai_response_text(const Json& reply);

}  // namespace halvet
