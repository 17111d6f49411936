/*
 * Checks how Markdown is turned into a title and a list of typed blocks. The small builders make
 * the expected blocks by hand, and whole trees are then compared with ==. One table covers
 * complete documents, while the parsers for single heading, list and image lines are also called
 * directly to fix their edge cases. The last test feeds very deep and very long input, where quote
 * nesting has to stop at a cap.
 */
#include "export/export_document.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace halvet {
namespace {

// The inner braces build the heading and the outer ones wrap it in ExportBlock, whose value is the
// variant that the last test inspects.
ExportBlock block_heading(std::string text, std::uint8_t level) { return {ExportHeading{std::move(text), level}}; }
ExportBlock block_paragraph(std::string text) { return {ExportParagraph{std::move(text)}}; }
ExportBlock block_code(std::string text) { return {ExportCode{std::move(text)}}; }
ExportBlock block_quote(std::vector<ExportBlock> blocks) { return {ExportQuote{std::move(blocks)}}; }
ExportBlock block_image(std::string alt, std::string url) { return {ExportImage{std::move(alt), std::move(url), std::nullopt}}; }
ExportBlock block_list(bool ordered, std::vector<ExportListItem> items) { return {ExportList{std::move(items), ordered}}; }
ExportBlock block_table(std::vector<std::string> header, std::vector<std::vector<std::string>> rows) {
  return {ExportTable{std::move(header), std::move(rows)}};
}

TEST(ExportDocument, TitlesAndBlocks) {
  struct Case {
    std::string markdown;
    std::string title;
    std::vector<ExportBlock> blocks;
  };
  // The title is the heading's text before inline reduction. A level 1 heading is dropped when its
  // reduced text equals that title, so "Report" goes, though only the first time, while "Q1
  // review" stays because the title still has its asterisks. An item's depth is its leading spaces
  // halved: three give 1, four give 2, and a tab gives 0. A change between bullets and numbers
  // starts a new list at depth 0 but not deeper down. Table rows are padded or cut to the header's
  // width.
  const std::vector<Case> cases = {
      {"# Report\n\nSome text", "Report", {block_paragraph("Some text")}},
      {"## Summary\ntext", "Summary", {block_heading("Summary", 2), block_paragraph("text")}},
      {"# **Q1** review\n\nx", "**Q1** review", {block_heading("Q1 review", 1), block_paragraph("x")}},
      {"# Report\n\na\n\n# Report\n\nb", "Report", {block_paragraph("a"), block_heading("Report", 1), block_paragraph("b")}},
      {"no heading here", "Chat Report", {block_paragraph("no heading here")}},
      {"Intro\n\n```sh\n# install\n```\n", "Chat Report", {block_paragraph("Intro"), block_code("# install")}},
      {"1. a\n\n2. b", "Chat Report", {block_list(true, {{"a", 0, 1}}), block_list(true, {{"b", 0, 2}})}},
      {"- a\n1. b", "Chat Report", {block_list(false, {{"a", 0}}), block_list(true, {{"b", 0, 1}})}},
      {"1. Load\n2. Group it\n   - by region\n3. Write", "Chat Report",
       {block_list(true, {{"Load", 0, 1}, {"Group it", 0, 2}, {"by region", 1}, {"Write", 0, 3}})}},
      {"- a\n  7. b\n- c", "Chat Report", {block_list(false, {{"a", 0}, {"b", 1, 7}, {"c", 0}})}},
      {"- top\n  - child\n    - grandchild\n\t- x", "Chat Report",
       {block_list(false, {{"top", 0}, {"child", 1}, {"grandchild", 2}, {"x", 0}})}},
      // "- " opens an empty item for the inline reduction, which leaves only "-item".
      {"- \n-item", "Chat Report", {block_paragraph("-item")}},
      // One paragraph of both lines; the reduction runs its blocks together.
      {"Intro\n> quoted", "Chat Report", {block_paragraph("Introquoted")}},
      {">> deep", "Chat Report", {block_quote({block_paragraph("deep")})}},
      {"> > deep", "Chat Report", {block_quote({block_quote({block_paragraph("deep")})})}},
      {">\n\nafter", "Chat Report", {block_paragraph("after")}},
      {"> ```\n> ```\n\nafter", "Chat Report", {block_paragraph("after")}},
      {"> a\n>\n> b\nc", "Chat Report", {block_quote({block_paragraph("a"), block_paragraph("b")}), block_paragraph("c")}},
      {"| a | b |\n|---|---|\n| 1 |", "Chat Report", {block_table({"a", "b"}, {{"1", ""}})}},
      {"| a | b |\n|---|---|\n| 1 | 2 | 3 |\n\ntext", "Chat Report", {block_table({"a", "b"}, {{"1", "2"}}), block_paragraph("text")}},
      {"| a | b |\n|---|---|\nplain", "Chat Report", {block_table({"a", "b"}, {}), block_paragraph("plain")}},
      {"| a | b |\nnot a delimiter", "Chat Report", {block_paragraph("| a | b |\nnot a delimiter")}},
      {"```json\n{\"a\": 1}  \n", "Chat Report", {block_code("{\"a\": 1}")}},
      {"![Chart](c.png)", "Chat Report", {block_image("Chart", "c.png")}},
      {"![*Big* chart](c.png)", "Chat Report", {block_image("Big chart", "c.png")}},
      {"![Chart](c.png) see above", "Chat Report", {block_paragraph("Chart (c.png) see above")}},
      {"![a](x.png)![b](y.png)", "Chat Report", {block_paragraph("a (x.png) b (y.png)")}},
      {"[![a](x.png)](https://e.example)", "Chat Report", {block_paragraph("a (x.png) (https://e.example)")}},
      {"#hashtag", "hashtag", {}},
      {"####### seven", "seven", {block_paragraph("####### seven")}},
      {"text\n---\nmore", "Chat Report", {block_paragraph("textmore")}},
  };
  for (const Case& c : cases) {
    // A row without blocks makes parse_export_document fail, so "#hashtag" is skipped here and
    // checked by itself below.
    if (c.blocks.empty()) continue;
    Result<ExportDocument> document = parse_export_document(c.markdown);
    ASSERT_TRUE(document) << c.markdown << ": " << document.error();
    EXPECT_EQ(document->title, c.title) << c.markdown;
    EXPECT_EQ(document->blocks, c.blocks) << c.markdown;
  }
  // '#hashtag' is a level-1 heading: it is the title and is dropped, leaving nothing.
  EXPECT_EQ(parse_export_document("#hashtag"), std::unexpected(std::string("Chat report is empty")));
  // Called with "other" as the title, the same line comes back as a heading block.
  Result<std::vector<ExportBlock>> kept = parse_markdown_blocks("#hashtag", "other", true);
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, std::vector<ExportBlock>{block_heading("hashtag", 1)});
}

