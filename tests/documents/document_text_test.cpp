// Local document text: line endings, the failure text and its one-line form, the shadow
// cache record, and the whole pipeline over real DOCX, PPTX and PDF files.
#include "documents/document_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "documents/docx_text.h"
#include "documents/pptx_markdown.h"
#include "documents/shadow_cache.h"
#include "infra/files.h"
#include "support/isolated_home.h"
#include "support/pdf_writer.h"
#include "support/runtime_tree.h"
#include "support/zip_writer.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// The fragment sits inside w:document, whose end tag ends in "t" and so adds a line feed. Text
// read from a whole package therefore ends with one more "\n" than the same fragment given to
// docx_xml_text inside w:body.
std::string docx_document(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="w"><w:body>)") +
         std::string(body) + "</w:body></w:document>";
}

// Writes the two parts these tests need: the content type list, which marks the package as a Word
// document, and the document itself. The PPTX test relies on that mark to have a Word file
// refused.
void write_docx(const fs::path& path, std::string_view body) {
  testing::write_zip(path, {{"[Content_Types].xml",
                             R"(<Types><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>)"},
                            {"word/document.xml", docx_document(body)}});
}

TEST(DocumentText, NormalizeLineEndings) {
  // In "a\r\r\nb" the first "\r" stands alone and the second belongs to "\r\n", so two line feeds
  // come out, not three or one. Spaces, tabs and trailing blank lines stay as they are.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\r\nb\rc\n", "a\nb\nc\n"}, {"a\r\r\nb", "a\n\nb"}, {"\r", "\n"}, {"", ""}, {"  x\t\n\n", "  x\t\n\n"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_line_endings(in), out) << in;
}

TEST(DocumentText, FailureTextIsTwelveMembersInNameOrder) {
  // The whole string is compared, so a change in member order, spacing or escaping fails here. The
  // quotes in the path and the line feed in the reason must come out escaped.
  EXPECT_EQ(build_extraction_failure("/d/a \"b\".pdf", "pdf", "DOCUMENT_EXTRACTION_FAILED",
                                     "Failed to extract text from the local PDF.", "text_extract",
                                     std::string("line one\nline two"), false),
            R"({"cache_hit":false,"content_kind":"document","error":"Failed to extract text from the local PDF.",)"
            R"("error_code":"DOCUMENT_EXTRACTION_FAILED","extraction_mode":"text_extract","extraction_status":"failed",)"
            R"("normalized":false,"original_type":"pdf","path":"/d/a \"b\".pdf","reason":"line one\nline two",)"
            R"("retryable":false,"suggestion":"Report the local document extraction failure directly. Do not replace it with public web search."})");
  // The last argument is the cache flag, here true, and a reason of nullopt is accepted.
  EXPECT_NE(build_extraction_failure("/x", "docx", "C", "M", "text_extract", std::nullopt, true)
                .find(R"("cache_hit":true)"),
            std::string::npos);
}

