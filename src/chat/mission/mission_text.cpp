/*
 * Cleans and bounds mission texts and reads them from model JSON. json_text_list sends each string
 * through capped_json_text, then the whole list through normalize_text_list, which relies on
 * push_unique_capped to refuse repeats.
 */
#include "chat/mission/mission_text.h"

#include <nlohmann/json.hpp>

#include "chat/transcript/block_text.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t kMessageMaxChars = 12000;
constexpr std::size_t kJsonTextMaxChars = 1200;
constexpr std::size_t kListItemMaxChars = 240;

}  // namespace

std::string clean_message_text(std::string_view text) {
  const std::string normalized = normalize_block_text(std::string(text));
  return truncate_chars(trim(normalized), kMessageMaxChars);
}

bool push_unique_capped(std::vector<std::string>& list, std::string item) {
  if (list.size() >= kMissionListCap) return false;
  // A view into item, so it must not be used after the move below.
  const std::string_view wanted = trim(item);
  for (const std::string& existing : list) {
    // Case counts: "Use tabs" and "use tabs" are both kept.
    if (trim(existing) == wanted) return false;
  }
  list.push_back(std::move(item));
  return true;
}

std::optional<std::string> capped_json_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty() || ascii_lower(text) == "null") return std::nullopt;
  return truncate_chars(text, kJsonTextMaxChars);
}

std::vector<std::string> normalize_text_list(std::span<const std::string> texts) {
  std::vector<std::string> out;
  for (const std::string& text : texts) {
    if (out.size() >= kMissionListCap) break;
    // Cutting precedes the duplicate test, so long texts that differ only past the cut become one
    // item.
    std::string item = truncate_chars(trim(clean_message_text(text)), kListItemMaxChars);
    if (item.empty()) continue;
    push_unique_capped(out, std::move(item));
  }
  return out;
}

std::vector<std::string> json_text_list(const Json* value) {
  std::vector<std::string> texts;
  if (value != nullptr && value->is_array()) {
    for (const Json& element : *value) {
      // Unusable elements are skipped without losing the rest: ["a", 3, "null"] passes on only
      // "a".
      if (auto text = capped_json_text(&element)) texts.push_back(std::move(*text));
    }
  } else if (auto text = capped_json_text(value)) {
    texts.push_back(std::move(*text));
  }
  return normalize_text_list(texts);
}

}  // namespace halvet
