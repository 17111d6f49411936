#pragma once
// Small pure helpers of turn setup: the reply language of a turn and the test for a
// follow-up message that widens a document search to further patent offices.
#include <optional>
#include <string>
#include <string_view>

namespace halvet {

// "cn", "ja" or "en": the request's UI language when it is one of "en", "zh", "ja" (trimmed,
// any ASCII case), else the fallback's the same way, else "en".
std::string reply_language_from_ui_language(std::optional<std::string_view> ui_language,
                                            std::optional<std::string_view> fallback);

// True when the trimmed, non-blank text both asks to widen a search ("also check",
// "include EP", "还要", ...) and names a patent office as a whole word. Both patterns
// ignore case.
bool matches_document_scope_pattern(std::string_view text);

}  // namespace halvet