TEST(DocumentText, ErrorLine) {
  // An empty or non-string code falls back to DOCUMENT_ERROR. "message" is used when "error" is
  // absent, but an "error" that is an object makes the whole JSON text the message. Text that is
  // not a JSON object comes back as it is, with its outer whitespace trimmed.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"( {"error_code":"DOCUMENT_NEEDS_OCR","error":"PDF msg"} )", "DOCUMENT_NEEDS_OCR: PDF msg"},
      {R"({"error_code":"","error":"boom"})", "DOCUMENT_ERROR: boom"},
      {R"({"message":"m"})", "DOCUMENT_ERROR: m"},
      {R"({"error":{"x":1},"message":"m"})", R"(DOCUMENT_ERROR: {"error":{"x":1},"message":"m"})"},
      {R"({"error_code":7,"error":" e "})", "DOCUMENT_ERROR: e"},
      {"[1,2]", "[1,2]"},
      {"  text_read_failed: nope \n", "text_read_failed: nope"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(document_error_line(in), out) << in;
}

TEST(ShadowMeta, GoldenAndRoundTrip) {
  ShadowCacheMeta meta;
  meta.original_path = "C:\\d\\r.pdf";
  meta.original_type = "pdf";
  meta.source_size = 12;
  // 2^100 does not fit in 64 bits, so the time must be written and read back as a full integer,
  // with no detour through a double or a 64-bit type.
  meta.source_mtime_ms = static_cast<ShadowMtimeMs>(1) << 100;
  meta.line_count = 3;
  meta.char_count = 9;
  meta.sections = {"A: lines 1-2 (2 lines)", "B: lines 3-3 (1 lines)"};
  const std::string text = shadow_meta_json(meta);
  EXPECT_EQ(text,
            "{\n  \"cache_version\": 3,\n  \"original_path\": \"C:\\\\d\\\\r.pdf\",\n  \"original_type\": \"pdf\",\n"
            "  \"content_kind\": \"document\",\n  \"extraction_mode\": \"text_extract\",\n"
            "  \"extraction_status\": \"ok\",\n  \"error_code\": null,\n  \"error_message\": null,\n"
            "  \"error_reason\": null,\n  \"source_size\": 12,\n"
            "  \"source_mtime_ms\": 1267650600228229401496703205376,\n  \"line_count\": 3,\n  \"char_count\": 9,\n"
            "  \"sections\": [\n    \"A: lines 1-2 (2 lines)\",\n    \"B: lines 3-3 (1 lines)\"\n  ]\n}");
  auto back = parse_shadow_meta(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, meta);
  // An empty list is written as [] on one line, unlike the filled list above, which takes a line
  // for each entry.
  meta.sections.clear();
  EXPECT_NE(shadow_meta_json(meta).find("\"sections\": []\n}"), std::string::npos);
}

TEST(ShadowMeta, ReadingRules) {
  // The members have no braces and no "sections", so each case can add its own ending or cut into
  // the middle. The three error members are left out too, which shows that they are optional.
  const std::string base =
      R"("cache_version":3,"original_path":"p","original_type":"pdf","content_kind":"document","extraction_mode":"text_extract","extraction_status":"failed","source_size":1,"source_mtime_ms":2,"line_count":0,"char_count":0)";
  // error_part is searched for inside the error text, so an empty one accepts any message and the
  // case then checks just that parsing fails.
  struct Case {
    std::string text;
    bool ok;
    std::string error_part;
  };
  // Unknown members are ignored, even when "extra" appears twice, but a repeated known member is
  // an error. 4294967296 is 2^32, one more than a 32-bit unsigned version can hold, and a negative
  // line count is refused rather than wrapped. The last case has stray text after the closing
  // brace.
  const Case cases[] = {
      {"{" + base + R"(,"sections":[]})", true, ""},
      {"{" + base + R"(,"sections":[],"error_code":null,"extra":{"a":[1,{"b":2}]},"extra":1})", true, ""},
      {"{" + base + "}", false, "missing field `sections`"},
      {"{" + base + R"(,"sections":[],"source_size":3})", false, "duplicate field `source_size`"},
      {"{" + std::string(R"("cache_version":4294967296)") + base.substr(base.find(',')) + R"(,"sections":[]})", false,
       "cache_version"},
      {"{" + base.substr(0, base.find("\"line_count\"")) + R"("line_count":-1,"char_count":0,"sections":[]})", false,
       "line_count"},
      {"{" + base + R"(,"sections":["a",1]})", false, "sections"},
      {"[]", false, "expected struct ShadowCacheMeta"},
      {"{" + base + R"(,"sections":[]} x)", false, ""},
  };
  for (const Case& c : cases) {
    auto meta = parse_shadow_meta(c.text);
    EXPECT_EQ(meta.has_value(), c.ok) << c.text;
    // Checks the result as well as the expectation, because asking for the error of a record that
    // parsed against expectation would be invalid.
    if (!c.ok && !meta) {
      EXPECT_NE(meta.error().find(c.error_part), std::string::npos) << meta.error();
    }
  }
  // This number is 2^128 - 1, the largest value of the time type, and must be read without
  // overflow or rounding.
  auto big = parse_shadow_meta("{" + base.substr(0, base.find("\"source_mtime_ms\"")) +
                               R"("source_mtime_ms":340282366920938463463374607431768211455,"line_count":0,"char_count":0,"sections":[]})");
  ASSERT_TRUE(big) << big.error();
  EXPECT_EQ(big->source_mtime_ms, ~static_cast<ShadowMtimeMs>(0));
  // A missing error_code reads as an empty optional, the same as an explicit null.
  EXPECT_FALSE(big->error_code);
}

TEST(DocxText, TextWalk) {
  // An end tag whose name ends in "t" adds a line feed, whatever the element is. In the w:sdt case
  // the end tags of w:t, w:sdtContent and w:sdt each add one, which gives "in\n\n\n". Each piece
  // of text is trimmed, so " a " becomes "a". An unknown entity such as &nbsp; leaves its whole
  // piece undecoded, including the &amp; beside it.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"<w:p><w:r><w:t>two words</w:t></w:r></w:p>", "two words\n"},
      {"<w:p><w:r><w:t> a </w:t></w:r><w:r><w:t>b</w:t></w:r></w:p>", "a\nb\n"},
      {"<w:r><w:t>&amp; &#65;&#x42;</w:t></w:r>", "& AB\n"},
      {"<w:r><w:t>&nbsp;&amp;</w:t></w:r>", "&nbsp;&amp;\n"},
      {"<w:r><w:t>   </w:t></w:r>", "\n"},
      {"<w:r><w:rPr><w:highlight/></w:rPr><w:t>x</w:t></w:r>", "x\n"},
      {"<w:r><w:rPr><w:highlight></w:highlight></w:rPr><w:t>x</w:t></w:r>", "\nx\n"},
      {"<w:r><w:t>a<w:tab/>b<!-- c --></w:t></w:r>", "ab\n"},
      {"<w:sdt><w:sdtContent><w:r><w:t>in</w:t></w:r></w:sdtContent></w:sdt>", "in\n\n\n"},
      {"<w:r><w:t><![CDATA[skip]]>k</w:t></w:r>", "k\n"},
  };
  for (const auto& [body, text] : cases) {
    // w:body ends in "y", so the wrapper adds no line feed of its own to the expected texts.
    auto got = docx_xml_text("<w:body>" + std::string(body) + "</w:body>");
    ASSERT_TRUE(got) << body << ": " << got.error();
    EXPECT_EQ(*got, text) << body;
  }
  // The highlight's end tag ends in "t": an element closed that way adds a line feed; the
  // empty-element form adds nothing.
  EXPECT_EQ(*docx_xml_text("<a><w:highlight></w:highlight></a>"), "\n");
  EXPECT_EQ(*docx_xml_text("<a><w:highlight/></a>"), "");
  // An entity declared in the document type is not expanded: the reference comes out as written
  // and "boom" never appears.
  EXPECT_EQ(*docx_xml_text("<!DOCTYPE d [<!ENTITY x \"boom\">]><w:t>&x;</w:t>"), "&x;\n");
  // Mismatched tags are an error, not a partial text.
  EXPECT_FALSE(docx_xml_text("<w:t>a</w:p>"));
}

