/*
 * Checks the DOCX writer by rendering small documents and reading the package back. render turns a
 * document into bytes, unpack stores them on disk and reads the entries through the archive
 * reader, and Package keeps the parsed XML for the tests to query. The XML nodes are only handles
 * into Package's documents, so the Package has to outlive them. The first item of a rendered body
 * is the title paragraph, and the blocks start at index 1.
 */
#include "export/export_docx.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <stb_image_write.h>

#include <map>
#include <string>
#include <vector>

#include "infra/files.h"
#include "infra/raster_image.h"
#include "infra/zip_archive.h"
#include "support/test_support.h"

namespace halvet {
namespace {

using testing::TempDir;

// The entries of a DOCX package as libzip reads them back from disk.
std::map<std::string, std::string> unpack(std::string_view bytes) {
  // Declared first so that it is destroyed last, after the reader that works on a file inside it.
  TempDir dir;
  const std::filesystem::path file = dir.path() / "read.docx";
  EXPECT_TRUE(write_file_replace(file, bytes));
  std::map<std::string, std::string> entries;
  Result<ZipReader> reader = ZipReader::open(file);
  EXPECT_TRUE(reader) << (reader ? "" : reader.error());
  if (!reader) return entries;
  for (std::uint64_t i = 0; i < reader->entry_count(); ++i) {
    Result<ZipEntryInfo> info = reader->entry(i);
    EXPECT_TRUE(info);
    if (!info) continue;
    std::string& content = entries[info->name];
    EXPECT_TRUE(reader->read_entry(i, [&content](std::string_view chunk) {
      content.append(chunk);
      return ok();
    }));
  }
  return entries;
}

std::string png_of(int width, int height) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * 3), 200);
  std::string png;
  stbi_write_png_to_func(
      [](void* context, void* data, int size) { static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size)); },
      &png, width, height, 3, pixels.data(), width * 3);
  return png;
}

ExportBlock block(auto value) { return ExportBlock{std::move(value)}; }

// A rendered document, its parts parsed.
struct Package {
  // Looking a part up with operator[] adds an empty entry when it is missing, and parsing that
  // then fails the expectation. Use contains to ask whether a part exists.
  std::map<std::string, std::string> entries;
  pugi::xml_document document;
  pugi::xml_document styles;
  pugi::xml_node body() const { return document.child("w:document").child("w:body"); }
  // The paragraphs and tables of the body, without the section properties.
  std::vector<pugi::xml_node> items() const {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node node : body().children())
      if (std::string_view(node.name()) != "w:sectPr") out.push_back(node);
    return out;
  }
};

Package render(const ExportDocument& document) {
  Package package;
  Result<std::string> bytes = render_docx_bytes(document);
  EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error());
  // pugixml answers queries on an empty document with null nodes and empty values, so tests fail
  // in their expectations and do not crash, provided they check the item count before indexing.
  if (!bytes) return package;
  package.entries = unpack(*bytes);
  EXPECT_TRUE(package.document.load_string(package.entries["word/document.xml"].c_str()));
  EXPECT_TRUE(package.styles.load_string(package.entries["word/styles.xml"].c_str()));
  return package;
}

Package render_blocks(std::vector<ExportBlock> blocks) { return render(ExportDocument{"Report", std::move(blocks)}); }

std::string style_of(pugi::xml_node p) { return p.child("w:pPr").child("w:pStyle").attribute("w:val").value(); }
// Missing nodes are harmless in pugixml, so -1 means a paragraph without an indent, distinct from
// an indent of 0.
int indent_of(pugi::xml_node p) { return p.child("w:pPr").child("w:ind").attribute("w:start").as_int(-1); }
// Reads the first run only; text in a further run would go unnoticed.
std::string text_of(pugi::xml_node p) { return p.child("w:r").child("w:t").text().get(); }
// Muted means italics, for complex scripts as well, together with this one colour; either alone
// does not count.
bool muted(pugi::xml_node p) {
  pugi::xml_node rpr = p.child("w:r").child("w:rPr");
  return rpr.child("w:i") && rpr.child("w:iCs") && std::string_view(rpr.child("w:color").attribute("w:val").value()) == "6D6258";
}

