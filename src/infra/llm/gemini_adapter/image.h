#pragma once
// The Gemini body of the image preprocessor request, and the MIME type of an image that is
// sent by URL.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/openai_adapter/oneshot.h"
#include "infra/result.h"

namespace halvet {

// The image's own `mime_type` unchanged (also when empty); otherwise the extension of the
// last segment of its `url`'s path (after the last "." of a name that does not only begin
// with one), ASCII case ignored: png, jpg/jpeg, gif, webp, bmp. Nothing for any other
// extension, no extension, or a `url` that is no URL.
std::optional<std::string> image_mime_type(const MultimodalImageInput& image);

// {contents: [{parts: [{text: image_instruction_text(instruction)}, one part per image],
// role: "user"}], generationConfig: {maxOutputTokens}, systemInstruction: {parts: [{text:
// the preprocessor prompt}]}}. An image with `base64_data` is sent as inlineData
// {data, mimeType (its own, else "image/png")}, any other as fileData {fileUri: url,
// mimeType: image_mime_type}. An image sent by URL whose type is unknown fails with
// "Gemini image input requires a supported MIME type: {url}".
Result<Json> gemini_image_request(std::string_view instruction, const std::vector<MultimodalImageInput>& images,
                                  std::uint32_t max_tokens);

}  // namespace halvet