TEST(DocxText, PackageFailures) {
  testing::TempDir dir;
  const fs::path not_zip = dir.path() / "a.docx";
  std::ofstream(not_zip) << "plain";
  EXPECT_EQ(extract_docx_text(not_zip).error(), "invalid Zip archive: Not a zip archive");
  const fs::path sheet = dir.path() / "b.docx";
  // Part names are matched by case, so "Word/document.xml" does not stand in for
  // "word/document.xml".
  testing::write_zip(sheet, {{"xl/workbook.xml", "<w/>"}, {"Word/document.xml", "<w/>"}});
  EXPECT_EQ(extract_docx_text(sheet).error(), "specified file not found in archive");
  EXPECT_FALSE(extract_docx_text(dir.path() / "missing.docx"));
  const fs::path control = dir.path() / "c.docx";
  // The escape \x01 ends at "z" because "z" is not a hex digit. The control byte is then dropped
  // from the text, which leaves "az".
  write_docx(control, "<w:r><w:t>a\x01z</w:t></w:r>");
  auto read = extract_docx_text(control);
  ASSERT_TRUE(read) << read.error();
  // The document element's own end tag ("w:document" ends in "t") adds the last line feed.
  EXPECT_EQ((*read)["content"], "az\n\n");
  // "az\n\n" counts as two lines: "az" and the empty line that the document's end tag adds.
  EXPECT_EQ((*read)["lines"], 2);
  EXPECT_EQ((*read)["start_line"], 1);
  EXPECT_EQ((*read)["file_type"], "word");
}