TEST(DocxExport, PackagePartsStylesAndDefaults) {
  Package package = render(ExportDocument{"Report", {block(ExportParagraph{"Some text"})}});
  for (const char* part : {"[Content_Types].xml", "_rels/.rels", "word/_rels/document.xml.rels", "word/document.xml",
                           "word/styles.xml", "docProps/core.xml"})
    EXPECT_TRUE(package.entries.contains(part)) << part;

  std::vector<pugi::xml_node> items = package.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(style_of(items[0]), "ChatExportTitle");
  EXPECT_EQ(text_of(items[0]), "Report");
  EXPECT_FALSE(items[1].child("w:pPr"));
  EXPECT_EQ(text_of(items[1]), "Some text");
  EXPECT_FALSE(muted(items[1]));

  pugi::xml_node styles = package.styles.child("w:styles");
  std::vector<std::string> ids;
  for (pugi::xml_node style : styles.children("w:style")) {
    EXPECT_STREQ(style.attribute("w:type").value(), "paragraph");
    ids.push_back(style.attribute("w:styleId").value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"ChatExportTitle", "ChatExportHeading1", "ChatExportHeading2",
                                           "ChatExportHeading3", "ChatExportCode"}));
  pugi::xml_node code = styles.find_child_by_attribute("w:style", "w:styleId", "ChatExportCode");
  // Word gives font sizes in half points, so 18 is 9 pt, the title's 34 is 17 pt and the default
  // 21 is 10.5 pt.
  EXPECT_STREQ(code.child("w:rPr").child("w:sz").attribute("w:val").value(), "18");
  EXPECT_FALSE(code.child("w:rPr").child("w:b"));
  for (const char* slot : {"w:ascii", "w:hAnsi", "w:cs"})
    EXPECT_STREQ(code.child("w:rPr").child("w:rFonts").attribute(slot).value(), "DejaVu Sans Mono") << slot;
  pugi::xml_node title = styles.find_child_by_attribute("w:style", "w:styleId", "ChatExportTitle");
  // szCs and bCs are the complex-script counterparts of sz and b; without them such text would not
  // take on the title's size and weight.
  EXPECT_STREQ(title.child("w:rPr").child("w:szCs").attribute("w:val").value(), "34");
  EXPECT_TRUE(title.child("w:rPr").child("w:bCs"));

  pugi::xml_node defaults = styles.child("w:docDefaults");
  pugi::xml_node rpr = defaults.child("w:rPrDefault").child("w:rPr");
  EXPECT_STREQ(rpr.child("w:rFonts").attribute("w:ascii").value(), "DejaVu Sans");
  EXPECT_STREQ(rpr.child("w:rFonts").attribute("w:eastAsia").value(), "Noto Sans CJK SC");
  EXPECT_STREQ(rpr.child("w:sz").attribute("w:val").value(), "21");
  EXPECT_STREQ(rpr.child("w:lang").attribute("w:val").value(), "en-US");
  EXPECT_STREQ(defaults.child("w:pPrDefault").child("w:pPr").child("w:spacing").attribute("w:after").value(), "120");

  pugi::xml_node section = package.body().child("w:sectPr");
  // 11906 by 16838 twips is upright A4, and orient may be absent because portrait is the default.
  // With the text width of 8504 that the table test expects, 3402 twips remain for the two side
  // margins.
  EXPECT_STREQ(section.child("w:pgSz").attribute("w:w").value(), "11906");
  EXPECT_STREQ(section.child("w:pgSz").attribute("w:h").value(), "16838");
  EXPECT_FALSE(section.child("w:pgSz").attribute("w:orient"));
  EXPECT_STREQ(section.child("w:pgMar").attribute("w:top").value(), "1985");
  EXPECT_STREQ(section.child("w:pgMar").attribute("w:footer").value(), "992");

  pugi::xml_document core;
  ASSERT_TRUE(core.load_string(package.entries["docProps/core.xml"].c_str()));
  EXPECT_STREQ(core.child("cp:coreProperties").child("dc:title").text().get(), "Report");
}

TEST(DocxExport, LanguageChoosesTheEastAsianFont) {
  struct Case {
    const char* text;
    const char* font;
    const char* lang;
  };
  // The paragraph decides both values, since the title is the same each time: the second sentence
  // contains kana, the first has Chinese characters alone.
  for (const Case& c : {Case{"本报告分析了今年市场的主要变化和趋势。", "Noto Sans CJK SC", "zh-CN"},
                        Case{"これは今年の市場の主な変化についての報告です。", "Noto Sans CJK JP", "ja-JP"}}) {
    Package package = render(ExportDocument{"Report", {block(ExportParagraph{c.text})}});
    pugi::xml_node rpr = package.styles.child("w:styles").child("w:docDefaults").child("w:rPrDefault").child("w:rPr");
    EXPECT_STREQ(rpr.child("w:rFonts").attribute("w:eastAsia").value(), c.font) << c.text;
    EXPECT_STREQ(rpr.child("w:lang").attribute("w:val").value(), c.lang) << c.text;
  }
}

