#pragma once
// The HTML writer: one standalone styled page from the export Markdown, with source links
// shown as pills labelled in the document's language.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat_flow_export/export_files.h"
#include "infra/result.h"

namespace halvet {

// The complete page: title from the first heading, else the given title with blanks for
// "_" and "-", else "Export Report"; language from the document's text.
std::string render_export_html_page(std::string_view markdown, std::optional<std::string_view> title);

// The page written into the session folder as write_markdown_export writes Markdown.
Result<ExportedFile> write_html_export(const std::filesystem::path& session_folder,
                                       std::optional<std::string_view> preferred_file_name,
                                       std::optional<std::string_view> title, std::string_view markdown);

}  // namespace halvet