std::string pptx_slide(std::string_view shapes) {
  return std::string(R"(<p:sld xmlns:p="p" xmlns:a="a" xmlns:r="r"><p:cSld><p:spTree>)") + std::string(shapes) +
         "</p:spTree></p:cSld></p:sld>";
}

// The placeholder type decides the heading level: "title" comes out as "#", "subTitle" as "##",
// and a shape without a placeholder as plain text.
std::string text_shape(std::string_view paragraphs, std::string_view placeholder = "") {
  std::string ph = placeholder.empty() ? "" : R"(<p:ph type=")" + std::string(placeholder) + R"("/>)";
  return "<p:sp><p:nvSpPr><p:nvPr>" + ph + "</p:nvPr></p:nvSpPr><p:txBody>" + std::string(paragraphs) +
         "</p:txBody></p:sp>";
}

// Builds a deck in which slide i gets the relationship rId(i + 1) and the part slide(i + 1).xml.
// With no slides the list is empty but the package is still well formed, which the empty deck case
// uses.
void write_pptx(const fs::path& path, const std::vector<std::string>& slides, const std::string& notes_for_first) {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("[Content_Types].xml",
                       R"(<Types><Override PartName="/ppt/presentation.xml" ContentType="application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml"/></Types>)");
  std::string list;
  std::string rels = "<Relationships>";
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    // The same number n goes into the slide list, the relationship and the part name. If they
    // differed, the reader could not get from the list to the slide.
    list += R"(<p:sldId id="25)" + n + R"(" r:id="rId)" + n + R"("/>)";
    rels += R"(<Relationship Id="rId)" + n + R"(" Target="slides/slide)" + n + R"(.xml"/>)";
    entries.emplace_back("ppt/slides/slide" + n + ".xml", slides[i]);
  }
  entries.emplace_back("ppt/presentation.xml",
                       R"(<p:presentation xmlns:p="p" xmlns:r="r"><p:sldIdLst>)" + list + "</p:sldIdLst></p:presentation>");
  entries.emplace_back("ppt/_rels/presentation.xml.rels", rels + "</Relationships>");
  // The notes are tied to the first slide by the number in their part name; no relationship from
  // the slide is written.
  if (!notes_for_first.empty()) entries.emplace_back("ppt/notesSlides/notesSlide1.xml", notes_for_first);
  testing::write_zip(path, entries);
}

TEST(PptxText, ThreeSlidesWithNotesGolden) {
  testing::TempDir dir;
  const fs::path deck = dir.path() / "deck.pptx";
  // Runs are joined with a space where words would otherwise touch, as in "**Revenue** grew", but
  // not before the comma of ", a_b*c". The underscore and the star are escaped, the a:br becomes a
  // space, and italic with underline gives "*<u>Third</u>*". The empty paragraph after the first
  // slide's text leaves an additional blank line.
  write_pptx(deck,
             {pptx_slide(text_shape("<a:p><a:r><a:t>Quarterly results</a:t></a:r></a:p>", "title") +
                         text_shape("<a:p><a:r><a:rPr b=\"1\"/><a:t>Revenue</a:t></a:r><a:r><a:t>grew</a:t></a:r>"
                                    "<a:r><a:t>, a_b*c</a:t></a:r></a:p><a:p></a:p>")),
              pptx_slide(text_shape("<a:p><a:r><a:t>Second</a:t></a:r><a:br/><a:r><a:t>slide</a:t></a:r></a:p>")),
              pptx_slide(text_shape("<a:p><a:r><a:rPr i=\"1\" u=\"sng\"/><a:t>Third</a:t></a:r></a:p>", "subTitle"))},
             R"(<p:notes xmlns:p="p" xmlns:a="a"><p:txBody><a:p><a:r><a:t>Say hello</a:t></a:r></a:p><a:p/></p:txBody></p:notes>)");
  auto read = extract_pptx_text(deck);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ((*read)["content"],
            "## Slide 1\n\n# Quarterly results\n\n**Revenue** grew, a\\_b\\*c\n\n\n> **Notes:**\n> Say hello\n\n"
            "\n---\n\n## Slide 2\n\nSecond slide\n\n"
            "\n---\n\n## Slide 3\n\n## *<u>Third</u>*\n\n");
  EXPECT_EQ((*read)["slide_count"], 3);
  EXPECT_EQ((*read)["content"], (*read)["extracted_text"]);
  EXPECT_EQ((*read)["is_complete"], true);

  const fs::path word = dir.path() / "word.pptx";
  write_docx(word, "<w:t>x</w:t>");
  // The type comes from the package's content, not from its name: a Word package called word.pptx
  // is recognised and refused.
  EXPECT_EQ(extract_pptx_text(word).error(), "pptx_parse_failed: Unsupported format: Docx");
  const fs::path empty = dir.path() / "empty.pptx";
  write_pptx(empty, {}, "");
  auto none = extract_pptx_text(empty);
  ASSERT_TRUE(none) << none.error();
  // A deck without slides is a success with empty text, and its start_line is 0 because there is
  // no first line.
  EXPECT_EQ((*none)["content"], "");
  EXPECT_EQ((*none)["start_line"], 0);
}