TEST(DocxExport, HeadingsQuotesAndListsGetTheirStylesIndentsAndMarkers) {
  // One indent step is 720 twips, half an inch. A list item at depth 0 takes one step, or two
  // inside a quote; a quoted paragraph takes two, and three in a quote within a quote. The title
  // has its own style, so heading level 2 uses ChatExportHeading1, level 3 the next, and level 5
  // is held at ChatExportHeading3. Level 1 shares ChatExportHeading1 with level 2.
  Package package = render_blocks({
      block(ExportHeading{"Two", 2}),
      block(ExportHeading{"Three", 3}),
      block(ExportHeading{"Five", 5}),
      block(ExportQuote{{block(ExportParagraph{"quoted **bold**"}), block(ExportHeading{"Inside", 1}),
                         block(ExportQuote{{block(ExportParagraph{"deeper"})}}),
                         block(ExportList{{{"item", 0}}, false})}}),
      block(ExportList{{{"a", 0, 1}, {"b", 1, 1}, {"c", 0, 2}}, true}),
      block(ExportList{{{"again", 0, 1}}, true}),
  });
  std::vector<pugi::xml_node> items = package.items();
  // The title, three headings, four blocks from the quote and four list items. The table below
  // covers 11 of them, and the last is checked by itself.
  ASSERT_EQ(items.size(), 12u);
  struct Expected {
    std::string style;
    int indent;  // -1: none
    std::string text;
    bool muted;
  };
  const std::vector<Expected> expected = {
      {"ChatExportTitle", -1, "Report", false},     {"ChatExportHeading1", -1, "Two", false},
      {"ChatExportHeading2", -1, "Three", false},   {"ChatExportHeading3", -1, "Five", false},
      // The parser already reduced a block's text: the writer shows it as it is.
      {"", 1440, "quoted **bold**", true},          {"ChatExportHeading1", 1440, "Inside", false},
      {"", 2160, "deeper", true},                   {"", 1440, "\u2022 item", true},
      {"", 720, "1. a", false},                     {"", 1440, "1. b", false},
      {"", 720, "2. c", false},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(style_of(items[i]), expected[i].style);
    EXPECT_EQ(indent_of(items[i]), expected[i].indent);
    EXPECT_EQ(text_of(items[i]), expected[i].text);
    EXPECT_EQ(muted(items[i]), expected[i].muted);
  }
  // A new list counts from its own first number and does not go on from "c" with 3.
  EXPECT_EQ(text_of(package.items().back()), "1. again");
}

// Each level of a list counts its own items from the number written on the first; a bullet
// level between them leaves the outer count running.
TEST(DocxExport, ListLevelsCountTheirOwnItems) {
  // After the two bullets "Write" continues the outer count with 3. "draft" opens a numbered run
  // at 4 one level in, and "Send" goes on outside with 4. "again" shows its own 9 and not 6,
  // because the return to the outer level ended the earlier inner run.
  Package package = render_blocks({block(ExportList{{{"Load", 0, 1},
                                                     {"Group it", 0, 2},
                                                     {"by region", 1},
                                                     {"by year", 1},
                                                     {"Write", 0, 3},
                                                     {"draft", 1, 4},
                                                     {"final", 1, 5},
                                                     {"Send", 0, 4},
                                                     {"again", 1, 9}},
                                                    true})});
  std::vector<std::string> texts;
  for (pugi::xml_node item : package.items()) texts.push_back(text_of(item));
  EXPECT_EQ(texts, (std::vector<std::string>{"Report", "1. Load", "2. Group it", "\u2022 by region", "\u2022 by year",
                                             "3. Write", "4. draft", "5. final", "4. Send", "9. again"}));
}

