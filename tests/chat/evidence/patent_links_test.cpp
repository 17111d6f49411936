// Links, standalone patent numbers, table rows and the patent indexes of the sources.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "chat/evidence/patent_links.h"

namespace halvet {
namespace {

// Exercises the steps that tie patent numbers in an answer to sources and links: finding Markdown
// links, finding a number as a separate token, measuring the stretch of text that belongs to a
// mention, and reading table rows. The last two tests build indexes from cards, one from number to
// labels and one from number to link. Patent cards come from indexed_patent_card, which varies
// only the id, number, record kind and link.
EvidenceCard indexed_patent_card(std::string id, std::string number, std::string kind, std::string url) {
  EvidenceCard card;
  card.id = std::move(id);
  card.source_type = "patent";
  // Must come before the next line, which moves the number away.
  card.source_id = "pn:" + number;
  card.patent_number = std::move(number);
  card.evidence_kind = std::move(kind);
  card.url_or_path = std::move(url);
  card.locator = "bibliography";
  return card;
}

TEST(PatentLinks, MarkdownLinks) {
  const std::string text = "see [a](b(c)d) and [x](y)";
  const std::vector<MarkdownLink> links = find_markdown_links(text);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].label, "a");
  EXPECT_EQ(links[0].target, "b(c)d");
  // Positions are half-open: the link starts at 4 and is ten characters long, so end is 14. The
  // inner parentheses are balanced, which keeps "b(c)d" whole.
  EXPECT_EQ(links[0].start, 4u);
  EXPECT_EQ(links[0].end, 14u);
  EXPECT_EQ(links[1].target, "y");
  EXPECT_TRUE(find_markdown_links("text [a](").empty());
  EXPECT_TRUE(find_markdown_links("[a] (b)").empty());
  ASSERT_EQ(find_markdown_links("[a\nb](c)").size(), 1u);
  // The outer link wins, and the inner one stays as plain text in its label instead of being
  // reported as a second link.
  const std::vector<MarkdownLink> nested = find_markdown_links("[a [b](c)](d)");
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].label, "a [b](c)");
  EXPECT_EQ(nested[0].target, "d");
  ASSERT_EQ(find_markdown_links("[a]()x").size(), 1u);
}

// The input is nothing but openers, 1 MiB of them in the large string, so no link can ever close.
TEST(PatentLinks, UnclosedBracketsStayLinear) {
  std::string small;
  for (int i = 0; i < 256 * 1024 / 2; ++i) small += "[(";
  std::string large;
  for (int i = 0; i < 1024 * 1024 / 2; ++i) large += "[(";
  // Taken after both strings are built, so their construction does not count towards the limit.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(find_markdown_links(large).empty());
  // A rescan per unclosed bracket would take minutes here; one pass takes milliseconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(find_markdown_links(small).empty());
}

TEST(PatentLinks, StandaloneTokens) {
  struct Row {
    const char* text;
    bool found;
  };
  // A Latin letter touching either end rules a hit out, while Chinese characters and punctuation
  // do not, and case is ignored. The search goes on after a rejected hit, as the last row shows.
  const Row rows[] = {{"专利CN112233445A。", true}, {"cn112233445a", true},  {"(CN112233445A)", true},
                      {"XCN112233445A", false},    {"CN112233445AB", false}, {"CN112233445AB CN112233445A", true}};
  for (const Row& row : rows) EXPECT_EQ(find_standalone_token(row.text, "CN112233445A").has_value(), row.found) << row.text;
  // The rejected token takes 13 characters and a blank follows, so the valid one starts at 14.
  EXPECT_EQ(find_standalone_token("CN112233445AB CN112233445A", "CN112233445A")->first, 14u);
}

TEST(PatentLinks, MentionSpans) {
  // In a table row the span stops at the pipe closing the cell, so a marker in the next cell is
  // not counted for this patent.
  const std::string row = "| CN112233445A [S3] | CN998877665B [S4] |";
  const auto in_row = locate_patent_mention(row, "CN112233445A");
  ASSERT_TRUE(in_row);
  EXPECT_EQ(row.substr(in_row->span_end, 1), "|");
  // Without cells the next patent number ends the span: [S3] belongs to the first number and [S4]
  // to the second.
  const std::string line = "CN112233445A [S3] CN998877665B [S4]";
  const auto in_line = locate_patent_mention(line, "CN112233445A");
  ASSERT_TRUE(in_line);
  EXPECT_EQ(in_line->span_end, line.find("CN998877665B"));
  // A mention inside a link is preferred to an earlier plain one, and its start is the link's
  // opening bracket, not the number.
  const std::string linked = "CN112233445A then [CN112233445A [S3]](x)";
  const auto mention = locate_patent_mention(linked, "CN112233445A");
  ASSERT_TRUE(mention);
  EXPECT_TRUE(mention->in_link);
  EXPECT_EQ(mention->start, linked.find('['));
  EXPECT_FALSE(locate_patent_mention("CN-112233445-A", "CN112233445A"));
}