// GoogleTest builds a new fixture for each test, so a test gets its own home and its own folder of
// source files, and no extraction sees what another test cached.
class LocalDocumentText : public ::testing::Test {
 protected:
  testing::IsolatedHome home_;
  testing::TempDir docs_;
  fs::path doc(std::string_view name) const { return docs_.path() / std::string(name); }
};

TEST_F(LocalDocumentText, EachTypeReadsThenHitsTheCache) {
  write_docx(doc("a.docx"), "<w:p><w:r><w:t>## Claims</w:t></w:r></w:p><w:p><w:r><w:t>one</w:t></w:r></w:p>");
  write_pptx(doc("b.pptx"), {pptx_slide(text_shape("<a:p><a:r><a:t>Deck text</a:t></a:r></a:p>"))}, "");
  testing::write_test_pdf(doc("c.pdf"), {{.font = testing::TestPdfPage::standard, .text = "Hello PDF"}});
  testing::write_test_xlsx(doc("d.xlsx"), {{"Sheet1", {{"s:name", "s:value"}, {"s:alpha", "n:3"}}}});
  for (std::string_view name : {"a.docx", "b.pptx", "c.pdf", "d.xlsx"}) {
    SCOPED_TRACE(name);
    // The counter is a running total, so the checks compare it with a value taken just before. One
    // more run after the first call and none after the second shows that the second was served
    // from the cache.
    const std::uint64_t runs = document_reader_runs();
    auto first = extract_document_text(doc(name), std::nullopt, std::nullopt);
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->cache_hit);
    EXPECT_EQ(document_reader_runs(), runs + 1);
    // The returned content must equal the stored file, or a later cache hit would give a different
    // text from the first read.
    EXPECT_EQ(read_file_text(first->shadow_text_path).value_or(""), first->content);
    auto second = extract_document_text(doc(name), std::nullopt, std::nullopt);
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->cache_hit);
    EXPECT_EQ(document_reader_runs(), runs + 1);
    NormalizedDocument expected = *first;
    // With the flag set on the copy, the comparison covers the remaining fields: a hit may differ
    // from the first read in cache_hit alone.
    expected.cache_hit = true;
    EXPECT_EQ(*second, expected);
  }
  auto docx = extract_document_text(doc("a.docx"), std::nullopt, std::nullopt);
  EXPECT_EQ(docx->content, "## Claims\none\n\n");
  // The section runs to the end of the text. "## Claims\none\n\n" has three line feeds, so the
  // empty last line counts and the range is 1-3.
  EXPECT_EQ(docx->sections, std::vector<std::string>{"Claims: lines 1-3 (3 lines)"});
  EXPECT_EQ(docx->line_count, 3u);
  EXPECT_NE(extract_document_text(doc("c.pdf"), std::nullopt, std::nullopt)->content.find("Hello PDF"),
            std::string::npos);

  // A new modification time is a new identity: the reader runs again.
  const std::uint64_t runs = document_reader_runs();
  // The bytes of the file stay the same; moving the time by five seconds is enough to make the
  // cached text stale.
  fs::last_write_time(doc("a.docx"), fs::last_write_time(doc("a.docx")) + std::chrono::seconds(5));
  auto again = extract_document_text(doc("a.docx"), std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->cache_hit);
  EXPECT_EQ(document_reader_runs(), runs + 1);

  // A deleted shadow text is read again; a deleted source fails before the cache.
  fs::remove(again->shadow_text_path);
  EXPECT_FALSE(extract_document_text(doc("a.docx"), std::nullopt, std::nullopt)->cache_hit);
  fs::remove(doc("a.docx"));
  EXPECT_EQ(extract_document_text(doc("a.docx"), std::nullopt, std::nullopt).error(),
            "document_metadata_failed: No such file or directory (os error 2)");
}

