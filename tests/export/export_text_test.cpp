/*
 * Checks the text helpers behind the exports: finding headings and sources sections, splitting
 * list and table lines, locating addresses, cleaning up a reply, turning Markdown into plain text
 * and choosing the label language. Nearly all of the tests are tables of input and expected
 * result, printed with the input on failure. The cases sit on the edges of each rule, so a change
 * in a helper should show up as one failing row.
 */
#include "export/export_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(ExportText, FirstHeadingTextSkipsEmptyHeadingsAndNeedsNoSpace) {
  struct Case {
    std::string markdown;
    std::optional<std::string> heading;
  };
  // Headings inside a fence do not count, and a fence closes only with a run of its own character
  // at least as long as the opening one. The three backticks inside the four-backtick fence
  // therefore leave "# in code" hidden, and "Outside" is found.
  const std::vector<Case> cases = {
      {"#\n## \n### Title\n", "Title"},
      {"#hashtag", "hashtag"},
      {"plain\ntext\n", std::nullopt},
      {"```sh\n# install\n```\n", std::nullopt},
      {"~~~\n# in code\n~~~\n# After", "After"},
      {"````\n```\n# in code\n````\n## Outside", "Outside"},
      {"  ##  Spaced  \r\nnext", "Spaced"},
  };
  for (const Case& c : cases) EXPECT_EQ(first_heading_text(c.markdown), c.heading) << c.markdown;
}

TEST(ExportText, SourcesHeadingsInEveryLanguage) {
  // Blanks around the heading and letter case are ignored, but the whole text must match. A colon,
  // an extra word or a longer Chinese phrase is enough to fail below.
  for (const char* yes : {" References ", "SOURCE LIST", "sources", "Reference list", "来源", "参照元", "参考资料", "参考文献"})
    EXPECT_TRUE(is_sources_heading(yes)) << yes;
  for (const char* no : {"Sources:", "My sources", "", "来源说明"}) EXPECT_FALSE(is_sources_heading(no)) << no;
}

