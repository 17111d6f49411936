/*
 * Reduces a UI language setting to a reply language code, and a message to a yes or no on whether
 * it widens a document search, which takes a hit from two separate patterns on the same trimmed
 * text.
 */
#include "chat/chat_flow_turn_setup/setup_helpers.h"

#include "infra/regex.h"
#include "infra/text.h"
#include "runtime/prefs.h"

namespace halvet {

namespace {

const LazyRegex kScopeRefinementPattern{
    R"((?i)(not\s+only|also\s+need|also\s+check|expand\s+to|include\s+(cn|us|ep|wo|jp|kr|pct)|check\s+(cn|us|ep|wo|jp|kr|pct)|不限于|不仅|也要|也需要|也查|还要|补充查|扩展到|扩大到))"};
// The word boundaries matter: "include Epson" passes the pattern above through its "Ep" but fails
// here, while "include EP" passes both.
const LazyRegex kJurisdictionHintPattern{R"((?i)\b(cn|us|ep|wo|jp|kr|pct|wipo|epo|uspto)\b)"};

// A match attempt that yields no value counts as a miss.
bool regex_hits(const LazyRegex& regex, std::string_view text) {
  const auto hit = regex->is_match(text);
  return hit && *hit;
}

}  // namespace

std::string reply_language_from_ui_language(std::optional<std::string_view> ui_language,
                                            std::optional<std::string_view> fallback) {
  std::optional<std::string> language = normalize_ui_language(ui_language);
  if (!language) language = normalize_ui_language(fallback);
  if (!language) return "en";
  if (*language == "zh") return "cn";
  if (*language == "ja") return "ja";
  return "en";
}

bool matches_document_scope_pattern(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return false;
  return regex_hits(kScopeRefinementPattern, trimmed) && regex_hits(kJurisdictionHintPattern, trimmed);
}

}  // namespace halvet
