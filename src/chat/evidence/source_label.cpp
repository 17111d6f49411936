/*
 * Reduces labels and selection keys to one spelling, so that callers can compare them as plain
 * strings.
 */
#include "chat/evidence/source_label.h"

#include <cstdint>

#include "infra/text.h"

namespace halvet {

std::optional<std::string> normalize_source_label(std::string_view text) {
  text = trim(text);
  auto is_bracket = [](char c) { return c == '[' || c == ']'; };
  while (!text.empty() && is_bracket(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_bracket(text.back())) text.remove_suffix(1);
  if (text.empty() || (text.front() != 'S' && text.front() != 's')) return std::nullopt;
  // "[s007]" parses as 7 and becomes "S7". Blanks just inside the brackets are not trimmed, so "[
  // S7 ]" gives none.
  const auto value = parse_decimal_u64(text.substr(1));
  if (!value || *value == 0 || *value > UINT32_MAX) return std::nullopt;
  return "S" + std::to_string(*value);
}

std::optional<std::string> lowercase_key(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  return ascii_lower(text);
}

}  // namespace halvet
