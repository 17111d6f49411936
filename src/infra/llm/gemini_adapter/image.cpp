/*
 * Turns an instruction and a list of images into one Gemini request body, and works out the MIME
 * type of an image sent by URL from the extension in its path. The instruction part comes first
 * and the image parts follow in input order. One URL image without a known type fails the whole
 * request, so a partly filled body never comes back.
 */
#include "infra/llm/gemini_adapter/image.h"

#include <utility>

#include "infra/llm/gemini_adapter/request.h"
#include "infra/llm/gemini_adapter/url.h"
#include "infra/text.h"

namespace halvet {

std::optional<std::string> image_mime_type(const MultimodalImageInput& image) {
  if (image.mime_type) return *image.mime_type;
  auto path = url_path(image.url);
  if (!path) return std::nullopt;
  // The view points into the string held by `path`, so `path` must stay alive while `name` is in
  // use.
  std::string_view name(*path);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  // A name such as ".png" has no extension, "a.b.PNG" gives "png", and "photo." gives an empty
  // extension that matches nothing below.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string extension = ascii_lower(name.substr(dot + 1));
  if (extension == "png") return "image/png";
  if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
  if (extension == "gif") return "image/gif";
  if (extension == "webp") return "image/webp";
  if (extension == "bmp") return "image/bmp";
  return std::nullopt;
}

Result<Json> gemini_image_request(std::string_view instruction, const std::vector<MultimodalImageInput>& images,
                                  std::uint32_t max_tokens) {
  Json parts = Json::array({gemini_text_part(image_instruction_text(instruction))});
  for (const MultimodalImageInput& image : images) {
    // Inline data wins even when a URL is set as well, and this branch cannot fail for want of a
    // type.
    if (image.base64_data) {
      parts.push_back(
          Json{{"inlineData", Json{{"mimeType", image_input_mime_type(image)}, {"data", *image.base64_data}}}});
      continue;
    }
    auto mime = image_mime_type(image);
    if (!mime) return fail(concat("Gemini image input requires a supported MIME type: ", image.url));
    parts.push_back(Json{{"fileData", Json{{"mimeType", std::move(*mime)}, {"fileUri", image.url}}}});
  }
  return Json{{"systemInstruction", Json{{"parts", Json::array({gemini_text_part(kMultimodalPreprocessorPrompt)})}}},
              {"contents", Json::array({Json{{"role", "user"}, {"parts", std::move(parts)}}})},
              {"generationConfig", Json{{"maxOutputTokens", max_tokens}}}};
}

}  // namespace halvet
