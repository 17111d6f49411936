/*
 * Turns loosely typed JSON members into optional text: the lookups all end in nonblank_text_of,
 * which treats an absent member, a non-string and a blank string alike, so callers handle a single
 * kind of absence.
 */
#include "infra/json_fields.h"

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

std::optional<std::string> nonblank_text_of(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view text = trim(value->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  // Copied out, since the trimmed text is only a view into the JSON value.
  return std::string(text);
}

std::optional<std::string> nonblank_member(const Json& object, std::string_view key) {
  return nonblank_text_of(json_member(object, key));
}

std::optional<std::string> first_nonempty_string_field(const Json& object, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    if (std::optional<std::string> text = nonblank_member(object, key)) return text;
  }
  return std::nullopt;
}

}  // namespace halvet
