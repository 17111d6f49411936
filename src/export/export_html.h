#pragma once
// The HTML writer: one standalone styled page from the export Markdown, with source links
// shown as pills labelled in the document's language.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "export/export_files.h"
#include "infra/result.h"

namespace halvet {

// An image address of the page to the data: address of its picture; none when it could not
// be read.
using ExportHtmlImages = std::function<std::optional<std::string>(std::string_view url)>;

// The content policy the page's head opens with: nothing is fetched, run or submitted;
// only inline styles and data: pictures are shown.
inline constexpr std::string_view kExportHtmlContentPolicy =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'";

// The complete page: title from the first heading, else the given title with blanks for
// "_" and "-", else "Export Report"; language from the document's text. The page is inert:
// raw HTML is shown as escaped text, unsafe link targets are dropped, the content policy
// heads it, and every picture is the data: address `images` gives, else a link with its
// alt text.
std::string render_export_html_page(std::string_view markdown, std::optional<std::string_view> title,
                                    const ExportHtmlImages& images = {});

// The data: address of a PNG, JPEG, GIF or WebP picture (known by its first bytes); none
// for anything else.
std::optional<std::string> export_picture_data_url(std::string_view bytes);

// The page written into the session folder as write_markdown_export writes Markdown.
Result<ExportedFile> write_html_export(const std::filesystem::path& session_folder,
                                       std::optional<std::string_view> preferred_file_name,
                                       std::optional<std::string_view> title, std::string_view markdown,
                                       const ExportHtmlImages& images = {});

}  // namespace halvet
