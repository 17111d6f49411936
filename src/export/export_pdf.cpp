/*
 * Works out how long a chat may take to convert, and carries out the export itself. The two
 * functions do not call each other: write_pdf_export neither checks the size nor computes a limit,
 * so a caller asks pdf_conversion_limit first and passes the result on. Left out, the limit is the
 * base alone. The DOCX is held in memory and handed to the converter as bytes.
 */
#include "export/export_pdf.h"

#include "export/export_docx.h"
#include "export/export_markdown.h"
#include "infra/files.h"

#include <cstdio>

namespace halvet {

namespace {

// Megabytes with one decimal: "47.7 MB".
std::string pdf_export_megabytes(std::size_t bytes) {
  // Even the largest 64-bit size has only 14 digits before the point, so the text fits.
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / 1e6);
  return text;
}

}  // namespace

Result<std::chrono::milliseconds> pdf_conversion_limit(std::size_t chat_bytes) {
  if (chat_bytes > kPdfExportMaxChatBytes)
    return fail("This chat is " + pdf_export_megabytes(chat_bytes) + "; a PDF export takes chats up to " +
                pdf_export_megabytes(kPdfExportMaxChatBytes) +
                ". Export it as Markdown, HTML or DOCX, which take any size, or export the last reply only.");
  // Rounded up to whole megabytes, so that every chat gets at least one share.
  const std::size_t megabytes = (chat_bytes + 999'999) / 1'000'000;
  // A chat of 2,500,000 bytes counts as 3 megabytes: 120 s + 3 × 60 s = 300 s. The largest
  // accepted size, exactly 10,000,000 bytes, gets 720 s.
  return kPdfConversionBaseLimit + kPdfConversionLimitPerMegabyte * static_cast<long long>(megabytes);
}

Result<ExportedFile> write_pdf_export(const std::filesystem::path& session_folder,
                                      std::optional<std::string_view> preferred_file_name,
                                      std::optional<std::string_view> title, const ExportDocument& document,
                                      const PdfConversion& convert, std::chrono::milliseconds limit,
                                      std::stop_token stop) {
  if (Status made = create_dir_all(session_folder); !made) return fail(std::move(made.error()));
  const std::string stem = chat_document_stem(preferred_file_name, title);
  Result<std::string> docx = render_docx_bytes(document);
  if (!docx) return fail(std::move(docx.error()));
  Result<std::string> pdf = convert(*docx, limit, stop);
  if (!pdf) return fail(std::move(pdf.error()));
  // Reached only with finished PDF bytes, so no file name is taken before then.
  Result<std::filesystem::path> path = write_unique_export_file(session_folder, stem, "pdf", *pdf);
  if (!path) return fail(std::move(path.error()));
  return ExportedFile{*path, export_file_name(*path, "chat_document.pdf")};
}

}  // namespace halvet
