/*
 * Makes a PDF by rendering the document to DOCX bytes in memory, passing them to the caller's
 * converter and storing the result in the session folder.
 */
#include "chat/chat_flow_export/export_pdf.h"

#include "chat/chat_flow_export/export_docx.h"
#include "chat/chat_flow_export/export_markdown.h"
#include "infra/files.h"

namespace halvet {

Result<ExportedFile> write_pdf_export(const std::filesystem::path& session_folder,
                                      std::optional<std::string_view> preferred_file_name,
                                      std::optional<std::string_view> title, const ExportDocument& document,
                                      const PdfConversion& convert, std::stop_token stop) {
  // Comes before rendering and conversion, so a newly created folder stays behind even when one of
  // those fails and no PDF is written.
  if (Status made = create_dir_all(session_folder); !made) return fail(std::move(made.error()));
  const std::string stem = chat_document_stem(preferred_file_name, title);
  Result<std::string> docx = render_docx_bytes(document);
  if (!docx) return fail(std::move(docx.error()));
  Result<std::string> pdf = convert(*docx, stop);
  if (!pdf) return fail(std::move(pdf.error()));
  Result<std::filesystem::path> path = write_unique_export_file(session_folder, stem, "pdf", *pdf);
  if (!path) return fail(std::move(path.error()));
  return ExportedFile{*path, export_file_name(*path, "chat_document.pdf")};
}

}  // namespace halvet
