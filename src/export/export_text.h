#pragma once
// Small pure helpers over export Markdown: line classification, normalisation of a reply,
// inline Markdown reduced to plain text, and the language of the labels an export adds.
// "Trim" removes Unicode white space; positions are byte offsets on character boundaries.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "infra/result.h"

namespace halvet {

// The fixed texts an export adds, by document language.
struct ExportLabels {
  std::string_view sources_heading;  // "Sources"
  std::string_view source_link;      // "View source"
  std::string_view used_in;          // "Used in"
};
// The labels of "en", "zh" or "ja"; any other code gives the English ones.
const ExportLabels& export_labels(std::string_view language);

// Lines split at line feeds, each without one trailing carriage return; a final line feed
// starts no empty last line.
std::vector<std::string_view> export_lines(std::string_view text);

// Outer fence of a wrapped reply removed, source-like list lines given "View source" links;
// ends with one line feed. Fails "Export content is empty" when nothing is left.
Result<std::string> normalize_export_text(std::string_view markdown);

// Inline Markdown (a heading, item or cell) as trimmed plain text: emphasis dropped, a link
// as its text and " (address)", an image as its alternative text and address.
std::string markdown_to_plain_text(std::string_view markdown);

// The text after the "#" run of the first line outside fenced code that starts with "#"
// (trimmed) and has text after it.
std::optional<std::string> first_heading_text(std::string_view markdown);

// "Sources", "References", "Source list", "Reference list" (any case), "来源", "参照元",
// "参考资料" or "参考文献", trimmed.
bool is_sources_heading(std::string_view text);

// The rest after a list marker ("- ", "* ", "+ ", "12. "; a lone "-", "*" or "+" gives an
// empty rest), or none.
std::optional<std::string_view> strip_list_marker(std::string_view line);

// Cells of a table line: outer bars removed, "\" escapes the next character, cells trimmed.
std::vector<std::string> split_export_table_row(std::string_view line);
bool is_table_delimiter_row(std::string_view line);

// Position of the first "http://" or "https://" that is not written directly after a
// quote, an apostrophe, "(" or "<".
std::optional<std::size_t> find_bare_url(std::string_view text);

// The address at the start of `text` (up to white space) without trailing ",", ";", "." or
// an unbalanced ")", and the characters cut off, in order.
struct UrlSplit {
  std::string_view url;
  std::string_view trailing;
};
UrlSplit split_url_trailing(std::string_view text);

// "en", "zh" or "ja" by the Latin letters, kana and ideographs before the sources heading.
std::string_view detect_export_language(std::string_view markdown);

}  // namespace halvet