// Text read but not cached fails the extraction with the cache writer's text; the next
// extraction, with the cache writable again, reads the document anew.
TEST_F(LocalDocumentText, AFailedCacheWriteFailsTheExtractionWithTheWritersText) {
  write_docx(doc("a.docx"), "<w:p><w:r><w:t>body</w:t></w:r></w:p>");
  {
    // The hook returns an error number to inject, or 0 to let the operation go on. Here just the
    // rename that puts the shadow text in place fails, with EIO. The braces end the fault's life
    // before the second extraction.
    testing::ScopedFileFaults faults([](FileFault point, const fs::path& path) {
      return point == FileFault::rename && path.filename().string().ends_with(".shadow.txt") ? EIO : 0;
    });
    auto failed = extract_document_text(doc("a.docx"), std::nullopt, std::nullopt);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "shadow_text_write_failed: " + os_error_text(EIO));
  }
  // Taken after the failed attempt, whose own read must not count, so the one further run belongs
  // to the retry.
  const std::uint64_t runs = document_reader_runs();
  auto read = extract_document_text(doc("a.docx"), std::nullopt, std::nullopt);
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->cache_hit);
  EXPECT_EQ(document_reader_runs(), runs + 1);
  EXPECT_EQ(read->content, "body\n\n");
}

// A document whose text passes the cap is stored cut at a line end within it, with a last
// line that says so; the stored file is no larger than the cap and that line.
TEST_F(LocalDocumentText, StoredTextStopsAtTheCap) {
  std::string body;
  // One paragraph is 1033 bytes of XML but 1001 bytes of text: 1000 letters and a line feed.
  // Filling the XML to 1.25 times the cap therefore gives about 1.21 times the cap in text, which
  // is still over it.
  const std::string line = "<w:p><w:r><w:t>" + std::string(1000, 'x') + "</w:t></w:r></w:p>";
  while (body.size() < kShadowTextMaxBytes + (kShadowTextMaxBytes / 4)) body += line;
  write_docx(doc("big.docx"), body);
  // Frees the large XML before the extraction needs memory of its own; clear() would usually keep
  // the buffer.
  body = std::string();
  auto read = extract_document_text(doc("big.docx"), std::nullopt, std::nullopt);
  // The error is cut to 300 characters so that a failure does not flood the test output.
  ASSERT_TRUE(read) << read.error().substr(0, 300);
  const std::uint64_t stored = fs::file_size(read->shadow_text_path);
  // The 200 bytes leave room for the closing notice. Cutting at a line end loses less than one
  // 1001-byte line, so the lower bound of 2000 below the cap leaves a margin.
  EXPECT_LE(stored, kShadowTextMaxBytes + 200);
  EXPECT_GT(stored, kShadowTextMaxBytes - 2000);
  // The search starts at size - 2 to skip the final character. Otherwise it could find the line
  // feed that closes the notice instead of the one before it.
  const std::size_t last = read->content.rfind('\n', read->content.size() - 2);
  ASSERT_NE(last, std::string::npos);
  EXPECT_TRUE(read->content.substr(last + 1).starts_with("[The document's text continues: only its first "))
      << read->content.substr(last + 1);
  // The 1000 characters before the notice are a whole paragraph, which shows that the cut did not
  // fall inside a line.
  EXPECT_EQ(read->content.substr(last - 1000, 1000), std::string(1000, 'x'));
}

