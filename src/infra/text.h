#pragma once
// UTF-8 and text helpers shared by every subsystem.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

namespace halvet {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values > U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Copy of `text` with every ill-formed sequence replaced by U+FFFD (maximal subparts,
// as the Unicode standard recommends).
std::string sanitize_utf8(std::string_view text);

// Decodes the scalar value at `pos` and advances `pos`; an ill-formed sequence yields
// U+FFFD and advances past its maximal subpart. Precondition: pos < text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Number of scalar values (ill-formed sequences count one each).
std::size_t scalar_count(std::string_view text);

// Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);

namespace text_detail {
inline void append_part(std::string& out, std::string_view text) { out += text; }
template <std::integral T>
void append_part(std::string& out, T value) {
  out += std::to_string(value);
}
}  // namespace text_detail

// Joins texts and integers into one string, for log lines. A bool or char argument would
// be written as a number: convert those to text first.
template <class... Parts>
std::string concat(const Parts&... parts) {
  std::string out;
  (text_detail::append_part(out, parts), ...);
  return out;
}

// Removes Unicode white space at both ends.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII-only case mapping (A-Z / a-z); other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
// The text without every '/' at its end (a base URL before a path is appended).
std::string_view without_trailing_slashes(std::string_view text);

}  // namespace halvet