TEST(DocxExport, CodeLinesStayAsWrittenInTheCodeStyle) {
  // The code is split at line feeds into three paragraphs, the second of them empty, and the
  // carriage return after "c" is dropped. The asterisks stay, since code is not reduced.
  Package package = render_blocks({block(ExportCode{"**a**\n\nc\r"}), block(ExportQuote{{block(ExportCode{"x"})}})});
  std::vector<pugi::xml_node> items = package.items();
  ASSERT_EQ(items.size(), 5u);
  const std::vector<std::string> texts = {"**a**", "", "c", "x"};
  for (std::size_t i = 0; i < texts.size(); ++i) {
    pugi::xml_node p = items[i + 1];
    EXPECT_EQ(style_of(p), "ChatExportCode");
    EXPECT_EQ(indent_of(p), i < 3 ? 720 : 1440);
    EXPECT_EQ(text_of(p), texts[i]);
    EXPECT_FALSE(muted(p));
    EXPECT_TRUE(p.child("w:r").child("w:t")) << "an empty line keeps its run";
  }
}

TEST(DocxExport, TablesGetTheirGridHeaderShadingAndFittedRows) {
  struct Case {
    std::vector<std::string> header;
    std::size_t grid_columns;
    int column_width;
  };
  // The text width of 8504 twips is divided by the column count and rounded down: 2 columns get
  // 4252, 7 get 1214. Eight would get 1063, so the minimum of 1200 applies and the columns add up
  // to 9600, more than the stated table width. An empty header still makes one column of full
  // width.
  for (const Case& c : {Case{{"a", "b"}, 2, 4252}, Case{{"1", "2", "3", "4", "5", "6", "7"}, 7, 1214},
                        Case{{"1", "2", "3", "4", "5", "6", "7", "8"}, 8, 1200}, Case{{}, 1, 8504}}) {
    SCOPED_TRACE(c.header.size());
    // Cell text is reduced by the writer, so the first cell loses its asterisks, whereas paragraph
    // text is written as it stands. The row's three cells are cut or padded to the column count.
    Package package = render_blocks({block(ExportTable{c.header, {{"**x**", "y", "z"}}})});
    pugi::xml_node table = package.body().child("w:tbl");
    ASSERT_TRUE(table);
    EXPECT_STREQ(table.child("w:tblPr").child("w:tblW").attribute("w:w").value(), "8504");
    EXPECT_STREQ(table.child("w:tblPr").child("w:tblW").attribute("w:type").value(), "dxa");
    EXPECT_STREQ(table.child("w:tblPr").child("w:tblLayout").attribute("w:type").value(), "fixed");
    std::vector<int> widths;
    for (pugi::xml_node col : table.child("w:tblGrid").children("w:gridCol")) widths.push_back(col.attribute("w:w").as_int());
    EXPECT_EQ(widths, std::vector<int>(c.grid_columns, c.column_width));
    std::vector<pugi::xml_node> rows;
    for (pugi::xml_node row : table.children("w:tr")) rows.push_back(row);
    ASSERT_EQ(rows.size(), 2u);
    std::vector<std::string> header_texts;
    for (pugi::xml_node cell : rows[0].children("w:tc")) {
      EXPECT_STREQ(cell.child("w:tcPr").child("w:shd").attribute("w:fill").value(), "F1E6DB");
      pugi::xml_node p = cell.child("w:p");
      EXPECT_TRUE(p.child("w:pPr").child("w:keepNext"));
      EXPECT_TRUE(p.child("w:pPr").child("w:rPr").child("w:b"));
      EXPECT_FALSE(p.child("w:r").child("w:rPr").child("w:b"));
      header_texts.push_back(text_of(p));
    }
    std::vector<std::string> header = c.header;
    header.resize(c.grid_columns);
    EXPECT_EQ(header_texts, header);
    std::vector<std::string> body_texts;
    for (pugi::xml_node cell : rows[1].children("w:tc")) {
      EXPECT_FALSE(cell.child("w:tcPr").child("w:shd"));
      body_texts.push_back(text_of(cell.child("w:p")));
    }
    std::vector<std::string> expected = {"x", "y", "z"};
    expected.resize(c.grid_columns);
    EXPECT_EQ(body_texts, expected);
  }
}

