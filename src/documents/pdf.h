#pragma once
// The text layer of a local PDF, in two stages. First the content-stream reader (poppler),
// unless a structural check (qpdf's object table) finds a composite font whose encoding it
// does not handle; then, when that stage was skipped or failed, PDFium (pdfium.h). No OCR:
// an image-only page has no text. poppler and qpdf live in the PDF reader module beside the
// program (pdf-reader/libhalvet_pdf_reader.so), loaded at the first read; without it the
// first stage fails with the loader's reason.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "documents/pdfium.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kPdfReaderModuleName = "libhalvet_pdf_reader.so";
// Where the module is looked for: pdf-reader/ in the running executable's folder.
std::filesystem::path pdf_reader_module_path();

// The text, or one error text naming what went wrong in each stage
// ("content_stream_text failed: ...; pdfium_engine fallback failed: ...").
Result<std::string> extract_pdf_text(const std::filesystem::path& path);
// The same with another engine slot (tests bind their own).
Result<std::string> extract_pdf_text(const std::filesystem::path& path, PdfiumBinder& binder);

// The result of the structural check: none when it passes, the reason
// ("unsupported Type0 font encoding <name>") when a font is refused, or the load error.
struct PdfFontCheck {
  std::optional<std::string> load_error;
  std::optional<std::string> unsupported;
};
PdfFontCheck find_unsupported_type0_font(const std::filesystem::path& path);

// The content-stream reader: the pages' texts in order, non-empty ones joined by a line
// feed; exceptions contained ("panic: <what>").
Result<std::string> extract_pdf_text_direct(const std::filesystem::path& path);

// The text through an engine: pages in order, non-empty page texts joined by a line feed.
Result<std::string> extract_pdf_text_pdfium(const std::filesystem::path& path, const PdfiumEngine& engine);

}  // namespace halvet
