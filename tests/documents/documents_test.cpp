// The heading scan, the section outline and the metadata record beside a document.
#include "documents/documents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include "infra/files.h"
#include "infra/text.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

std::string numbered_lines(std::initializer_list<std::pair<int, std::string_view>> headings, int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    std::string line = "text " + std::to_string(i);
    for (const auto& [at, heading] : headings) {
      if (at == i) line = std::string(heading);
    }
    // Every line ends in a line feed, the last one too. The expected end lines therefore also show
    // that a final line feed opens no further line.
    text += line + "\n";
  }
  return text;
}

TEST(HeadingScan, SectionsOfTheTable) {
  struct Case {
    std::string name;
    std::string text;
    // The four numbers of an entry are start, end, line count and level. Both ends are inclusive,
    // so the count is end - start + 1: {5, 9, 5, 2} covers five lines.
    SectionMap expected;
    // Kept apart from the map because the outline lists level 2 only. A level 1 "Title" or a level
    // 3 "A1" is in expected but has no line here.
    std::vector<std::string> outline;
  };
  // The rows fix the heading syntax: two or three hashes followed by a space at the line start, or
  // a text line above three or more equals signs (level 1) or hyphens (level 2). One hash, four
  // hashes, a tab after the hashes and an indented heading give no section. A title may be empty,
  // but a blank line above an underline is no title.
  const Case cases[] = {
      {"empty", "", {}, {}},
      {"no headings", "plain\n# single hash\n####  four\n##nospace\n ## indented\n##\tTab\n##\n", {}, {}},
      {"nine lines",
       numbered_lines({{1, "## A"}, {5, "## B"}}, 9),
       {{"A", {1, 4, 4, 2}}, {"B", {5, 9, 5, 2}}},
       {"A: lines 1-4 (4 lines)", "B: lines 5-9 (5 lines)"}},
      {"eight lines with a level 3",
       numbered_lines({{1, "## A"}, {3, "### A1"}, {6, "## B"}}, 8),
       {{"A", {1, 5, 5, 2}}, {"A1", {3, 5, 3, 3}}, {"B", {6, 8, 3, 2}}},
       {"A: lines 1-5 (5 lines)", "B: lines 6-8 (3 lines)"}},
      {"equals underline", "Title\n=====\nx\ny\n", {{"Title", {1, 4, 4, 1}}}, {}},
      {"short underline", "Title\n--\nx\ny\n", {}, {}},
      {"hyphen underline", "Title\n---\nx\ny\n", {{"Title", {1, 4, 4, 2}}}, {"Title: lines 1-4 (4 lines)"}},
      {"mixed underline", "Title\n=-=\nx\n", {}, {}},
      {"blank line above underline", "  \n===\n", {}, {}},
      {"single heading and line feed", "## A\n", {{"A", {1, 1, 1, 2}}}, {"A: lines 1-1 (1 lines)"}},
      {"crlf", "## A\r\nx\r\n## B\r\ny\r\n", {{"A", {1, 2, 2, 2}}, {"B", {3, 4, 2, 2}}},
       {"A: lines 1-2 (2 lines)", "B: lines 3-4 (2 lines)"}},
      {"hash title above level 2", "# Top\n## Sub\nx\n", {{"Sub", {2, 3, 2, 2}}}, {"Sub: lines 2-3 (2 lines)"}},
      {"titles trimmed, closing hashes kept", "##   A  \n### A ###\n", {{"A", {1, 2, 2, 2}}, {"A ###", {2, 2, 1, 3}}},
       {"A: lines 1-2 (2 lines)"}},
      {"empty title", "## \nx\n", {{"", {1, 2, 2, 2}}}, {": lines 1-2 (2 lines)"}},
      {"underline of equals under equals", "===\n===\n", {{"===", {1, 2, 2, 1}}}, {}},
      {"ideographic space trimmed", "## \xE3\x80\x80T\xC2\xA0\n", {{"T", {1, 1, 1, 2}}}, {"T: lines 1-1 (1 lines)"}},
      {"lone carriage return kept", "## A\rB\n", {{"A\rB", {1, 1, 1, 2}}}, {"A\rB: lines 1-1 (1 lines)"}},
  };
  for (const Case& c : cases) {
    // The checks below do not stop the loop, so the row's name is needed to tell which text a
    // failure belongs to.
    SCOPED_TRACE(c.name);
    // The outline is built from the scanned map and not from c.expected, so a wrong scan can also
    // show up as a wrong outline for the same row.
    const SectionMap sections = scan_markdown_sections(c.text);
    EXPECT_EQ(sections, c.expected);
    EXPECT_EQ(outline_sections(sections), c.outline);
  }
}

