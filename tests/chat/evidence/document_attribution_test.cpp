// Files excerpts, the persisted search result map and a document's source id and type.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "chat/evidence/document_attribution.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// These tests pin the values an evidence card takes from files results, saved search rows and
// document metadata. Excerpts supply a path, a locator and a text; the map read from the session's
// downloads supplies a link for a patent, paper or URL key; the metadata rules supply a source id
// and type. The groups share no state, and each builds its own input.
TEST(FilesExcerpts, GrepGroupsByFileWithinTheFirst80Matches) {
  const fs::path root = "/session";
  Json matches = Json::array();
  matches.push_back(Json{{"file", "a.md"}, {"line", 1}});  // no content: passed over, still counted
  for (int i = 2; i <= 100; ++i) matches.push_back(Json{{"file", "a.md"}, {"content", "m" + std::to_string(i)}, {"line", i}});
  matches[50] = Json{{"file", "  "}, {"content", "x"}};
  // Without a line number the text gets no L prefix, and its outer blanks are trimmed.
  matches[60] = Json{{"file", "b.md"}, {"content", "  return x  "}};
  matches[90] = Json{{"file", "c.md"}, {"content", "beyond 80"}};
  // The action matches in any case, but the last check shows that a leading blank is not trimmed.
  // A pattern of 100 characters is cut to 80 plus dots.
  const std::vector<FilesExcerpt> excerpts =
      extract_files_excerpts(root, Json{{"action", "GREP"}, {"pattern", std::string(100, 'p')}}, Json{{"matches", matches}});
  ASSERT_EQ(excerpts.size(), 2u);
  EXPECT_EQ(excerpts[0].path, "/session/a.md");
  EXPECT_EQ(excerpts[0].text, "L2: m2\nL3: m3\nL4: m4");
  EXPECT_EQ(excerpts[0].locator, "grep:" + std::string(80, 'p') + "...");
  EXPECT_EQ(excerpts[1].text, "return x");
  EXPECT_TRUE(extract_files_excerpts(root, Json{{"action", " grep"}}, Json{{"matches", matches}}).empty());
}

TEST(FilesExcerpts, ReadingActions) {
  const fs::path root = "/session";
  struct Row {
    Json arguments, payload;
    std::string locator, path, text;
  };
  // One character over the limit, so the cat row expects 420 characters plus dots.
  const std::string long_text(421, 'x');
  // Relative paths are joined to the root and absolute ones kept. The tail locator needs a whole
  // number, so 40.0 gives a plain tail. When the payload has no path, the one in the arguments is
  // used.
  const Row rows[] = {
      {Json{{"action", "head"}}, Json{{"path", "a/b.md"}, {"content", "c"}, {"range", "1-50"}}, "head:1-50", "/session/a/b.md", "c"},
      {Json{{"action", "head"}}, Json{{"path", "/abs/x"}, {"content", "c"}}, "head", "/abs/x", "c"},
      {Json{{"action", "tail"}}, Json{{"path", "t"}, {"content", "c"}, {"lines", 40}}, "tail:last_40lines", "/session/t", "c"},
      {Json{{"action", "tail"}}, Json{{"path", "t"}, {"content", "c"}, {"lines", 40.0}}, "tail", "/session/t", "c"},
      {Json{{"action", "cat"}, {"path", "arg.md"}}, Json{{"content", long_text}}, "cat", "/session/arg.md",
       std::string(420, 'x') + "..."},
  };
  for (const Row& row : rows) {
    const std::vector<FilesExcerpt> excerpts = extract_files_excerpts(root, row.arguments, row.payload);
    ASSERT_EQ(excerpts.size(), 1u) << row.locator;
    EXPECT_EQ(excerpts[0], (FilesExcerpt{row.path, row.locator, row.text}));
  }
  EXPECT_TRUE(extract_files_excerpts(root, Json{{"action", "cat"}}, Json{{"path", "p"}, {"content", "  "}}).empty());
}

TEST(SearchResultUrls, LaterFilesAndWebResultsWin) {
  testing::TempDir session;
  // A session without downloads gives an empty map, not an error.
  EXPECT_TRUE(load_search_result_urls(session.path()).empty());
  auto write_rows = [&](const std::string& folder, const std::vector<Json>& rows) {
    const fs::path dir = session.path() / "downloads" / folder;
    fs::create_directories(dir);
    std::ofstream out(dir / "results.ndjson");
    // Rows end in CRLF and are followed by a line that is not JSON and an empty one; the reader
    // has to get past all of these.
    for (const Json& row : rows) out << row.dump() << "\r\n";
    out << "not json\n\n";
  };
  write_rows("web/search/20261229T100000.000Z_a", {Json{{"patent_number", "us 2020-0123456 a1"}, {"url", "https://w1"}}});
  write_rows("web/search/20261229T120000.000Z_b", {Json{{"patent_number", "US20200123456A1"}, {"url", "https://w2"}}});
  write_rows("lumetra/search/run1", {Json{{"patent_number", "US20200123456A1"}, {"url", "https://l1"}},
                                     Json{{"source", " Paper "}, {"paper_id", "PA"}, {"url", "https://l2"}},
                                     Json{{"source", "paper"}, {"paper_id", nullptr}, {"id", "X"}, {"url", "https://l3"}},
                                     Json{{"id", "Q1"}, {"url", "https://l4"}},
                                     Json{{"patent_id", "NOURL"}}});
  write_rows("document-search/run1", {Json{{"patent_id", "D1"}, {"url", "https://d1"}}});
  const SearchResultUrls map = load_search_result_urls(session.path());
  // Three rows share this key once blanks, hyphens and case are dropped. The later web search
  // beats the earlier one, and it also beats the row from the other search folder.
  EXPECT_EQ(map.at("pn:us20200123456a1"), "https://w2");
  EXPECT_EQ(map.at("paper:pa"), "https://l2");
  // A null paper_id does not fall back to id, so this row can be found only by its URL, as the
  // last check shows.
  EXPECT_FALSE(map.contains("paper:x"));
  // A row that names no source is keyed as a patent by its id.
  EXPECT_EQ(map.at("patent:q1"), "https://l4");
  EXPECT_EQ(map.at("patent:d1"), "https://d1");
  EXPECT_FALSE(map.contains("patent:nourl"));
  EXPECT_EQ(map.at("url:https://l3"), "https://l3");
}

TEST(DocumentSource, IdAndTypeRules) {
  DocumentMetadata identity;
  identity.source_identity = "  Patent:ABC ";
  EXPECT_EQ(document_source_id(identity, "https://x"), "patent:abc");
  // With neither metadata nor address, only the bare prefix remains.
  EXPECT_EQ(document_source_id(DocumentMetadata{}, ""), "url:");
  DocumentMetadata paper;
  paper.source_kind = "PDF";
  paper.paper_id = "p1";
  EXPECT_EQ(document_source_type(paper, "https://x"), "paper");
  EXPECT_EQ(document_source_type(DocumentMetadata{}, "https://x.example/patent/1"), "patent");
  DocumentMetadata both;
  both.patent_id = "P9";
  both.paper_id = "A9";
  // When both ids are present, the source id follows the patent while the type says paper.
  EXPECT_EQ(document_source_id(both, ""), "patent:p9");
  EXPECT_EQ(document_source_type(both, ""), "paper");
}

}  // namespace
}  // namespace halvet
