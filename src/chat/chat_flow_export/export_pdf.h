#pragma once
// The PDF writer of chat exports: the document rendered as the DOCX writer renders it,
// converted by the given converter, and only the PDF written into the session folder.
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "chat/chat_flow_export/export_document.h"
#include "chat/chat_flow_export/export_files.h"
#include "infra/result.h"

namespace halvet {

using PdfConversion = std::function<Result<std::string>(std::string_view docx, std::stop_token stop)>;

// The PDF written under the first free `<stem>.pdf` without replacing anything; a render or
// conversion failure writes nothing, and the converter's text comes back unchanged.
Result<ExportedFile> write_pdf_export(const std::filesystem::path& session_folder,
                                      std::optional<std::string_view> preferred_file_name,
                                      std::optional<std::string_view> title, const ExportDocument& document,
                                      const PdfConversion& convert, std::stop_token stop = {});

}  // namespace halvet