TEST(HeadingScan, DuplicateTitleKeepsTheLaterSection) {
  std::string text = numbered_lines({{10, "## Claims"}, {20, "## Scope"}, {40, "## Claims"}}, 50);
  const SectionMap sections = scan_markdown_sections(text);
  EXPECT_EQ(sections.at("Claims"), (SectionInfo{40, 50, 11, 2}));
  EXPECT_EQ(outline_sections(sections),
            (std::vector<std::string>{"Scope: lines 20-39 (20 lines)", "Claims: lines 40-50 (11 lines)"}));
}

TEST(HeadingScan, OutlineSortsByStartWhateverTheMapOrder) {
  const SectionMap sections{{"a", {30, 40, 11, 2}}, {"b", {1, 9, 9, 2}}, {"c", {10, 29, 20, 1}}, {"d", {12, 12, 1, 3}}};
  EXPECT_EQ(outline_sections(sections), (std::vector<std::string>{"b: lines 1-9 (9 lines)", "a: lines 30-40 (11 lines)"}));
}

// Only the part after the last dot is replaced, so "archive.tar.gz" keeps its ".tar". A name
// without an extension gets the suffix added, and a leading dot belongs to the name: ".profile"
// counts as having no extension.
TEST(MetadataPath, ExtensionReplaced) {
  EXPECT_EQ(document_metadata_path("/d/doc.md"), fs::path("/d/doc.meta.json"));
  EXPECT_EQ(document_metadata_path("/d/archive.tar.gz"), fs::path("/d/archive.tar.meta.json"));
  EXPECT_EQ(document_metadata_path("/d/report.final.md"), fs::path("/d/report.final.meta.json"));
  EXPECT_EQ(document_metadata_path("/d/notes"), fs::path("/d/notes.meta.json"));
  EXPECT_EQ(document_metadata_path("/d/.profile"), fs::path("/d/.profile.meta.json"));
}

// Filled so that the written form needs each kind of escape: quotes in the URLs, a backslash in a
// candidate, a tab and a control byte in a section title. paper_id and title stay unset, so the
// full record also shows null between filled members. The golden text below repeats these values,
// so a change here must be made there too.
DocumentMetadata sample_metadata() {
  DocumentMetadata m;
  m.source_kind = "patent";
  m.source_identity = "patent:us1234567b2";
  m.patent_id = "us1234567b2";
  m.patent_number = "US1234567B2";
  m.canonical_url = "https://example.test/p?x=\"1\"";
  m.canonical_url_candidates = {"https://example.test/p?x=\"1\"", "a\\b"};
  m.url = "https://example.test/p?x=\"1\"";
  m.downloaded_at = "2025-03-01T08:15:30.125+00:00";
  m.file_size = 42;
  m.line_count = 3;
  m.char_count = 42;
  m.sections = {{"Claims\t\x01", {2, 3, 2, 2}}};
  return m;
}

// The comparison is byte for byte: member order, two-space indent, null for an unset member, empty
// containers closed on their own line, and no line feed after the last brace. Any change of layout
// or order fails here, even where the JSON would mean the same.
TEST(DocumentMetadataRecord, GoldenBytes) {
  DocumentMetadata empty;
  empty.url = "";
  empty.downloaded_at = "2025-03-01T08:15:30+00:00";
  const std::string expected_empty =
      "{\n"
      "  \"source_kind\": null,\n"
      "  \"source_identity\": null,\n"
      "  \"patent_id\": null,\n"
      "  \"paper_id\": null,\n"
      "  \"patent_number\": null,\n"
      "  \"title\": null,\n"
      "  \"canonical_url\": null,\n"
      "  \"canonical_url_candidates\": [],\n"
      "  \"url\": \"\",\n"
      "  \"downloaded_at\": \"2025-03-01T08:15:30+00:00\",\n"
      "  \"file_size\": 0,\n"
      "  \"line_count\": 0,\n"
      "  \"char_count\": 0,\n"
      "  \"sections\": {}\n"
      "}";
  EXPECT_EQ(document_metadata_text(empty), expected_empty);

  // Shows what the empty record cannot: each list element on its own line, and a section nested
  // two levels deep with its members in the order start, end, lines, level.
  const std::string expected_full =
      "{\n"
      "  \"source_kind\": \"patent\",\n"
      "  \"source_identity\": \"patent:us1234567b2\",\n"
      "  \"patent_id\": \"us1234567b2\",\n"
      "  \"paper_id\": null,\n"
      "  \"patent_number\": \"US1234567B2\",\n"
      "  \"title\": null,\n"
      "  \"canonical_url\": \"https://example.test/p?x=\\\"1\\\"\",\n"
      "  \"canonical_url_candidates\": [\n"
      "    \"https://example.test/p?x=\\\"1\\\"\",\n"
      "    \"a\\\\b\"\n"
      "  ],\n"
      "  \"url\": \"https://example.test/p?x=\\\"1\\\"\",\n"
      "  \"downloaded_at\": \"2025-03-01T08:15:30.125+00:00\",\n"
      "  \"file_size\": 42,\n"
      "  \"line_count\": 3,\n"
      "  \"char_count\": 42,\n"
      "  \"sections\": {\n"
      "    \"Claims\\t\\u0001\": {\n"
      "      \"start\": 2,\n"
      "      \"end\": 3,\n"
      "      \"lines\": 2,\n"
      "      \"level\": 2\n"
      "    }\n"
      "  }\n"
      "}";
  EXPECT_EQ(document_metadata_text(sample_metadata()), expected_full);
}

