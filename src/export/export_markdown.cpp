/*
 * Saves a chat document through one chain of steps; a writer supplies its own `render`, and the
 * Markdown writer supplies one that returns its input. Each step runs only when the one before it
 * succeeded, and a failing step's error goes to the caller. The file write comes last, so an
 * earlier failure leaves no document behind.
 */
#include "export/export_markdown.h"

#include "infra/files.h"
#include "infra/text.h"

namespace halvet {

std::string chat_document_stem(std::optional<std::string_view> preferred_file_name,
                               std::optional<std::string_view> title) {
  // A name made only of blanks counts as no name, so "  " falls through to the title.
  if (preferred_file_name && !trim(*preferred_file_name).empty()) {
    return sanitize_export_file_stem(trim(*preferred_file_name));
  }
  return chat_document_file_stem(title);
}

Result<ExportedFile> write_chat_document_file(const std::filesystem::path& session_folder,
                                              std::optional<std::string_view> preferred_file_name,
                                              std::optional<std::string_view> title, std::string_view markdown,
                                              std::string_view extension, std::string_view fallback_name,
                                              const std::function<std::string(const std::string& rewritten)>& render) {
  if (Status made = create_dir_all(session_folder); !made) return fail(std::move(made.error()));
  const std::string stem = chat_document_stem(preferred_file_name, title);
  Result<std::string> rewritten = rewrite_export_image_links(markdown, session_folder);
  if (!rewritten) return fail(std::move(rewritten.error()));
  // `render` gets the rewritten text, not the caller's `markdown`, so it already sees the
  // session-relative image links.
  Result<std::filesystem::path> path = write_unique_export_file(session_folder, stem, extension, render(*rewritten));
  if (!path) return fail(std::move(path.error()));
  // The name is read from the path written, which can differ from `stem` when that name was taken.
  return ExportedFile{*path, export_file_name(*path, fallback_name)};
}

Result<ExportedFile> write_markdown_export(const std::filesystem::path& session_folder,
                                           std::optional<std::string_view> preferred_file_name,
                                           std::optional<std::string_view> title, std::string_view markdown) {
  return write_chat_document_file(session_folder, preferred_file_name, title, markdown, "md", "chat_document.md",
                                  [](const std::string& rewritten) { return rewritten; });
}

}  // namespace halvet