TEST_F(LocalDocumentText, BlankDocumentsFailOnceAndReplayFromTheCache) {
  // A page without text and a Word file of blanks both read without error, yet they get different
  // codes: the PDF asks for OCR, the Word file is reported as empty.
  testing::write_test_pdf(doc("scan.pdf"), {{.font = testing::TestPdfPage::none}});
  write_docx(doc("blank.docx"), "<w:p><w:r><w:t>   </w:t></w:r></w:p>");
  const std::pair<std::string_view, std::string_view> cases[] = {{"scan.pdf", "DOCUMENT_NEEDS_OCR"},
                                                                 {"blank.docx", "DOCUMENT_EMPTY_TEXT"}};
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    const std::uint64_t runs = document_reader_runs();
    auto first = extract_document_text(doc(name), std::nullopt, std::nullopt);
    ASSERT_FALSE(first);
    const Json failure = Json::parse(first.error());
    EXPECT_EQ(failure["error_code"], code);
    EXPECT_EQ(failure["cache_hit"], false);
    EXPECT_TRUE(failure["reason"].is_null());
    auto second = extract_document_text(doc(name), std::nullopt, std::nullopt);
    ASSERT_FALSE(second);
    Json replay = Json::parse(second.error());
    EXPECT_EQ(replay["cache_hit"], true);
    // Resetting the flag lets the two failures be compared as a whole: the replayed one must
    // repeat the code, message, path and reason of the first.
    replay["cache_hit"] = false;
    EXPECT_EQ(replay, failure);
    // One run for two calls shows that the failure itself is cached, so a blank document is not
    // read again while it is unchanged.
    EXPECT_EQ(document_reader_runs(), runs + 1);
  }
}

TEST_F(LocalDocumentText, OtherVersionsAndBrokenRecords) {
  write_docx(doc("v.docx"), "<w:t>text</w:t>");
  auto first = extract_document_text(doc("v.docx"), std::nullopt, std::nullopt);
  ASSERT_TRUE(first);
  // The record lies beside the text under the same stem, so its path comes from swapping
  // ".shadow.txt" for ".shadow.meta.json".
  const fs::path meta = fs::path(first->shadow_text_path.string().substr(
                            0, first->shadow_text_path.string().size() - std::string(".shadow.txt").size()) +
                        ".shadow.meta.json");
  std::string record = *read_file_text(meta);
  // 18 is the length of "cache_version": 3 with its quotes, colon and space, so the replacement
  // changes just the digit and the record stays valid JSON.
  record.replace(record.find("\"cache_version\": 3"), 18, "\"cache_version\": 2");
  ASSERT_TRUE(write_file_replace(meta, record));
  // A record of another version counts as a miss: the document is read again and the record is
  // rewritten with version 3, as the next check shows.
  EXPECT_FALSE(extract_document_text(doc("v.docx"), std::nullopt, std::nullopt)->cache_hit);
  EXPECT_NE(read_file_text(meta)->find("\"cache_version\": 3"), std::string::npos);
  ASSERT_TRUE(write_file_replace(meta, "{not json"));
  // A record that is not JSON is an error, not a miss, so it is reported instead of being silently
  // replaced.
  EXPECT_TRUE(extract_document_text(doc("v.docx"), std::nullopt, std::nullopt)
                  .error()
                  .starts_with("shadow_meta_parse_failed: "));
}

