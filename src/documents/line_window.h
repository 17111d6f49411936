#pragma once
// The position of a returned window of lines within a whole text, and the small map
// helpers the text readers use to write their results. Results are JSON objects (members in
// name order); numbers are unsigned 64-bit and sums of them saturate.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/llm/token_estimate.h"

namespace halvet {

struct LineWindow {
  std::uint64_t start_line = 0;  // 1-based; 0 when no line is returned
  std::uint64_t end_line = 0;    // inclusive; 0 when no line is returned
  std::uint64_t total_lines = 0;
  bool has_more = false;
  bool is_complete = true;  // always !has_more
};

// The window of a reader that returns a whole text of `lines` lines.
LineWindow whole_text_window(std::uint64_t lines);

// Writes start_line, end_line, total_lines, has_more and is_complete into the map.
void put_line_window_fields(Json& map, const LineWindow& window);

void put_string_field(Json& map, std::string_view key, std::string value);
void put_u64_field(Json& map, std::string_view key, std::uint64_t value);
// The member as a non-negative JSON integer; nothing for an absent key, a value of another
// type, a negative number or a fraction (also one written like 3.0).
std::optional<std::uint64_t> get_u64_field(const Json& map, std::string_view key);

// Number of lines of a text split at line feeds, a final line feed not starting another
// line (an empty text has none).
std::uint64_t count_text_lines(std::string_view text);

}  // namespace halvet
