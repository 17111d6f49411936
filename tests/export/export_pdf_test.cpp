// The PDF export through the real LibreOffice, read back with poppler.
#include "export/export_pdf.h"

#include <gtest/gtest.h>
#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-page.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "infra/files.h"
#include "platform/docx_to_pdf.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Neither sentence holds a blank, so both can be looked up in text that has been through
// without_blanks.
constexpr std::string_view kChineseSentence = "季度收入增长了百分之十二。";
constexpr std::string_view kJapaneseSentence = "売上は前年より大きく伸びました。";

// Builds the input shared by the render test and the failure test. It has prose in three
// languages, a table too long for one page and an image without data, so one conversion exercises
// fonts, page breaks and the image fallback together.
ExportDocument pdf_test_document() {
  ExportDocument document;
  document.title = "Quarterly Export";
  document.blocks.push_back(ExportBlock{ExportParagraph{"The numbers of the quarter follow."}});
  document.blocks.push_back(ExportBlock{ExportParagraph{std::string(kChineseSentence)}});
  document.blocks.push_back(ExportBlock{ExportParagraph{std::string(kJapaneseSentence)}});
  ExportTable table;
  table.header = {"Row", "Value"};
  // The "x" closes the row name, so that name and value stay apart once blanks are removed. Row 1
  // reads "row1x7"; without the "x" it would read "row17", which is also how row 17 begins.
  for (int i = 1; i <= 60; ++i) table.rows.push_back({"row" + std::to_string(i) + "x", std::to_string(i * 7)});
  document.blocks.push_back(ExportBlock{std::move(table)});
  // With no image data given, the PDF is expected to carry the caption and path as text: "Sales
  // chart (charts/missing.png)".
  document.blocks.push_back(ExportBlock{ExportImage{"Sales chart", "charts/missing.png", std::nullopt}});
  return document;
}

// Both flags start true and can only be turned false, so they also hold for a PDF that failed to
// load or has no fonts. Check pages and fonts before relying on them.
struct PdfReadBack {
  int pages = 0;
  bool all_a4 = true;
  std::string text;
  bool fonts_embedded = true;
  std::size_t fonts = 0;
  std::vector<std::string> font_names;
};

// Unreadable bytes give the default result with 0 pages instead of an error, so callers notice a
// broken PDF through the page count.
PdfReadBack read_pdf(const std::string& bytes) {
  PdfReadBack out;
  // Poppler reads from the caller's buffer without copying it, so bytes must outlive doc. It does
  // here, because doc is local to this call.
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!doc) return out;
  out.pages = doc->pages();
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    // Two points of tolerance absorb rounding. US Letter, 612 points wide, would miss by 16.7 and
    // be reported.
    const poppler::rectf box = page->page_rect();
    // A4 is 595.3 × 841.9 points.
    if (std::abs(box.width() - 595.3) > 2 || std::abs(box.height() - 841.9) > 2) out.all_a4 = false;
    // to_utf8 returns a byte vector and not a string, hence the append by range.
    const auto utf8 = page->text().to_utf8();
    out.text.append(utf8.begin(), utf8.end());
    // The line break keeps the last word of one page from running into the first word of the next.
    out.text += '\n';
  }
  for (const poppler::font_info& font : doc->fonts()) {
    ++out.fonts;
    out.font_names.push_back(font.name());
    out.fonts_embedded = out.fonts_embedded && font.is_embedded();
  }
  return out;
}

