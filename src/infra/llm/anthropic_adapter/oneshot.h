#pragma once
// One-shot Anthropic messages bodies (no streaming, no tools, no cache markers) for side
// calls and the action reviewer, the image preprocessor body, and the reader of a whole
// reply's answer text. The callers post the bodies to "{base}/messages" themselves.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/openai_adapter/oneshot.h"

namespace halvet {

// {max_tokens, messages: [{role "user", content [text block of user_text]}], model,
// stream: false, system: [text block of system_text]}. Texts are sent unchanged, also
// when empty.
Json build_anthropic_request(std::string_view model, std::string_view system_text, std::string_view user_text,
                             std::uint32_t max_tokens);

// The `text` of every element of the reply's `content` whose `type` is "text" and whose
// `text` is a string, joined in order with nothing between; empty when there is none.
std::string anthropic_response_text(const Json& reply);

// The same body with the preprocessor prompt as system text and a user message of the
// instruction text followed by one image block per image: inline data as a base64 source
// (its MIME type, else "image/png"), otherwise a url source with the image's url.
Json anthropic_image_request(std::string_view model, std::string_view instruction,
                             const std::vector<MultimodalImageInput>& images, std::uint32_t max_tokens);

}  // namespace halvet