TEST(DocxExport, PicturesFitTheTextArea) {
  struct Case {
    std::uint32_t width;
    std::uint32_t height;
    DocxPictureSize expected;
  };
  // A twip is 635 EMU, and a pixel counts as 9525 EMU, which is 96 dpi. An indent of 720 leaves
  // 7784 * 635 = 4942840 EMU of width.
  constexpr std::uint32_t kMaxWidth = (8504 - 720) * 635;
  // 2000 pixels would be 19050000 EMU wide, so both sides shrink until the width fits. 3000 pixels
  // would be 28575000 high against a limit of 8351520, so the width of 952500 shrinks in
  // proportion to 278384. 500 by 400 comes to 4762500 by 3810000 and fits unscaled. A width of 0
  // stays 0.
  for (const Case& c : {Case{2000, 1000, {kMaxWidth, kMaxWidth / 2}}, Case{100, 3000, {8351520 / 30, 8351520}},
                        Case{500, 400, {500 * 9525, 400 * 9525}}, Case{0, 400, {0, 400 * 9525}}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_EQ(fit_docx_picture(c.width, c.height, 720), c.expected);
  }
  // An indent past the text width leaves one twip of room, and no fitted side is 0.
  EXPECT_EQ(fit_docx_picture(4000, 10, 720 * 20), (DocxPictureSize{635, 1}));
  EXPECT_EQ(docx_indent(2), 1440);
  // 720 times this depth does not even fit in 64 bits, so the result is held at the largest int32
  // value and does not wrap.
  EXPECT_EQ(docx_indent(std::numeric_limits<std::uint64_t>::max()), std::numeric_limits<std::int32_t>::max());
}

TEST(DocxExport, ImagesBecomePicturesOrPlaceholders) {
  // An image without bytes, or with bytes that do not decode, becomes a line of text: the trimmed
  // alternative text with the address in brackets, or "Image:" and the address when there is no
  // alternative text.
  Package package = render_blocks({
      block(ExportImage{" Chart ", "c.png", std::nullopt}),
      block(ExportImage{"", "c.png", std::nullopt}),
      block(ExportImage{"Page", "p.png", std::string("<html>not found</html>")}),
      block(ExportImage{"Wide", "w.png", png_of(2000, 1000)}),
  });
  std::vector<pugi::xml_node> items = package.items();
  ASSERT_EQ(items.size(), 5u);
  const std::vector<std::string> placeholders = {"Chart (c.png)", "Image: c.png", "Page (p.png)"};
  for (std::size_t i = 0; i < placeholders.size(); ++i) {
    EXPECT_EQ(text_of(items[i + 1]), placeholders[i]);
    EXPECT_EQ(indent_of(items[i + 1]), 720);
    EXPECT_TRUE(muted(items[i + 1]));
  }
  pugi::xml_node picture = items[4];
  EXPECT_EQ(indent_of(picture), 720);
  pugi::xml_node inline_node = picture.child("w:r").child("w:drawing").child("wp:inline");
  ASSERT_TRUE(inline_node);
  // Only the displayed size is reduced; the stored PNG checked below still has its 2000 by 1000
  // pixels.
  EXPECT_EQ(inline_node.child("wp:extent").attribute("cx").as_ullong(), (8504ull - 720) * 635);
  EXPECT_EQ(inline_node.child("wp:extent").attribute("cy").as_ullong(), (8504ull - 720) * 635 / 2);
  const std::string embed = inline_node.child("a:graphic").child("a:graphicData").child("pic:pic").child("pic:blipFill")
                                .child("a:blip").attribute("r:embed").value();
  pugi::xml_document rels;
  ASSERT_TRUE(rels.load_string(package.entries["word/_rels/document.xml.rels"].c_str()));
  pugi::xml_node rel = rels.child("Relationships").find_child_by_attribute("Relationship", "Id", embed.c_str());
  // The picture is image1 although it is the fourth image, since placeholders take no media
  // number.
  EXPECT_STREQ(rel.attribute("Target").value(), "media/image1.png");
  Result<PngImage> stored = decode_raster_image_as_png(package.entries["word/media/image1.png"]);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->width, 2000u);
  EXPECT_EQ(stored->height, 1000u);
  EXPECT_FALSE(package.entries.contains("word/media/image2.png"));
}

