#pragma once
// UTF-8 and text helpers shared by every subsystem.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvet {

// True when `text` is well-formed UTF-8 (no overlongs, surrogates or values > U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Where the first invalid UTF-8 sequence starts, and how it reads ("invalid utf-8 sequence of
// N bytes from index I", "incomplete utf-8 byte sequence from index I"), or none when valid.
struct Utf8Fault {
  std::size_t index = 0;
  std::string description;
};
std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes);

// The number of trailing bytes that begin a well-formed sequence not yet complete (0 to 3),
// to be held back until the rest of a stream arrives.
std::size_t incomplete_utf8_tail(std::string_view bytes);

// Copy of `text` with every ill-formed sequence replaced by U+FFFD (maximal subparts,
// as the Unicode standard recommends).
std::string sanitize_utf8(std::string_view text);

// Copy of `text` as XML 1.0 may hold it: ill-formed sequences, C0 controls other than tab,
// line feed and carriage return, and U+FFFE and U+FFFF each become U+FFFD.
std::string xml_safe_text(std::string_view text);

// Decodes the scalar value at `pos` and advances `pos`; an ill-formed sequence yields
// U+FFFD and advances past its maximal subpart. Precondition: pos < text.size().
char32_t next_scalar(std::string_view text, std::size_t& pos);

// C0 controls, DEL, C1 controls and the line and paragraph separators U+2028/U+2029: what
// any line splitter might take as the end of a line, or a terminal as a command.
bool is_control_or_line_separator(char32_t c);

// Whether the text holds such a character or an ill-formed sequence.
bool has_control_chars(std::string_view text);

// The text with each such character written "\uXXXX" and each ill-formed byte "\xNN", so a
// message shows it instead of obeying it.
std::string escape_control_chars(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t scalar);

// Number of scalar values (ill-formed sequences count one each).
std::size_t scalar_count(std::string_view text);

// True when every byte is below 0x80 (such text is well-formed and has one scalar per byte).
bool is_ascii(std::string_view text);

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
// "true" or "false", for log lines.
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// ASCII-only case mapping (A-Z / a-z); other bytes unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
// Unicode lower-casing, one character to one (the C library's mapping under C.UTF-8; an
// ill-formed sequence becomes U+FFFD).
std::string unicode_lower(std::string_view text);
// Full Unicode lower-casing with the special casings that change a character's length
// ("İ" becomes "i" and U+0307), by libunistring; an ill-formed sequence becomes U+FFFD.
std::string unicode_full_lower(std::string_view text);
// The Unicode Alphabetic property (letters, letter numbers and marks that behave as
// letters).
bool is_unicode_alphabetic(char32_t c);
// The two-letter Unicode general category of a character ("Lu", "Nd", "No", ...); "Cn" for
// an unassigned one.
std::string_view unicode_general_category(char32_t c);

bool starts_with(std::string_view text, std::string_view prefix);
// How many times the byte occurs in the text (memchr, for texts of many megabytes).
std::size_t count_byte(std::string_view text, char byte);
inline bool contains_text(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
// 0-15 for a hexadecimal digit of either case, -1 for any other character.
int hex_digit_value(char c);
bool ends_with(std::string_view text, std::string_view suffix);
// The text without every '/' at its end (a base URL before a path is appended).
std::string_view without_trailing_slashes(std::string_view text);

// Every character other than an ASCII letter, digit, "_" or "-" becomes one "_" (a
// character of several bytes too), then "_" is trimmed from both ends; "item" when nothing
// remains. Letter case is kept.
std::string sanitize_slug(std::string_view text);

// The items in order with `separator` between each two ("" for no items).
std::string join_texts(std::span<const std::string> items, std::string_view separator);

// Every occurrence of `from` replaced by `to`, left to right; the replacement is not searched
// again. An empty `from` changes nothing.
std::string replace_all_text(std::string text, std::string_view from, std::string_view to);

// The text with exactly four characters written as entities: '"' as "&quot;", '&' as
// "&amp;", '<' as "&lt;" and '>' as "&gt;" (the apostrophe stays), for HTML text and for
// attribute values in double quotes.
std::string escape_html(std::string_view text);

// The number with two decimals, as printf's "%.2f" writes it ("0.50").
std::string two_decimals(double value);

// An unsigned 64-bit decimal: an optional leading "+" then one or more ASCII digits and
// nothing else (no white space); nothing for any other text or a value beyond 64 bits.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);

// The same for 128 bits (file times in milliseconds are stored so), without the "+": one or
// more ASCII digits and nothing else. u128_decimal (time.h) writes them.
std::optional<unsigned __int128> parse_decimal_u128(std::string_view text);

// ---- Lengths and cuts in characters -----------------------------------------------------
// Lengths count Unicode scalar values, never bytes, and a cut never splits a character (an
// ill-formed UTF-8 sequence counts as one character and is kept or dropped whole).

// How many characters the text holds (bytes that start a UTF-8 sequence).
std::size_t char_count(std::string_view text);

// The first `max_chars` characters of the text (all of it when it is not longer).
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The longest start of the text within `max_bytes` that ends just after a line feed; when
// no line feed lies within, the longest start that ends at a character boundary. The whole
// text when it fits.
std::string_view prefix_at_line_end(std::string_view text, std::size_t max_bytes);

// The text unchanged when it has at most `max_chars` characters; else its first
// `max_chars` characters followed by "..." (so three characters longer than the maximum).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

inline constexpr std::string_view kTruncationMarker = "...[truncated]";

// The first `max_chars` characters, followed by "...[truncated]" when the text had more.
std::string truncate_with_marker(std::string_view text, std::size_t max_chars);

// The first `max_chars` characters, followed by one "…" (an ellipsis character) when the
// text had more; a text of at most `max_chars` characters is returned unchanged.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars);

// Each entry trimmed, cut to 240 characters with truncate_chars and trimmed again; the
// entries left empty are dropped, the others keep their order.
std::vector<std::string> clean_text_items(std::span<const std::string> items);

// Lines split at line feeds; a carriage return just before a line feed belongs to the
// break; a last line without a line feed counts; an empty text has no lines.
std::vector<std::string_view> text_lines(std::string_view text);

// Puts the missing space after the one to six leading "#" of a heading line (indented by
// at most three spaces), outside fenced code blocks. Everything else, line endings
// included, is copied unchanged.
std::string fix_markdown_heading_spacing(std::string_view text);

// application/x-www-form-urlencoded, one name or value: A-Z a-z 0-9 "*-._" stay, a space
// becomes "+", every other byte (":" and "/" included) "%XX" with upper-case hex digits.
std::string form_url_encode(std::string_view text);
// "name=value" pairs joined with "&", each side encoded as above.
std::string form_url_encode_pairs(std::span<const std::pair<std::string, std::string>> pairs);
// "%XX" becomes its byte; a "%" not followed by two hex digits is kept as it is. The result
// may not be UTF-8.
std::string percent_decode(std::string_view text);
// The reverse of form_url_encode for one piece: "+" becomes a space, then percent_decode.
std::string form_url_decode(std::string_view text);

}  // namespace halvet
