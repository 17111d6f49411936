#pragma once
// The export document model of the DOCX and PDF writers: a title and a flat list of typed
// blocks found by a line-based parser; inline Markdown inside a block is reduced to plain
// text once, here; cell texts, code, image alternative text and addresses stay as written.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "infra/result.h"

namespace halvet {

struct ExportBlock;

struct ExportListItem {
  std::string text;         // plain text, never empty
  std::uint64_t depth = 0;  // leading spaces and tabs / 2
  std::optional<std::uint64_t> number;  // the number written before an ordered item
  bool operator==(const ExportListItem&) const = default;
};

struct ExportHeading {
  std::string text;
  std::uint8_t level = 1;  // 1 to 6
  bool operator==(const ExportHeading&) const = default;
};
struct ExportParagraph {
  std::string text;  // the line feeds between its source lines remain
  bool operator==(const ExportParagraph&) const = default;
};
// Items of one kind at the first item's depth, and deeper items of either kind.
struct ExportList {
  std::vector<ExportListItem> items;
  bool ordered = false;  // the first item's kind
  bool operator==(const ExportList&) const = default;
};
struct ExportCode {
  std::string text;  // the raw lines, trailing white space removed
  bool operator==(const ExportCode&) const = default;
};
struct ExportQuote {
  std::vector<ExportBlock> blocks;
  bool operator==(const ExportQuote&) const;
};
struct ExportTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // each as long as the header
  bool operator==(const ExportTable&) const = default;
};
struct ExportImage {
  std::string alt;
  std::string url;
  std::optional<std::string> data;  // the image's bytes, filled in after parsing
  bool operator==(const ExportImage&) const = default;
};

struct ExportBlock {
  std::variant<ExportHeading, ExportParagraph, ExportList, ExportCode, ExportQuote, ExportTable, ExportImage> value;
  bool operator==(const ExportBlock&) const = default;
};

struct ExportDocument {
  std::string title;                // never empty
  std::vector<ExportBlock> blocks;  // never empty
};

// Quotes nest at most this deep; deeper markers stay in the innermost quote's text.
inline constexpr std::size_t kMaxExportQuoteDepth = 32;

// Fails with normalize_export_text's error, or "Chat report is empty" when nothing is left.
Result<ExportDocument> parse_export_document(std::string_view markdown);
// The blocks of the text; the first level-1 heading equal to `title` is dropped while
// `drop_title` holds.
Result<std::vector<ExportBlock>> parse_markdown_blocks(std::string_view markdown, std::string_view title,
                                                       bool drop_title);

struct ParsedHeadingLine {
  std::uint8_t level = 1;
  std::string text;
};
std::optional<ParsedHeadingLine> parse_heading_line(std::string_view line);
std::optional<std::pair<ExportListItem, bool>> parse_list_item_line(std::string_view line);  // item, ordered
struct ParsedImageLine {
  std::string alt;
  std::string url;
};
std::optional<ParsedImageLine> parse_image_line(std::string_view trimmed_line);
std::vector<std::string> fit_row_to_columns(std::vector<std::string> row, std::size_t columns);

}  // namespace halvet