TEST(PatentLinks, TextHelpers) {
  EXPECT_EQ(strip_citation_markers("See CN112233445A [S1] ( ) [S2]  "), "See CN112233445A");
  EXPECT_EQ(strip_citation_markers("A [S1] B"), "A B");
  EXPECT_EQ(split_table_row("|a|"), (std::vector<std::string>{"a"}));
  // A row needs both outer pipes; what lies between them is a cell even when empty, so "||" has
  // one cell and not zero.
  EXPECT_EQ(split_table_row("||"), (std::vector<std::string>{""}));
  EXPECT_FALSE(split_table_row("a|b"));
  EXPECT_FALSE(split_table_row("|a"));
  // The result is a zero-based column. Bold marks are ignored, and a header that is not recognised
  // gives no column, which differs from column 0.
  EXPECT_EQ(patent_number_column("| **Patent Number** | Title |"), 0u);
  EXPECT_EQ(patent_number_column("| 序号 | 公开专利号 |"), 1u);
  EXPECT_FALSE(patent_number_column("| Publication No. | Title |"));
  EXPECT_EQ(citation_suffix({}), "");
  EXPECT_EQ(citation_suffix({"S1", "S3"}), " [S1] [S3]");
  // The ideographic space U+3000 counts as whitespace like a blank or a line break.
  EXPECT_EQ(squeeze_whitespace("  a \n b\u3000c "), "a b c");
}

TEST(PatentLinks, LabelIndex) {
  // All three cards share one patent, since "cn 112233445 a" is brought to the same form. The
  // repeated S2 adds no second label, and three cards leave two candidates.
  const std::vector<EvidenceCard> sources{
      indexed_patent_card("S2", "CN112233445A", "search_record", "https://p/2"),
      indexed_patent_card("S5", "cn 112233445 a", "search_record", "https://p/5"),
      indexed_patent_card("S2", "CN112233445A", "fetch_record", "https://p/2"),
  };
  const PatentLabelIndex index = build_patent_label_index(sources);
  EXPECT_EQ(index.patent_numbers, (std::vector<std::string>{"CN112233445A"}));
  EXPECT_EQ(index.labels_by_patent.at("CN112233445A"), (std::vector<std::string>{"S2", "S5"}));
  EXPECT_EQ(index.candidates_by_patent.at("CN112233445A").size(), 2u);
  const PatentLinkIndex links = build_patent_link_index(sources);
  // Conflicting links leave the key in place with an empty value, so a caller can tell them from
  // an unknown patent, for which at would throw.
  EXPECT_EQ(links.at("CN112233445A"), std::nullopt);  // two different links
}

TEST(PatentLinks, WithoutPatentRecordsTheLabelIndexFallsBackAndTheLinkIndexStaysEmpty) {
  EvidenceCard web;
  web.id = "S1";
  web.source_type = "web";
  web.source_title = "About CN112345678A";
  web.url_or_path = "https://w/1";
  const std::vector<EvidenceCard> sources{web};
  // No card is a patent record, so the number is taken from the web card's title. The link index
  // does not follow, and the web address is never offered as the patent's link.
  EXPECT_EQ(build_patent_label_index(sources).labels_by_patent.at("CN112345678A"), (std::vector<std::string>{"S1"}));
  EXPECT_TRUE(build_patent_link_index(sources).empty());
  // Two cards with the same link do not conflict, so the link is kept.
  const std::vector<EvidenceCard> same_link{indexed_patent_card("S1", "CN1234567A", "fetch_record", "https://p/1"),
                                            indexed_patent_card("S2", "CN1234567A", "search_record", "https://p/1")};
  EXPECT_EQ(build_patent_link_index(same_link).at("CN1234567A"), "https://p/1");
}

}  // namespace
}  // namespace halvet
