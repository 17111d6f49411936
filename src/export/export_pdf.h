#pragma once
// The PDF writer of chat exports: the document rendered as the DOCX writer renders it,
// converted by the given converter, and only the PDF written into the session folder.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "export/export_document.h"
#include "export/export_files.h"
#include "infra/result.h"

namespace halvet {

// Converts DOCX bytes to PDF bytes within `limit`; a stop request ends the conversion.
using PdfConversion =
    std::function<Result<std::string>(std::string_view docx, std::chrono::milliseconds limit, std::stop_token stop)>;

// LibreOffice lays a chat out page by page, so its time grows with the chat: the limit is a
// base for start-up plus a share per megabyte of the export's Markdown, with room for a busy
// machine. Above the largest size a PDF export takes, the export fails at once rather than
// keeping the user waiting for minutes; the other formats take any size. The cost grows
// faster than the chat (6 s of converter CPU for a 1 MB chat of about 500 pages, 44 s and
// 340 MiB for 5 MB), so a 50 MB chat would be some 25,000 pages, a quarter of an hour and
// nearly 2 GB whole; converted in parts it would still take minutes of converter time, and
// the joined parts would be separate layouts, each with its own fonts and bookmarks.
inline constexpr std::chrono::milliseconds kPdfConversionBaseLimit{120'000};
inline constexpr std::chrono::milliseconds kPdfConversionLimitPerMegabyte{60'000};
inline constexpr std::size_t kPdfExportMaxChatBytes = 10'000'000;

// The conversion limit for a chat whose export Markdown has `chat_bytes`, or, above
// kPdfExportMaxChatBytes, the error that names the chat's size, the largest size and the
// formats that take it.
Result<std::chrono::milliseconds> pdf_conversion_limit(std::size_t chat_bytes);

// The PDF written under the first free `<stem>.pdf` without replacing anything; a render or
// conversion failure writes nothing, and the converter's text comes back unchanged. The
// converter is given `limit`.
Result<ExportedFile> write_pdf_export(const std::filesystem::path& session_folder,
                                      std::optional<std::string_view> preferred_file_name,
                                      std::optional<std::string_view> title, const ExportDocument& document,
                                      const PdfConversion& convert,
                                      std::chrono::milliseconds limit = kPdfConversionBaseLimit,
                                      std::stop_token stop = {});

}  // namespace halvet