// Both calls take the document's path and work out the record's path from it. The document itself
// is never created here, so neither call needs it to exist.
TEST(DocumentMetadataRecord, WriteThenReadGivesTheSameRecord) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "doc.md";
  const DocumentMetadata m = sample_metadata();
  ASSERT_TRUE(write_document_metadata(doc, m));
  // The file must hold exactly the text of document_metadata_text, which ties the golden bytes
  // above to what lands on disk.
  EXPECT_EQ(read_file_bytes(dir.path() / "doc.meta.json").value(), document_metadata_text(m));
  EXPECT_EQ(read_document_metadata(doc).value(), m);

  DocumentMetadata empty;
  // Written over the longer first record. Bytes left over from that one would stand after the
  // closing brace, and the reader refuses trailing text.
  ASSERT_TRUE(write_document_metadata(doc, empty));
  EXPECT_EQ(read_document_metadata(doc).value(), empty);
}

// The writer does not create the parent folder. It reports the failure with a non-empty text and
// leaves the disk as it was.
TEST(DocumentMetadataRecord, WriteIntoMissingFolderFailsAndCreatesNothing) {
  testing::TempDir dir;
  const auto written = write_document_metadata(dir.path() / "missing" / "doc.md", DocumentMetadata{});
  ASSERT_FALSE(written);
  EXPECT_FALSE(written.error().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

// The smallest member list that the reader accepts. It has no braces, so that a row can put
// further members in front; such a prefix has to end with its own comma.
constexpr std::string_view kRequiredTail =
    R"("url": "u", "downloaded_at": "t", "file_size": 1, "line_count": 2, "char_count": 3, "sections": {})";

// Adds the braces and nothing else; commas between members are up to the caller.
std::string record_with(std::string_view members) { return concat("{", members, "}"); }

TEST(DocumentMetadataRecord, ReaderAcceptsAndRefuses) {
  testing::TempDir dir;
  const fs::path doc = dir.path() / "d.md";
  // The stream is a temporary, so it is flushed and closed at the end of its statement, before the
  // read starts. Opening it truncates the file, so no row sees the text of the one before, and
  // binary mode keeps the byte order mark and line feeds as given.
  const auto read_text = [&](std::string_view text) {
    std::ofstream(document_metadata_path(doc), std::ios::binary) << text;
    return read_document_metadata(doc);
  };
  struct Case {
    std::string name;
    std::string text;
    std::string error_part;  // empty: accepted; "*": refused with any text
  };
  // A std::string because the rows join it to literals with +, which does not work between a
  // literal and a string_view.
  const std::string tail(kRequiredTail);
  // Counts must be written as plain integers: 1.0 and 1e3 are refused although they are whole, and
  // 18446744073709551615 is the largest accepted. A repeated member of the record is an error,
  // while a repeated title inside sections is not: the later one wins. When several members are
  // absent the error names the first in record order, so url comes before char_count.
  const Case cases[] = {
      {"minimal", record_with(tail), ""},
      {"unknown member skipped", record_with(R"("extra": [1, {"a": null}], )" + tail), ""},
      {"white space after", record_with(tail) + " \n\t\n", ""},
      {"zero and max counts",
       R"({"url": "u", "downloaded_at": "t", "file_size": 0, "line_count": 18446744073709551615, "char_count": 3, "sections": {}})",
       ""},
      {"later section wins",
       record_with(
           R"("url": "u", "downloaded_at": "t", "file_size": 1, "line_count": 2, "char_count": 3, "sections": {"A": {"start": 1, "end": 1, "lines": 1, "level": 2}, "A": {"start": 5, "end": 6, "lines": 2, "level": 3}})"),
       ""},
      {"array", "[" + record_with(tail) + "]", "invalid type"},
      {"null", "null", "invalid type"},
      {"string", "\"x\"", "invalid type"},
      {"repeated title", record_with(R"("title": "a", "title": "b", )" + tail), "duplicate field `title`"},
      {"candidates null", record_with(R"("canonical_url_candidates": null, )" + tail), "invalid type"},
      {"negative count", R"({"url": "u", "downloaded_at": "t", "file_size": -1, "line_count": 2, "char_count": 3, "sections": {}})", "invalid value"},
      {"fraction", R"({"url": "u", "downloaded_at": "t", "file_size": 1.5, "line_count": 2, "char_count": 3, "sections": {}})", "invalid type"},
      {"point zero", R"({"url": "u", "downloaded_at": "t", "file_size": 1.0, "line_count": 2, "char_count": 3, "sections": {}})", "invalid type"},
      {"exponent", R"({"url": "u", "downloaded_at": "t", "file_size": 1e3, "line_count": 2, "char_count": 3, "sections": {}})", "invalid type"},
      {"count as string", R"({"url": "u", "downloaded_at": "t", "file_size": "1", "line_count": 2, "char_count": 3, "sections": {}})", "invalid type"},
      {"beyond 64 bits", R"({"url": "u", "downloaded_at": "t", "file_size": 18446744073709551616, "line_count": 2, "char_count": 3, "sections": {}})", "*"},
      {"byte order mark", "\xEF\xBB\xBF" + record_with(tail), "byte order mark"},
      {"trailing text", record_with(tail) + " x", "*"},
      {"second value", record_with(tail) + " {}", "*"},
      {"no url nor sections", R"({"downloaded_at": "t", "file_size": 1, "line_count": 2})", "missing field `url`"},
      {"no char_count nor sections", R"({"url": "u", "downloaded_at": "t", "file_size": 1, "line_count": 2})", "missing field `char_count`"},
      {"section missing end", record_with(R"("url": "u", "downloaded_at": "t", "file_size": 1, "line_count": 2, "char_count": 3, "sections": {"A": {"start": 1, "lines": 1}})"), "missing field `end`"},
      {"level beyond 255", record_with(R"("url": "u", "downloaded_at": "t", "file_size": 1, "line_count": 2, "char_count": 3, "sections": {"A": {"start": 1, "end": 1, "lines": 1, "level": 256}})"), "invalid value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_text(c.text);
    if (c.error_part.empty()) {
      EXPECT_TRUE(read) << (read ? "" : read.error());
    } else {
      // An ASSERT, because error() is read next and is there only after a refusal. It ends the
      // whole test, so the rows after a wrongly accepted one are not run.
      ASSERT_FALSE(read);
      if (c.error_part != "*") {
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << read.error();
      }
    }
  }
  // Index 4 is the "later section wins" row. A row added above it moves the index.
  const auto later = read_text(cases[4].text);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->sections.at("A"), (SectionInfo{5, 6, 2, 3}));
  // Leaving the candidates out gives an empty list, while an explicit null for them is refused in
  // the table.
  const auto missing_candidates = read_text(record_with(tail));
  ASSERT_TRUE(missing_candidates);
  EXPECT_TRUE(missing_candidates->canonical_url_candidates.empty());
}

// The two files differ only in which section comes first, and B also lists its own members in
// reverse. Equal records show that members are matched by name and not by place.
TEST(DocumentMetadataRecord, SectionOrderInTheFileDoesNotMatter) {
  testing::TempDir dir;
  const std::string a = R"("A": {"start": 1, "end": 1, "lines": 1, "level": 2})";
  const std::string b = R"("B": {"level": 3, "lines": 1, "end": 2, "start": 2})";
  const std::string head = R"({"url": "u", "downloaded_at": "t", "file_size": 1, "line_count": 2, "char_count": 3, "sections": {)";
  std::ofstream(dir.path() / "x.meta.json") << head << a << ", " << b << "}}";
  std::ofstream(dir.path() / "y.meta.json") << head << b << ", " << a << "}}";
  EXPECT_EQ(read_document_metadata(dir.path() / "x.md").value(), read_document_metadata(dir.path() / "y.md").value());
}

}  // namespace
}  // namespace halvet
