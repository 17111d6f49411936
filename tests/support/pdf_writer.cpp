/*
 * Builds PDF files as text, with no PDF library for the plain ones. Each page adds its font
 * objects, a content stream and a page object to one list, whose positions give the object
 * numbers. Once the list is complete it is written out in order, and the byte offsets noted on the
 * way become the cross-reference table. The encrypted copy instead goes through qpdf, which
 * rewrites an existing file.
 */
#include "support/pdf_writer.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

// qpdf's headers without the deprecated PointerHolder (and its warning).
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

namespace halvet::testing {

namespace {

// Each byte becomes a two-byte code in hex, so "Hi" gives 00480069, matching the four-digit
// codespace of the CMap below.
std::string hex_cids(const std::string& text) {
  std::string out;
  char buf[8];
  for (unsigned char c : text) {
    std::snprintf(buf, sizeof buf, "%04X", c);
    out += buf;
  }
  return out;
}

// The length counts the data alone; the newline before endstream is not part of it.
std::string stream_object(const std::string& dict_extra, const std::string& data) {
  return "<< " + dict_extra + "/Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

}  // namespace

std::string make_test_pdf(const std::vector<TestPdfPage>& pages) {
  // Both slots are reserved first because pages name object 2 as their parent before the list of
  // pages is known.
  std::vector<std::string> objects(2);  // 1: catalog, 2: pages (filled last)
  const auto add = [&](std::string body) {
    objects.push_back(std::move(body));
    // The size after the push is the new object's number: the first object added is 3, stored at
    // index 2.
    return objects.size();
  };
  // Maps codes 0000 to 00FF to the same Unicode values, so code 0048 reads back as "H".
  const std::string to_unicode =
      "/CIDInit /ProcSet findresource begin 12 dict begin begincmap /CMapName /Identity-UCS def "
      "/CMapType 2 def 1 begincodespacerange <0000> <FFFF> endcodespacerange "
      "1 beginbfrange <0000> <00FF> <0000> endbfrange endcmap CMapName currentdict /CMap defineresource pop end end";
  std::vector<std::size_t> page_ids;
  for (const TestPdfPage& page : pages) {
    std::string resources = "<< >>";
    std::string content;
    if (page.font == TestPdfPage::standard) {
      const std::size_t font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
      resources = "<< /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
      content = "BT /F1 12 Tf 72 720 Td (" + page.text + ") Tj ET";
    } else if (page.font == TestPdfPage::type0) {
      const std::size_t cmap = add(stream_object("", to_unicode));
      const std::size_t descendant = add(
          "<< /Type /Font /Subtype /CIDFontType2 /BaseFont /TestSans /CIDSystemInfo << /Registry (Adobe) "
          "/Ordering (Identity) /Supplement 0 >> /DW 600 >>");
      // With no encoding name, the same CMap text is embedded a second time as the encoding, and
      // the font refers to it by number.
      std::string encoding = page.encoding.empty()
                                 ? std::to_string(add(stream_object("/Type /CMap /CMapName /Test-H ", to_unicode))) + " 0 R"
                                 : "/" + page.encoding;
      const std::size_t font = add("<< /Type /Font /Subtype /Type0 /BaseFont /TestSans /Encoding " + encoding +
                                   " /DescendantFonts [" + std::to_string(descendant) + " 0 R] /ToUnicode " +
                                   std::to_string(cmap) + " 0 R >>");
      resources = "<< /Font << /F1 " + std::to_string(font) + " 0 R >> >>";
      content = "BT /F1 12 Tf 72 720 Td <" + hex_cids(page.text) + "> Tj ET";
    } else {
      content = "0.5 g 72 600 200 100 re f";
    }
    const std::size_t stream = add(stream_object("", content));
    page_ids.push_back(add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources " + resources +
                           " /Contents " + std::to_string(stream) + " 0 R >>"));
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  std::string kids;
  for (std::size_t id : page_ids) kids += std::to_string(id) + " 0 R ";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(page_ids.size()) + " >>";
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, so it points at the first digit of its "N 0 obj" line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // One more than the objects, as entry 0 heads the free list; /Size in the trailer counts the
  // same way.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t offset : offsets) {
    // Every entry must be exactly 20 bytes, hence the padding and the space before the newline.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

void write_test_pdf(const std::filesystem::path& path, const std::vector<TestPdfPage>& pages) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << make_test_pdf(pages);
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void write_encrypted_copy(const std::filesystem::path& source, const std::filesystem::path& target) {
  QPDF pdf;
  pdf.processFile(source.c_str());
  // qpdf reads objects from the source while it writes, so the target must be a different file.
  QPDFWriter writer(pdf, target.c_str());
  writer.setR6EncryptionParameters("secret", "owner", true, true, true, true, true, true, qpdf_r3p_full, true);
  writer.write();
}

}  // namespace halvet::testing