TEST_F(LocalDocumentText, TypesAndAttachmentText) {
  std::ofstream(doc("notes.txt")) << "a\r\nb";
  std::ofstream(doc("report.bin")) << "x";
  const std::string bin = doc("report.bin").string();
  // A hint does not override an extension that is recognised: notes.txt stays "txt" despite "pdf",
  // and is refused because plain text has no normalized form here.
  EXPECT_EQ(extract_document_text(doc("notes.txt"), "pdf", std::nullopt).error(),
            "unsupported_normalized_document_extension: txt path=" + doc("notes.txt").string());
  EXPECT_EQ(extract_document_text(doc("report.bin"), std::nullopt, std::nullopt).error(),
            "unsupported_normalized_document_extension: bin path=" + bin);
  std::ofstream(doc("noext")) << "x";
  // Without an extension the type in the message is empty, which leaves two spaces before "path=".
  EXPECT_EQ(extract_document_text(doc("noext"), std::nullopt, std::nullopt).error(),
            "unsupported_normalized_document_extension:  path=" + doc("noext").string());
  // Attachments accept plain text that extract_document_text refuses, and the line endings are
  // normalized on the way.
  EXPECT_EQ(read_attachment_text(doc("notes.txt"), std::nullopt, std::nullopt).value_or(""), "a\nb");
  EXPECT_EQ(read_attachment_text(doc("report.bin"), std::nullopt, std::nullopt).error(),
            "unsupported_attachment_extension: bin path=" + bin);
  // A hint names the type of a file whose own extension is not recognised.
  auto hinted = extract_document_text(doc("report.bin"), " DOCX ", std::nullopt);
  // The hint is trimmed and lowercased, so the file goes to the Word reader. One letter is not a
  // zip archive, so the extraction still fails, and the type is read from the JSON of that
  // failure.
  EXPECT_NE(Json::parse(hinted.error())["original_type"], nullptr);
  EXPECT_EQ(Json::parse(hinted.error())["original_type"], "docx");
}

}  // namespace
}  // namespace halvet

namespace halvet {
namespace {

// A zip bomb and XML nested a million deep, as Word and PowerPoint files: each read ends
// quickly with a text, never a crash.
TEST(DocumentHostile, OfficeFilesEndWithAText) {
  testing::TempDir dir;
  std::string deep;
  // A million start tags of 5 bytes and a million end tags of 6 make 11 million bytes, so 12
  // million avoids regrowing the string.
  deep.reserve(12'000'000);
  for (int i = 0; i < 1'000'000; ++i) deep += "<a:x>";
  deep += "<a:t>deep</a:t>";
  for (int i = 0; i < 1'000'000; ++i) deep += "</a:x>";
  const fs::path docx_bomb = dir.path() / "bomb.docx";
  // The part inflates to 1 GiB of zeros, while the archive stays small because zeros compress
  // well.
  testing::write_zip_with_zeros(docx_bomb, {}, "word/document.xml", 1ull << 30);
  const fs::path docx_deep = dir.path() / "deep.docx";
  testing::write_zip(docx_deep, {{"word/document.xml", deep}});
  const fs::path pptx_deep = dir.path() / "deep.pptx";
  // The deep nesting follows an ordinary text shape inside the slide, so the reader meets it in
  // the middle of a slide that is otherwise normal.
  write_pptx(pptx_deep, {pptx_slide(text_shape("<a:p><a:r><a:t>x</a:t></a:r></a:p>") + deep)}, "");
  const fs::path pptx_bomb = dir.path() / "bomb.pptx";
  {
    auto entries = testing::read_zip(pptx_deep);
    // The slide list and the relationships are kept and still name slide 1, so the reader gets as
    // far as the oversized part that takes its place.
    std::erase_if(entries, [](const auto& entry) { return entry.first == "ppt/slides/slide1.xml"; });
    testing::write_zip_with_zeros(pptx_bomb, entries, "ppt/slides/slide1.xml", 1ull << 30);
  }
  std::map<fs::path, Result<Json>> reads;
  for (const fs::path& path : {docx_bomb, docx_deep, pptx_deep, pptx_bomb}) {
    const auto started = std::chrono::steady_clock::now();
    auto read = path.extension() == ".docx" ? extract_docx_text(path) : extract_pptx_text(path);
    const auto took = std::chrono::steady_clock::now() - started;
    // A bound that only a hang or a full inflate of the bomb crosses, even on a loaded machine.
    EXPECT_LT(took, std::chrono::seconds(60)) << path;
    // Either outcome is accepted here, as long as a failure carries a message; the exact results
    // of the two Word files are checked after the loop.
    if (!read) {
      EXPECT_FALSE(read.error().empty());
    }
    reads.emplace(path, std::move(read));
  }
  // The part is refused for its size, so no text of zeros is returned.
  EXPECT_EQ(reads.at(docx_bomb).error(), "part too large: word/document.xml");
  // The deep Word file reads in full: the one a:t adds the line feed, and the million a:x end tags
  // add nothing because their name ends in "x".
  EXPECT_EQ((*reads.at(docx_deep))["content"], "deep\n");
}

}  // namespace
}  // namespace halvet
