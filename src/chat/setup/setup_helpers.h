#pragma once
// Small pure helpers of turn setup: the reply language of a turn.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// "cn", "ja" or "en": the request's UI language when it is one of "en", "zh", "ja" (trimmed,
// any ASCII case), else the fallback's the same way, else "en".
std::string reply_language_from_ui_language(std::optional<std::string_view> ui_language,
                                            std::optional<std::string_view> fallback);

}  // namespace halvet
