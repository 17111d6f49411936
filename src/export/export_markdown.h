#pragma once
// The Markdown writer of a chat document export.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "export/export_files.h"
#include "infra/result.h"

namespace halvet {

// Writes the Markdown, with session-relative image links, into the session folder under the
// sanitised preferred name (else the title's stem) and the first free name for it; never
// replaces a file.
Result<ExportedFile> write_markdown_export(const std::filesystem::path& session_folder,
                                           std::optional<std::string_view> preferred_file_name,
                                           std::optional<std::string_view> title, std::string_view markdown);

// The stem a chat document writer uses: the trimmed preferred name sanitised, else the
// title's stem.
std::string chat_document_stem(std::optional<std::string_view> preferred_file_name,
                               std::optional<std::string_view> title);

// The steps every Markdown-based chat document writer takes: the session folder created, the
// stem chosen, image links rewritten, `render` of the rewritten Markdown written under the
// first free `<stem>.<extension>` (`fallback_name` when the file name is not Unicode).
Result<ExportedFile> write_chat_document_file(const std::filesystem::path& session_folder,
                                              std::optional<std::string_view> preferred_file_name,
                                              std::optional<std::string_view> title, std::string_view markdown,
                                              std::string_view extension, std::string_view fallback_name,
                                              const std::function<std::string(const std::string& rewritten)>& render);

}  // namespace halvet
