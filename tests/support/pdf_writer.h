#pragma once
// Writes small PDF files for tests of the PDF readers: pages of text in a standard font or
// in a composite (Type0) font with a given encoding, and pages without text.
#include <filesystem>
#include <string>
#include <vector>

namespace halvet::testing {

struct TestPdfPage {
  enum Font { standard, type0, none } font = standard;
  std::string text;  // ASCII; a page of font `none` draws a filled box instead
  // For type0: the /Encoding name ("Identity-H", "Identity-V"), or empty for a reference to
  // an embedded CMap stream.
  std::string encoding = "Identity-H";
};

// The PDF's bytes (objects numbered from 1, a cross-reference table, one page per entry).
std::string make_test_pdf(const std::vector<TestPdfPage>& pages);
void write_test_pdf(const std::filesystem::path& path, const std::vector<TestPdfPage>& pages);

// A copy of `source` that needs the user password "secret" to open (through qpdf).
void write_encrypted_copy(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace halvet::testing
