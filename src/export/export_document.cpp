/*
 * Parses export Markdown into a title and a flat list of blocks, with nesting only inside quotes.
 * parse_export_document settles the title and calls parse_markdown_blocks, which starts
 * parse_blocks_at at quote depth 0. That function walks the lines with one index, tries the block
 * kinds in a fixed order and calls itself for the content of a quote. The line parsers for
 * headings, list items and images decide by returning a value or none, and a line that fits no
 * kind starts a paragraph.
 */
#include "export/export_document.h"

#include "export/export_text.h"
#include "infra/answer_prose.h"
#include "infra/markdown.h"
#include "infra/text.h"

namespace halvet {

// Compares the nested blocks, so equality reaches down through quotes within quotes.
bool ExportQuote::operator==(const ExportQuote& other) const { return blocks == other.blocks; }

namespace {

// Uses a fresh tracker, so it tells whether the line would open a fence when none is open.
bool opens_fence(std::string_view line) { return FencedLines().feed(line); }

// One to six "#" and text after them: the acceptance test of parse_heading_line without
// reducing the text.
bool is_export_heading_line(std::string_view line) {
  const std::string_view trimmed = trim(line);
  std::size_t run = 0;
  while (run < trimmed.size() && trimmed[run] == '#') ++run;
  return run >= 1 && run <= 6 && !trim_start(trimmed.substr(run)).empty();
}

// The order of the tests is part of the grammar: fences come first so that code is never read as
// headings, tables or lists. Each branch moves the index past at least one line, which is what
// ends the loop. A new branch must keep both rules.
Result<std::vector<ExportBlock>> parse_blocks_at(std::string_view markdown, std::string_view title, bool drop_title,
                                                 std::size_t quote_depth) {
  Result<std::string> normalized = normalize_export_text(markdown);
  if (!normalized) return fail(std::move(normalized.error()));
  const std::vector<std::string_view> lines = export_lines(*normalized);
  std::vector<ExportBlock> blocks;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = trim(line);
    if (trimmed.empty() || trimmed == "---") {
      ++i;
      continue;
    }
    if (FencedLines fence; fence.feed(line)) {
      std::string code;
      std::size_t j = i + 1;
      // The closing line is still fed as part of the fence but leaves it no longer open, so the
      // loop stops on it and the index then steps over it. Without a closing line the code runs to
      // the end of the text.
      for (; j < lines.size() && fence.feed(lines[j]) && fence.open(); ++j) {
        if (j > i + 1) code += '\n';
        code.append(lines[j]);
      }
      i = j < lines.size() ? j + 1 : j;
      // Only the end is trimmed, because the indentation of the first code line is part of the
      // code.
      const std::string_view kept = trim_end(code);
      if (!kept.empty()) blocks.push_back({ExportCode{std::string(kept)}});
      continue;
    }
    if (std::optional<ParsedHeadingLine> heading = parse_heading_line(line)) {
      ++i;
      // Drops the title heading once, since the document carries it separately. The flag is
      // cleared at the first match, so a later identical heading stays as a block.
      if (drop_title && heading->level == 1 && heading->text == title) {
        drop_title = false;
        continue;
      }
      blocks.push_back({ExportHeading{std::move(heading->text), heading->level}});
      continue;
    }
    // A "|" alone does not make a table; the next line must be a delimiter row. Otherwise the line
    // goes on to the later tests.
    if (contains_text(line, "|") && i + 1 < lines.size() && is_table_delimiter_row(lines[i + 1])) {
      ExportTable table;
      table.header = split_export_table_row(line);
      i += 2;
      while (i < lines.size()) {
        const std::string_view row = lines[i];
        if (trim(row).empty()) {
          ++i;
          break;
        }
        if (!contains_text(row, "|") || is_table_delimiter_row(row)) break;
        // Rows are fitted to the header, so each row has exactly as many cells as the header.
        table.rows.push_back(fit_row_to_columns(split_export_table_row(row), table.header.size()));
        ++i;
      }
      blocks.push_back({std::move(table)});
      continue;
    }
    // At the depth limit a ">" line falls through to the tests below, which bounds the recursion
    // on deeply nested input.
    if (starts_with(trimmed, ">") && quote_depth < kMaxExportQuoteDepth) {
      std::string quoted;
      std::size_t j = i;
      for (; j < lines.size(); ++j) {
        const std::string_view part = trim(lines[j]);
        // Blank lines do not end a quote, so two quoted parts with only blank lines between them
        // become one block.
        if (!part.empty() && !starts_with(part, ">")) break;
        if (j > i) quoted += '\n';
        std::size_t run = 0;
        while (run < part.size() && part[run] == '>') ++run;
        // The whole leading run of ">" is removed at once: "> > a" leaves "> a", which nests one
        // level deeper, while ">> a" leaves "a".
        quoted.append(trim_start(part.substr(run)));
      }
      i = j;
      Result<std::vector<ExportBlock>> nested = parse_blocks_at(quoted, title, false, quote_depth + 1);
      // A quote that is empty or cannot be normalised gives no block, and parsing goes on after
      // it.
      if (nested && !nested->empty()) blocks.push_back({ExportQuote{std::move(*nested)}});
      continue;
    }
    if (std::optional<ParsedImageLine> image = parse_image_line(trimmed)) {
      ++i;
      blocks.push_back({ExportImage{std::move(image->alt), std::move(image->url), std::nullopt}});
      continue;
    }
    if (std::optional<std::pair<ExportListItem, bool>> first = parse_list_item_line(line)) {
      ExportList list;
      list.ordered = first->second;
      list.items.push_back(std::move(first->first));
      ++i;
      while (i < lines.size()) {
        // A blank line ends the list, so items after it start a new one.
        if (trim(lines[i]).empty()) {
          ++i;
          break;
        }
        std::optional<std::pair<ExportListItem, bool>> item = parse_list_item_line(lines[i]);
        // An item of the other kind stays only when it is deeper than the first item. After "- a",
        // the line "  1. b" has depth 1 and joins the list, while "1. b" has depth 0 and starts a
        // list of its own.
        if (!item || (item->second != list.ordered && item->first.depth <= list.items.front().depth)) break;
        list.items.push_back(std::move(item->first));
        ++i;
      }
      blocks.push_back({std::move(list)});
      continue;
    }
    // The first line is taken without a test, so a line refused by the branches above still moves
    // the index on.
    std::string paragraph(line);
    std::size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      const std::string_view next = lines[j];
      if (trim(next).empty() || opens_fence(next) || is_export_heading_line(next) || parse_list_item_line(next)) break;
      paragraph += '\n';
      paragraph.append(next);
    }
    i = j;
    std::string text = markdown_to_plain_text(trim(paragraph));
    if (!text.empty()) blocks.push_back({ExportParagraph{std::move(text)}});
  }
  return blocks;
}

}  // namespace