TEST(DocxExport, SameDocumentSameBytesAndForbiddenCharactersReplaced) {
  // XML 1.0 allows neither these control characters nor U+FFFE, written here as its three UTF-8
  // bytes, and a raw one could make the part unreadable to a parser. Each becomes U+FFFD, whether
  // in the title, a paragraph or a table cell.
  const ExportDocument document{"Ti\x01tle", {block(ExportParagraph{"bell\x07 and \xEF\xBF\xBE end"}),
                                              block(ExportTable{{"h\x1B"}, {{"c"}}}),
                                              block(ExportImage{"x", "a.png", png_of(3, 2)})}};
  Result<std::string> first = render_docx_bytes(document);
  Result<std::string> second = render_docx_bytes(document);
  ASSERT_TRUE(first && second);
  // Nothing that varies from call to call, such as a random id, may get into the package; the next
  // test relies on this when it compares a file with a fresh rendering.
  EXPECT_EQ(*first, *second);
  Package package = render(document);
  std::vector<pugi::xml_node> items = package.items();
  ASSERT_GE(items.size(), 3u);
  EXPECT_EQ(text_of(items[0]), "Ti\uFFFDtle");
  EXPECT_EQ(text_of(items[1]), "bell\uFFFD and \uFFFD end");
  EXPECT_EQ(text_of(items[2].child("w:tr").child("w:tc").child("w:p")), "h\uFFFD");
}

TEST(DocxExport, WriteChoosesAFreeNameAndLeavesNoPartialFile) {
  TempDir dir;
  const std::filesystem::path folder = dir.path() / "session";
  const ExportDocument document{"Report", {block(ExportParagraph{"text"})}};
  // The folder does not exist yet, so the call has to create it. Without a requested name the
  // fallback "Report" is used.
  Result<ExportedFile> first = write_docx_export(folder, std::nullopt, "Report", document);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->file_name, "Report.docx");
  // The requested name wins over "Other" and is trimmed first, so it meets the existing
  // Report.docx and gets _1; the first export is not overwritten.
  Result<ExportedFile> second = write_docx_export(folder, "  Report  ", "Other", document);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->file_name, "Report_1.docx");
  EXPECT_EQ(testing::slurp(second->path), *render_docx_bytes(document));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  EXPECT_EQ(count, 2u) << "no temporary file is left beside the exports";

  // A session folder that cannot be made fails with the system's words.
  ASSERT_TRUE(write_file_replace(dir.path() / "file", "x"));
  Result<ExportedFile> blocked = write_docx_export(dir.path() / "file" / "s", std::nullopt, "Report", document);
  ASSERT_FALSE(blocked);
  EXPECT_FALSE(blocked.error().empty());
}

// One picture shown twice (the same bytes) is stored once; each drawing keeps its own id.
TEST(DocxExport, RepeatedPicturesShareOneMediaPart) {
  const std::string wide = png_of(30, 20);
  Package package = render_blocks({
      block(ExportImage{"A", "a.png", wide}),
      block(ExportImage{"B", "b.png", png_of(10, 10)}),
      block(ExportQuote{{block(ExportImage{"A again", "a2.png", wide})}}),
  });
  pugi::xml_document rels;
  ASSERT_TRUE(rels.load_string(package.entries["word/_rels/document.xml.rels"].c_str()));
  std::vector<std::string> targets;
  std::vector<std::string> ids;
  std::vector<unsigned long long> widths;
  for (pugi::xml_node item : package.items()) {
    pugi::xml_node inline_node = item.child("w:r").child("w:drawing").child("wp:inline");
    if (!inline_node) continue;
    ids.push_back(inline_node.child("wp:docPr").attribute("id").value());
    widths.push_back(inline_node.child("wp:extent").attribute("cx").as_ullong());
    const std::string embed = inline_node.child("a:graphic").child("a:graphicData").child("pic:pic").child("pic:blipFill")
                                  .child("a:blip").attribute("r:embed").value();
    targets.push_back(rels.child("Relationships")
                          .find_child_by_attribute("Relationship", "Id", embed.c_str())
                          .attribute("Target")
                          .value());
  }
  // Media parts are numbered by first use, so the repeat inside the quote points back to image1,
  // while the drawing ids go on to 3.
  EXPECT_EQ(targets, (std::vector<std::string>{"media/image1.png", "media/image2.png", "media/image1.png"}));
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(widths, (std::vector<unsigned long long>{30 * 9525, 10 * 9525, 30 * 9525}));
  EXPECT_TRUE(package.entries.contains("word/media/image2.png"));
  EXPECT_FALSE(package.entries.contains("word/media/image3.png"));
  Result<PngImage> stored = decode_raster_image_as_png(package.entries["word/media/image1.png"]);
  ASSERT_TRUE(stored) << stored.error();
  // Checks both sides in one number: 30 * 100 + 20 = 3020.
  EXPECT_EQ(stored->width * 100 + stored->height, 3020u);
}

}  // namespace
}  // namespace halvet
