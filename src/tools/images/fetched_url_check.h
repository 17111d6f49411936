#pragma once
// The check that refuses a signed image URL the document fetch did not return text for
// text: a model that retypes a signed figure URL tends to alter its path or signature.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/live_session.h"

namespace halvet {

// Begins "https://", parses, and has a query parameter named (form-decoded, ASCII case
// ignored) "response-expires", "signature" or "sign".
bool is_signed_https_url(std::string_view text);

// Nothing when every signed URL among `urls` is the original source of a "fetch_remote"
// asset or an image URL of the manifest; else the message for the model. URLs that are not
// signed are never checked, and without any the manifest is not read.
std::optional<std::string> check_fetched_image_urls(const LiveSessionRuntime& runtime,
                                                    const std::vector<std::string>& urls);

}  // namespace halvet