TEST(ExportText, StripListMarker) {
  struct Case {
    std::string line;
    std::optional<std::string> rest;
  };
  // The marker must be followed by a space; a tab does not count. A lone "-" is a marker with
  // empty rest, which differs from nullopt, meaning no marker at all.
  const std::vector<Case> cases = {
      {"12. item", "item"}, {"12.item", std::nullopt}, {"-", ""},          {"-item", std::nullopt},
      {"  * x", "x"},       {"+ y", "y"},              {"-\tx", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto rest = strip_list_marker(c.line);
    EXPECT_EQ(rest ? std::optional<std::string>(std::string(*rest)) : std::nullopt, c.rest) << c.line;
  }
}

TEST(ExportText, TableRowsAndDelimiters) {
  // A row of nothing but bars has no cells, while an empty cell between filled ones is kept so
  // that the columns stay aligned.
  EXPECT_TRUE(split_export_table_row("|||").empty());
  EXPECT_EQ(split_export_table_row("a||b"), (std::vector<std::string>{"a", "", "b"}));
  // An escaped bar belongs to the cell and loses its backslash. A backslash at the very end of the
  // row, as in the next check, is dropped.
  EXPECT_EQ(split_export_table_row("| a | b\\|c |"), (std::vector<std::string>{"a", "b|c"}));
  EXPECT_EQ(split_export_table_row("| x\\"), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(is_table_delimiter_row("|---|:--:|"));
  EXPECT_TRUE(is_table_delimiter_row("| --- | :-: |"));
  // Every cell needs at least one dash, with colons only at its ends, so a blank cell, a lone
  // colon or a stray letter rejects the whole row.
  EXPECT_FALSE(is_table_delimiter_row("| |---|"));
  EXPECT_FALSE(is_table_delimiter_row("|:-:x|"));
  EXPECT_FALSE(is_table_delimiter_row("|:|"));
  EXPECT_FALSE(is_table_delimiter_row(""));
}

TEST(ExportText, FindBareUrlSkipsLinkedAddresses) {
  struct Case {
    std::string text;
    std::optional<std::size_t> at;
  };
  // Positions are byte offsets: the two Chinese characters take three bytes each, so with the
  // blank the address starts at 7. An address right after a parenthesis, angle bracket or quote is
  // passed over. In the second case the search skips the one at 5 and returns 28.
  const std::vector<Case> cases = {
      {"https://a.example", 0},
      {"see (https://a.example) and http://b.example", 28},
      {"<https://a.example> 'http://b.example' x https://c.example", 41},
      {"[l](https://a.example)", std::nullopt},
      {"no address", std::nullopt},
      {"httpx://a http:/b https://c", 18},
      {"中文 https://a", 7},
  };
  for (const Case& c : cases) EXPECT_EQ(find_bare_url(c.text), c.at) << c.text;
}

TEST(ExportText, SplitUrlTrailing) {
  struct Case {
    std::string text;
    std::string url;
    std::string trailing;
  };
  // The address ends at the first blank, and what follows is in neither part. Final punctuation
  // moves to trailing, but a closing parenthesis moves only if it has no partner: "p)." gives ")."
  // while "w_(x)" stays whole. An ellipsis stays with the address.
  const std::vector<Case> cases = {
      {"https://a.example/p). more", "https://a.example/p", ")."},
      {"https://a.example/w_(x) tail", "https://a.example/w_(x)", ""},
      {"https://a.example/more...", "https://a.example/more...", ""},
      {"https://a.example/x,;", "https://a.example/x", ",;"},
      {"https://a.example/((x)", "https://a.example/((x)", ""},
      {".", "", "."},
      {" https://a", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    const UrlSplit split = split_url_trailing(c.text);
    EXPECT_EQ(split.url, c.url) << c.text;
    EXPECT_EQ(split.trailing, c.trailing) << c.text;
  }
}

TEST(ExportText, NormalizeUnwrapsAFencedReplyAndLinksSourceLines) {
  EXPECT_EQ(normalize_export_text("```markdown\n# T\n```"), "# T\n");
  // A fence with nothing in it is as empty as blank input, and both report the same error.
  EXPECT_EQ(normalize_export_text("```\n```"), std::unexpected(std::string("Export content is empty")));
  EXPECT_EQ(normalize_export_text(" \n\t "), std::unexpected(std::string("Export content is empty")));
  // The full stop is split from the address first, so it lands after the link and not inside it.
  EXPECT_EQ(normalize_export_text("- [S1] Title, retrieved_at: 2024-01-01, https://a.example/p."),
            "- [S1] Title, retrieved_at: 2024-01-01, [View source](https://a.example/p).\n");
  // Inside a fence, and without a locator mark, lines stay as written.
  EXPECT_EQ(normalize_export_text("x\n```\n- [S1] locator: a https://a.example\n```"),
            "x\n```\n- [S1] locator: a https://a.example\n```\n");
  EXPECT_EQ(normalize_export_text("- [S1] plain https://a.example"), "- [S1] plain https://a.example\n");
  // An address already in parentheses stays; the bare one after it is linked.
  EXPECT_EQ(normalize_export_text("x\n  * [S2] paper X (https://a.example) https://b.example"),
            "x\n  * [S2] paper X (https://a.example) [View source](https://b.example)\n");
}

TEST(ExportText, MarkdownToPlainText) {
  struct Case {
    std::string markdown;
    std::string plain;
  };
  // A link whose text equals its address is written once; otherwise the address follows in
  // parentheses. An image without alt text becomes "Image". Raw tags vanish but the text between
  // them stays, and quotes, dashes and dots become typographic. A bare address is left as it is.
  const std::vector<Case> cases = {
      {"**Bold** and *it* `code`", "Bold and it code"},
      {"![](c.png)", "Image (c.png)"},
      {"![Chart](c.png)", "Chart (c.png)"},
      {"see![x](y.png)", "see x (y.png)"},
      {"[https://a.example](https://a.example)", "https://a.example"},
      {"<https://a.example>", "https://a.example"},
      {"[site](https://a.example) ok", "site (https://a.example) ok"},
      {"[](https://a.example)", "(https://a.example)"},
      {"a https://bare.example b", "a https://bare.example b"},
      {"line one\nline two", "line one\nline two"},
      {"a\n\n---\n\nb", "a\n---\nb"},
      {"x <b>raw</b> y[^1]\n\n[^1]: note", "x raw ynote"},
      {"\"quoted\" -- text...", "\u201cquoted\u201d \u2013 text\u2026"},
      {"> [!NOTE]\n> careful", "careful"},
      {"- [ ] task", "task"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_to_plain_text(c.markdown), c.plain) << c.markdown;
}

TEST(ExportText, DetectExportLanguage) {
  // The pieces take several bytes in UTF-8, so the string constructor that repeats a single char
  // would not do.
  const auto repeat = [](std::string_view piece, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += piece;
    return out;
  };
  struct Case {
    std::string text;
    std::string language;
  };
  // Share and count both matter. Ten Chinese characters among 50 are 20% and stay English; among
  // 40 they are 25% and give "zh". Five kana among 15 letters stay English, yet six among 24 give
  // "ja". A sources heading overrides the counts: "## Sources" gives "en" even above 40 Chinese
  // characters. Text without letters falls back to "en".
  const std::vector<Case> cases = {
      {repeat("a", 40) + repeat("中", 10), "en"},
      {repeat("a", 30) + repeat("中", 10), "zh"},
      {repeat("か", 5), "ja"},
      {repeat("a", 10) + repeat("か", 5), "en"},
      {repeat("a", 18) + repeat("か", 6), "ja"},
      {"## Sources\n" + repeat("中", 40), "en"},
      {repeat("中", 3) + "\n## 来源\n" + repeat("か", 40), "zh"},
      {"", "en"},
      {"123 !!", "en"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_export_language(c.text), c.language) << c.text;
}

TEST(ExportText, LabelsByLanguage) {
  EXPECT_EQ(export_labels("ja").sources_heading, "参照元");
  EXPECT_EQ(export_labels("ja").source_link, "ソースを開く");
  EXPECT_EQ(export_labels("zh").used_in, "用于章节");
  // An unknown language gets the English labels.
  EXPECT_EQ(export_labels("xx").source_link, "View source");
}

TEST(ExportText, LinesDropOneCarriageReturnEach) {
  // The last line loses its carriage return even without a line feed after it.
  EXPECT_EQ(export_lines("a\r\nb\r"), (std::vector<std::string_view>{"a", "b"}));
  // A final line break ends the last line and does not open an empty one.
  EXPECT_EQ(export_lines("a\n"), (std::vector<std::string_view>{"a"}));
  EXPECT_TRUE(export_lines("").empty());
}

}  // namespace
}  // namespace halvet
