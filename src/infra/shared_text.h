#pragma once
// Small text operations shared by every subsystem. Lengths count Unicode scalar values,
// never bytes, and a cut never splits a character (an ill-formed UTF-8 sequence counts as
// one character and is kept or dropped whole). None of them fails.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvet {

// The first `max_chars` characters of the text (all of it when it is not longer).
std::string_view first_chars(std::string_view text, std::size_t max_chars);

// The text unchanged when it has at most `max_chars` characters; else its first
// `max_chars` characters followed by "..." (so three characters longer than the maximum).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

// The first `max_chars` characters, followed by "...[truncated]" when the text had more.
std::string truncate_with_marker(std::string_view text, std::size_t max_chars);

// Each entry trimmed, cut to 240 characters with truncate_chars and trimmed again; the
// entries left empty are dropped, the others keep their order.
std::vector<std::string> clean_text_items(std::span<const std::string> items);

// Puts the missing space after the one to six leading "#" of a heading line (indented by
// at most three spaces), outside fenced code blocks. Everything else, line endings
// included, is copied unchanged.
std::string fix_markdown_heading_spacing(std::string_view text);

// A setting read with read_config_env (a pushed override, else the process environment),
// trimmed; nothing when unset or blank.
std::optional<std::string> read_env_trimmed(std::string_view name);

}  // namespace halvet