Result<ExportDocument> parse_export_document(std::string_view markdown) {
  Result<std::string> normalized = normalize_export_text(markdown);
  if (!normalized) return fail(std::move(normalized.error()));
  ExportDocument document;
  const std::optional<std::string> heading = first_heading_text(*normalized);
  document.title = heading && !trim(*heading).empty() ? *heading : std::string("Chat Report");
  Result<std::vector<ExportBlock>> blocks = parse_markdown_blocks(*normalized, document.title, true);
  if (!blocks) return fail(std::move(blocks.error()));
  // Also the outcome when the text holds only its title heading, because that heading was dropped.
  if (blocks->empty()) return fail("Chat report is empty");
  document.blocks = std::move(*blocks);
  return document;
}

// The title is compared exactly with the plain text of a heading, so it must be given without
// Markdown markup.
Result<std::vector<ExportBlock>> parse_markdown_blocks(std::string_view markdown, std::string_view title,
                                                       bool drop_title) {
  return parse_blocks_at(markdown, title, drop_title, 0);
}

std::optional<ParsedHeadingLine> parse_heading_line(std::string_view line) {
  if (!is_export_heading_line(line)) return std::nullopt;
  const std::string_view trimmed = trim(line);
  // Needs no bounds check: the acceptance test has shown that something other than "#" follows the
  // run. It also keeps the run within 1 to 6, so the cast loses nothing.
  std::size_t run = 0;
  while (trimmed[run] == '#') ++run;
  return ParsedHeadingLine{static_cast<std::uint8_t>(run), markdown_to_plain_text(trimmed.substr(run))};
}

