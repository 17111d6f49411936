/*
 * Describes which lines of a text a reader returned and writes that position, or single members,
 * into a JSON object. Line counts made here can be passed on to build the window of a whole text.
 */
#include "documents/line_window.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

LineWindow whole_text_window(std::uint64_t lines) {
  return LineWindow{.start_line = lines == 0 ? 0u : 1u, .end_line = lines, .total_lines = lines,
                    .has_more = false, .is_complete = true};
}

void put_line_window_fields(Json& map, const LineWindow& window) {
  map["start_line"] = window.start_line;
  map["end_line"] = window.end_line;
  map["total_lines"] = window.total_lines;
  map["has_more"] = window.has_more;
  map["is_complete"] = window.is_complete;
}

void put_string_field(Json& map, std::string_view key, std::string value) {
  map[std::string(key)] = std::move(value);
}

void put_u64_field(Json& map, std::string_view key, std::uint64_t value) { map[std::string(key)] = value; }

std::optional<std::uint64_t> get_u64_field(const Json& map, std::string_view key) {
  const Json* value = json_member(map, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // A non-negative integer may also be stored in the JSON value as signed, so it is checked for
  // its sign before the cast.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::uint64_t count_text_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto feeds = static_cast<std::uint64_t>(count_byte(text, '\n'));
  // "a\nb" has one feed and counts 2; "a\nb\n" has two feeds and also counts 2.
  return text.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace halvet
