#include "export/export_sources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace halvet {
namespace {

TEST(ExportSources, SourceLinesThatGiveNoEntry) {
  // A source line needs a list marker with a blank after it, a capital S with digits only inside
  // closed brackets, and some text after the label. Each line here breaks one of these.
  for (const char* line : {"- [S1]", "- S1 title", "* [x1] title", "[S1] title without marker", "- [S] t", "- [s1] t",
                           "- [S1a] t", "- [S1 no close", "-[S1] t"})
    EXPECT_FALSE(parse_export_source_line(line)) << line;
}

TEST(ExportSources, ParsedEntries) {
  struct Case {
    std::string line;
    std::string label;
    std::string title;
    std::optional<std::string> url;
    std::string key;
  };
  // The key is "url:" plus the address, with "|meta:" and the description in lower case when there
  // is one; without an address it is "text:" plus the description. Link labels such as "View
  // source" and retrieval notes are left out of both title and key. The bare word "Source" counts
  // as no description. The title keeps its own spacing, as in "Report   Two", while the key
  // collapses it.
  const std::vector<Case> cases = {
      {"- [S2] Patent CN100, locator: claim 1, retrieved_at: 2024-05-01 — [View source](https://Example.COM/p/)",
       "S2", "Patent CN100, locator: claim 1", "https://example.com/p",
       "url:https://example.com/p|meta:patent cn100, locator: claim 1"},
      {"- [S03] https://a.example/x/", "S03", "Source", "https://a.example/x", "url:https://a.example/x"},
      {"1. [S1] Report   Two, retrieved: 2024", "S1", "Report   Two", std::nullopt, "text:report two"},
      {"- [S1] Source https://a.example", "S1", "Source", "https://a.example/", "url:https://a.example/"},
      {"- [S4] [Paper title](https://b.example/a) | url: https://c.example", "S4", "Paper title | url",
       "https://b.example/a", "url:https://b.example/a|meta:paper title | url"},
      {"- [S5] İstanbul guide", "S5", "İstanbul guide", std::nullopt, "text:i\u0307stanbul guide"},
      {"- [S6] 查看来源 [查看来源](https://d.example)", "S6", "查看来源", "https://d.example/",
       "url:https://d.example/|meta:查看来源"},
      // "Retrieved " opens a retrieval note, so nothing describes this source.
      {"- [S7] Retrieved notes", "S7", "Source", std::nullopt, "text:"},
  };
  for (const Case& c : cases) {
    const std::optional<ExportSourceEntry> entry = parse_export_source_line(c.line);
    // The label is kept as written, leading zero included, so "S03" does not become "S3".
    ASSERT_TRUE(entry) << c.line;
    EXPECT_EQ(entry->label, c.label) << c.line;
    EXPECT_EQ(entry->title, c.title) << c.line;
    EXPECT_EQ(entry->url, c.url) << c.line;
    EXPECT_EQ(entry->key, c.key) << c.line;
  }
}

TEST(ExportSources, RetrievalNotes) {
  // Letter case is ignored, and the word must be followed by a colon or a blank. What comes after
  // that may be empty or need not be a date.
  EXPECT_TRUE(is_retrieval_note("retrieved_at: 2024"));
  EXPECT_TRUE(is_retrieval_note("Retrieved:   2024"));
  EXPECT_TRUE(is_retrieval_note("RETRIEVED 2024-01"));
  EXPECT_TRUE(is_retrieval_note("retrieved:"));
  EXPECT_TRUE(is_retrieval_note("Retrieved notes"));
  EXPECT_FALSE(is_retrieval_note("retrieved_a"));
  EXPECT_FALSE(is_retrieval_note("retrieved"));
  EXPECT_FALSE(is_retrieval_note("retrievedX 2024"));
}

TEST(ExportSources, NormalizeSourceUrl) {
  // Scheme and host go to lower case, but query and fragment stay. Slashes at the end of the path
  // go even when a query follows, so "/a/b//?q=1" becomes "/a/b?q=1".
  EXPECT_EQ(normalize_source_url("  HTTPS://Example.COM/a/b//?q=1#f "), "https://example.com/a/b?q=1#f");
  // The slash of a bare host is kept, so an address with an empty path and one with "/" end up
  // equal.
  EXPECT_EQ(normalize_source_url("https://example.com/"), "https://example.com/");
  EXPECT_EQ(normalize_source_url("https://example.com:443/x"), "https://example.com/x");
  EXPECT_EQ(normalize_source_url("example.com/x"), std::nullopt);
  EXPECT_EQ(normalize_source_url(""), std::nullopt);
}

ExportSourceEntry entry_of(const std::string& line) {
  std::optional<ExportSourceEntry> entry = parse_export_source_line(line);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. On failure an empty
  // entry lets the calling test run on.
  EXPECT_TRUE(entry) << line;
  return entry.value_or(ExportSourceEntry{});
}

TEST(ExportSources, MergingRenumbersAndRecordsWhereEachSourceIsUsed) {
  ExportSourceList list;
  const std::vector<ExportSourceEntry> first = {entry_of("- [S1] Annual report https://a.example/r"),
                                                entry_of("- [S2] Market study https://b.example")};
  const ExportLabelMap first_map = merge_reply_sources(list, "Part one", first);
  EXPECT_EQ(first_map, (ExportLabelMap{{"S1", "S1"}, {"S2", "S2"}}));

  // This reply numbers its sources from S1 again. Its first is new and becomes S3. The other two
  // match the annual report, one by address apart from the final slash, one by description apart
  // from case and spacing, so both map to S1.
  const std::vector<ExportSourceEntry> second = {entry_of("- [S1] Other paper https://c.example"),
                                                 entry_of("- [S2] Annual report https://a.example/r/"),
                                                 entry_of("- [S3] annual   REPORT https://a.example/r")};
  const ExportLabelMap second_map = merge_reply_sources(list, "Part two", second);
  EXPECT_EQ(second_map, (ExportLabelMap{{"S1", "S3"}, {"S2", "S1"}, {"S3", "S1"}}));
  ASSERT_EQ(list.sources.size(), 3u);
  // "Part two" is listed once, although two of its lines merged into this source.
  EXPECT_EQ(list.sources[0].used_in, (std::vector<std::string>{"Part one", "Part two"}));
  EXPECT_EQ(list.sources[2].label, "S3");

  // The markers must be replaced in a single pass. Done one after another, S1 to S3 and then S3 to
  // S1 would send the first marker back to S1. S7 has no mapping and stays, and "[S1a]" and "[s1]"
  // do not count as markers.
  EXPECT_EQ(rewrite_source_markers("See [S1], [S2] and [S7]; [S1a] [s1]", second_map),
            "See [S3], [S1] and [S7]; [S1a] [s1]");
  EXPECT_EQ(rewrite_source_markers("Keeps [S1]", ExportLabelMap{}), "Keeps [S1]");

  EXPECT_EQ(render_sources_section(list, "en"),
            "## Sources\n\n"
            "- [S1] Annual report — [View source](https://a.example/r) — Used in: Part one / Part two\n"
            "- [S2] Market study — [View source](https://b.example/) — Used in: Part one\n"
            "- [S3] Other paper — [View source](https://c.example/) — Used in: Part two\n");
}

TEST(ExportSources, SourceTitlesAndTextKeys) {
  ExportSourceList list;
  // Without a description the title is "Source" and a later description "source" joins it.
  merge_reply_sources(list, "A", std::vector<ExportSourceEntry>{entry_of("- [S1] https://a.example")});
  merge_reply_sources(list, "B", std::vector<ExportSourceEntry>{entry_of("- [S1] source https://a.example")});
  ASSERT_EQ(list.sources.size(), 1u);
  EXPECT_EQ(list.sources[0].title, "source");
  // Same address, another description: a second source.
  merge_reply_sources(list, "B", std::vector<ExportSourceEntry>{entry_of("- [S1] Other https://a.example")});
  EXPECT_EQ(list.sources.size(), 2u);
  // Lines without an address merge on their description, case and spacing aside.
  merge_reply_sources(list, "C", std::vector<ExportSourceEntry>{entry_of("- [S1] Field   Notes")});
  merge_reply_sources(list, "D", std::vector<ExportSourceEntry>{entry_of("- [S9] field notes")});
  ASSERT_EQ(list.sources.size(), 3u);
  // Index 2, because the two sources for a.example come first.
  EXPECT_EQ(list.sources[2].used_in, (std::vector<std::string>{"C", "D"}));
  // rfind with position 0 tests for a prefix only.
  EXPECT_EQ(render_sources_section(list, "ja").rfind("## 参照元\n\n", 0), 0u);
  const std::string zh = render_sources_section(list, "zh");
  // The label comes from the merged list and not from the lines, which said S1 and S9. The title
  // keeps the spacing of the line that came first.
  EXPECT_NE(zh.find("- [S3] Field   Notes — 用于章节: C / D\n"), std::string::npos) << zh;
  EXPECT_NE(zh.find("[查看来源](https://a.example/)"), std::string::npos) << zh;
}

}  // namespace
}  // namespace halvet