TEST(ExportDocument, Failures) {
  EXPECT_EQ(parse_export_document(""), std::unexpected(std::string("Export content is empty")));
  // The two rules are content but produce no block, hence the other error; the empty fence below
  // counts as empty content.
  EXPECT_EQ(parse_export_document("---\n\n---\n"), std::unexpected(std::string("Chat report is empty")));
  EXPECT_EQ(parse_export_document("```\n```"), std::unexpected(std::string("Export content is empty")));
}

TEST(ExportDocument, LineParsers) {
  // A heading needs text after the hashes, though not a space, as "#Note" shows.
  EXPECT_FALSE(parse_heading_line("# "));
  EXPECT_FALSE(parse_heading_line("plain"));
  auto note = parse_heading_line("  #Note");
  ASSERT_TRUE(note);
  EXPECT_EQ(note->level, 1);
  EXPECT_EQ(note->text, "Note");
  auto six = parse_heading_line("###### [Six](https://x.example)");
  ASSERT_TRUE(six);
  EXPECT_EQ(six->level, 6);
  EXPECT_EQ(six->text, "Six (https://x.example)");

  // The marker must be followed by a space, for which a tab will not do, and an item whose text
  // reduces to nothing is refused.
  EXPECT_FALSE(parse_list_item_line("-\titem"));
  EXPECT_FALSE(parse_list_item_line("1.item"));
  EXPECT_FALSE(parse_list_item_line("- <!-- -->"));
  auto ordered = parse_list_item_line("   12. **step**");
  ASSERT_TRUE(ordered);
  EXPECT_TRUE(ordered->second);
  // Three leading spaces halve to depth 1, and 12 is the number as written.
  EXPECT_EQ(ordered->first, (ExportListItem{"step", 1, 12}));

  EXPECT_FALSE(parse_image_line("text"));
  // An image must be the whole line, without emphasis round it.
  EXPECT_FALSE(parse_image_line("**![a](b.png)**"));
  auto titled = parse_image_line("![ alt  text ](<my file.png> \"Title\")");
  ASSERT_TRUE(titled);
  // The alternative text is trimmed at its ends but keeps its inner spaces; the address loses its
  // angle brackets and the title after it.
  EXPECT_EQ(titled->alt, "alt  text");
  EXPECT_EQ(titled->url, "my file.png");

  EXPECT_EQ(fit_row_to_columns({"a"}, 3), (std::vector<std::string>{"a", "", ""}));
  EXPECT_EQ(fit_row_to_columns({"a", "b", "c"}, 2), (std::vector<std::string>{"a", "b"}));
}

