/*
 * Tries the request's language, then the fallback, and turns the normalised "zh" into the reply
 * code "cn", which scheduler_reply_language maps back to "zh" for scheduler texts.
 */
#include "chat/setup/setup_helpers.h"

#include "runtime/prefs.h"

namespace halvet {

std::string reply_language_from_ui_language(std::optional<std::string_view> ui_language,
                                            std::optional<std::string_view> fallback) {
  std::optional<std::string> language = normalize_ui_language(ui_language);
  if (!language) language = normalize_ui_language(fallback);
  if (!language) return "en";
  if (*language == "zh") return "cn";
  if (*language == "ja") return "ja";
  return "en";
}

}  // namespace halvet