// Line breaks and blanks that the text layer puts between glyphs removed.
std::string without_blanks(std::string text) {
  // Only ASCII blanks are dropped. Bytes of multi-byte UTF-8 characters are all 0x80 or higher, so
  // the Chinese and Japanese text is left whole.
  std::erase_if(text, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
  return text;
}

class ExportPdfTest : public ::testing::Test {
 protected:
  ExportPdfTest() {
    platform::LibreOfficeOptions options;
    options.root = dir_.path() / "lo";
    converter_ = std::make_unique<platform::LibreOfficeConverter>(options);
  }
  // Adapts the converter to the callback that write_pdf_export takes. The time limit is ignored
  // and only the stop token is passed on. The callback holds this, so it must not outlive the
  // fixture.
  PdfConversion conversion() {
    return [this](std::string_view docx, std::chrono::milliseconds, std::stop_token stop) {
      return converter_->convert(docx, stop);
    };
  }
  fs::path session() const { return dir_.path() / "session"; }

  // Declared before converter_, so the folder exists when the constructor derives the converter's
  // root from it, and the converter is destroyed before the folder is.
  testing::TempDir dir_;
  std::unique_ptr<platform::LibreOfficeConverter> converter_;
};

TEST_F(ExportPdfTest, RendersTheDocumentThroughLibreOffice) {
  ASSERT_TRUE(create_dir_all(session()));
  // Occupies the wanted name, so the export has to move to Report_1.pdf and leave these bytes
  // alone.
  ASSERT_TRUE(write_file_replace(session() / "Report.pdf", "taken"));
  Result<ExportedFile> written =
      write_pdf_export(session(), "Report", "Quarterly Export", pdf_test_document(), conversion());
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(written->file_name, "Report_1.pdf");
  EXPECT_EQ(slurp(session() / "Report.pdf"), "taken");

  const PdfReadBack pdf = read_pdf(slurp(written->path));
  // Stops the test here if the PDF could not be read, since pages is then 0.
  ASSERT_GE(pdf.pages, 2) << "the 60-row table runs across pages";
  EXPECT_TRUE(pdf.all_a4);
  EXPECT_NE(pdf.text.find("Quarterly Export"), std::string::npos);
  // The text layer may break a sentence or a table row at places that depend on layout, so these
  // searches run on the flattened copy.
  const std::string flat = without_blanks(pdf.text);
  EXPECT_NE(flat.find(kChineseSentence), std::string::npos) << pdf.text;
  EXPECT_NE(flat.find(kJapaneseSentence), std::string::npos) << pdf.text;
  for (int i = 1; i <= 60; ++i)
    EXPECT_NE(flat.find("row" + std::to_string(i) + "x" + std::to_string(i * 7)), std::string::npos) << "row " << i;
  EXPECT_NE(pdf.text.find("Sales chart (charts/missing.png)"), std::string::npos);
  // Needed beside the next check, which would also pass with no fonts at all.
  EXPECT_GT(pdf.fonts, 0u);
  EXPECT_TRUE(pdf.fonts_embedded);

  // Only the PDFs in the session folder; only the kept profile under the converter's root.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(session())) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Report.pdf", "Report_1.pdf"}));
  std::vector<std::string> root;
  for (const auto& entry : fs::directory_iterator(dir_.path() / "lo")) root.push_back(entry.path().filename().string());
  EXPECT_EQ(root, std::vector<std::string>{"profile"});

  // A second conversion on the warm profile.
  Result<ExportedFile> again = write_pdf_export(session(), "Report", "Quarterly Export", pdf_test_document(), conversion());
  ASSERT_TRUE(again) << again.error();
  // Report.pdf and Report_1.pdf are both taken by now, so the next free suffix is 2.
  EXPECT_EQ(again->file_name, "Report_2.pdf");
}

// A reply with nested lists, inline code and a fence whose comment looks like a heading comes
// out of LibreOffice as the Markdown has it: each level numbered on its own, code spans with
// their straight quotes and underscores, and code set in an embedded monospaced face.
TEST_F(ExportPdfTest, ThePdfSaysWhatTheMarkdownSays) {
  Result<ExportDocument> document = parse_export_document(
      "# Plan\n\nHere is the script:\n\n```python\n# compute totals\nprint(1)\n```\n\nRun it.\n\n1. Load\n"
      "2. Group it\n   - by region\n3. Write the report\n\nUse `df.groupby(\"region\")`, then `obj.__init__()`, keep "
      "`<div>` and `a*b*c`.\n");
  ASSERT_TRUE(document) << document.error();
  Result<ExportedFile> written = write_pdf_export(session(), "Plan", "Plan", *document, conversion());
  ASSERT_TRUE(written) << written.error();
  const PdfReadBack pdf = read_pdf(slurp(written->path));
  // These lines are searched in the raw text with blanks kept, so lost or added spacing inside a
  // line fails as well.
  for (std::string_view line : {"Here is the script:", "# compute totals", "print(1)", "Run it.", "1. Load",
                                "2. Group it", "\u2022 by region", "3. Write the report",
                                "Use df.groupby(\"region\"), then obj.__init__(), keep <div> and a*b*c."})
    EXPECT_NE(pdf.text.find(line), std::string::npos) << line << "\n" << pdf.text;
  // This would appear if the nested bullet made the outer list start again at 1.
  EXPECT_EQ(pdf.text.find("1. Write the report"), std::string::npos) << pdf.text;
  // An opening curly quote would mean that typographic quoting had reached the code span.
  EXPECT_EQ(pdf.text.find("\u201c"), std::string::npos) << pdf.text;
  EXPECT_TRUE(pdf.fonts_embedded);
  // Searches inside the name because an embedded subset usually carries a tag in front of the font
  // name.
  EXPECT_TRUE(std::any_of(pdf.font_names.begin(), pdf.font_names.end(),
                          [](const std::string& name) { return name.find("Mono") != std::string::npos; }))
      << ::testing::PrintToString(pdf.font_names);
}

TEST_F(ExportPdfTest, AConversionErrorWritesNoFile) {
  // Stands in for the converter, so LibreOffice is not started. Its error text must come back from
  // the export unchanged.
  const PdfConversion broken = [](std::string_view, std::chrono::milliseconds, std::stop_token) -> Result<std::string> {
    return fail(std::string("render error: exit code 1"));
  };
  Result<ExportedFile> written = write_pdf_export(session(), std::nullopt, "Title", pdf_test_document(), broken);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "render error: exit code 1");
  // is_empty throws on a missing folder, and this test does not create it, so the export must have
  // made the folder before the conversion failed.
  EXPECT_TRUE(fs::is_empty(session()));
}

}  // namespace
}  // namespace halvet