// The flag in the pair is true for a numbered item. Depth is half the indentation, rounded down:
// three spaces give 1 and four give 2.
std::optional<std::pair<ExportListItem, bool>> parse_list_item_line(std::string_view line) {
  std::size_t indent = 0;
  while (indent < line.size() && (line[indent] == ' ' || line[indent] == '\t')) ++indent;
  const std::string_view rest = line.substr(indent);
  std::optional<std::uint64_t> number;
  std::size_t marker = 0;
  if (rest.size() >= 2 && (rest[0] == '-' || rest[0] == '*' || rest[0] == '+') && rest[1] == ' ') {
    marker = 2;
  } else {
    std::size_t digits = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
    // The space after the dot is required, so "2.5 km" is not a list item.
    if (digits == 0 || rest.substr(digits, 2) != ". ") return std::nullopt;
    // CommonMark takes at most nine digits; a longer run still reads as a list here, from 1.
    number = digits <= 9 ? parse_decimal_u64(rest.substr(0, digits)).value_or(1) : 1;
    marker = digits + 2;
  }
  std::string text = markdown_to_plain_text(trim(rest.substr(marker)));
  // A marker with no text left after reduction is not an item, so the line can still become part
  // of a paragraph.
  if (text.empty()) return std::nullopt;
  const bool ordered = number.has_value();
  return std::pair<ExportListItem, bool>{ExportListItem{std::move(text), indent / 2, number}, ordered};
}

// Accepts a line only if it is one image and nothing else but white space. "![a](b)" passes;
// trailing words, a second image or a link around it do not.
std::optional<ParsedImageLine> parse_image_line(std::string_view trimmed_line) {
  bool seen_image = false;
  bool in_image = false;
  bool other = false;
  ParsedImageLine image;
  walk_markdown_events(trimmed_line, export_markdown_options(), [&](const MarkdownEvent& event) {
    // The callback has no way to stop the walk, so once the line is refused the remaining events
    // are ignored.
    if (other) return;
    if (in_image) {
      switch (event.kind) {
        case MarkdownNodeKind::text:
        case MarkdownNodeKind::code:
          image.alt.append(event.literal);
          break;
        case MarkdownNodeKind::softbreak:
        case MarkdownNodeKind::linebreak:
          // A line break in the alt text becomes a single space, and none is added after an
          // existing one.
          if (image.alt.empty() || image.alt.back() != ' ') image.alt += ' ';
          break;
        case MarkdownNodeKind::image:
          if (!event.entering) in_image = false;
          break;
        default:
          break;
      }
      return;
    }
    switch (event.kind) {
      case MarkdownNodeKind::image:
        // The leaving event is normally taken by the in_image branch above, which is where the
        // flag is cleared.
        if (!event.entering) break;
        if (seen_image) {
          other = true;
          break;
        }
        seen_image = true;
        in_image = true;
        image.url = std::string(event.url);
        break;
      case MarkdownNodeKind::document:
      case MarkdownNodeKind::paragraph:
      case MarkdownNodeKind::softbreak:
      case MarkdownNodeKind::linebreak:
        break;
      case MarkdownNodeKind::text:
      case MarkdownNodeKind::code:
        if (!trim(event.literal).empty()) other = true;
        break;
      default:
        other = true;
        break;
    }
  });
  if (!seen_image || other) return std::nullopt;
  image.alt = std::string(trim(image.alt));
  return image;
}

// With three columns, a row of two cells gains an empty third, and a row of five loses its last
// two.
std::vector<std::string> fit_row_to_columns(std::vector<std::string> row, std::size_t columns) {
  row.resize(columns);
  return row;
}

}  // namespace halvet
