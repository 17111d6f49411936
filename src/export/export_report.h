#pragma once
// The report export: one report text as a Markdown file and an HTML page under one
// timestamped name in the session folder, written both or neither.
#include <filesystem>
#include <optional>
#include <string_view>

#include "export/export_files.h"
#include "export/export_html.h"
#include "infra/result.h"

namespace halvet {

struct ExportedReportFiles {
  ExportedFile markdown;  // file name "export_report.md" when not valid Unicode
  ExportedFile html;      // file name "export_report.html" when not valid Unicode
};

// Base name: the preferred name, else the hint, else "halvet_export_" + "full_session" or
// "last_reply" + "_" + the local time; the files are `<base>_<time>.md` and `.html` (then
// `_1`, `_2`, … until both names are free). The page's title is the base name; its
// pictures come from `images`.
Result<ExportedReportFiles> write_report_export(const std::filesystem::path& session_folder,
                                                std::optional<std::string_view> preferred_file_name,
                                                std::optional<std::string_view> file_name_hint,
                                                std::string_view scope, std::string_view markdown,
                                                const ExportHtmlImages& images = {});

}  // namespace halvet