// Hostile shapes end in a document, quickly and without deep recursion.
TEST(ExportDocument, DeepAndLongInputsStayBounded) {
  std::string markers;
  for (int i = 0; i < 100000; ++i) markers += "> ";
  markers += "deep";
  Result<ExportDocument> quoted = parse_export_document(markers);
  ASSERT_TRUE(quoted) << quoted.error();
  std::size_t depth = 0;
  // Points into quoted, which must stay alive during the walk. The walk is a loop, so the test
  // does not recurse either.
  const std::vector<ExportBlock>* level = &quoted->blocks;
  while (level->size() == 1 && std::holds_alternative<ExportQuote>(level->front().value)) {
    ++depth;
    level = &std::get<ExportQuote>(level->front().value).blocks;
  }
  // Only as many of the 100000 markers as the cap allows become quotes; what is left ends up in
  // one paragraph.
  EXPECT_EQ(depth, kMaxExportQuoteDepth);
  ASSERT_EQ(level->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ExportParagraph>(level->front().value));

  std::string nested;
  // The 10000 markers on one line make a single item, not nested ones. Each later line is indented
  // by two more spaces, so the last, with i = 1999, has 3998 spaces and depth 1999, and the items
  // number 1 + 2000.
  for (int i = 0; i < 10000; ++i) nested += "- ";
  nested += "leaf\n";
  for (int i = 0; i < 2000; ++i) nested += std::string(static_cast<std::size_t>(i) * 2, ' ') + "- item\n";
  Result<ExportDocument> lists = parse_export_document(nested);
  ASSERT_TRUE(lists) << lists.error();
  ASSERT_EQ(lists->blocks.size(), 1u);
  EXPECT_EQ(std::get<ExportList>(lists->blocks.front().value).items.size(), 2001u);
  EXPECT_EQ(std::get<ExportList>(lists->blocks.front().value).items.back().depth, 1999u);

  const std::string long_line(5 * 1024 * 1024, 'x');
  Result<ExportDocument> long_document = parse_export_document("# Big\n\n" + long_line);
  ASSERT_TRUE(long_document) << long_document.error();
  ASSERT_EQ(long_document->blocks.size(), 1u);
  // Only the length is compared, so a failure does not print five megabytes.
  EXPECT_EQ(std::get<ExportParagraph>(long_document->blocks.front().value).text.size(), long_line.size());
}

}  // namespace
}  // namespace halvet
