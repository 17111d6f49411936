/*
 * Writes a report as a Markdown file and an HTML page whose names differ only in the extension.
 * The texts are prepared once; then a loop picks a free pair of names and writes Markdown first,
 * HTML second. When another writer takes either name in between, the loop starts again with a new
 * pair, and a Markdown file already written is discarded first.
 */
#include "export/export_report.h"

#include <limits>

#include "export/export_html.h"
#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace {

std::string report_time_text() { return format_local(now(), "%Y%m%d_%H%M%S"); }

struct ReportPaths {
  std::filesystem::path markdown;
  std::filesystem::path html;
};

// The first `<base>.md` / `<base>.html` pair, then `<base>_<n>`, with both names free.
ReportPaths free_report_paths(const std::filesystem::path& folder, const std::string& file_base) {
  ReportPaths paths{folder / (file_base + ".md"), folder / (file_base + ".html")};
  // One taken name rules out the pair: with `x.html` present and `x.md` free, the result is
  // `x_1.md` and `x_1.html`.
  for (std::uint64_t n = 1; export_entry_exists(paths.markdown) || export_entry_exists(paths.html);) {
    const std::string numbered = file_base + "_" + std::to_string(n);
    paths = {folder / (numbered + ".md"), folder / (numbered + ".html")};
    // At its largest value n stays put instead of wrapping round to 0.
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
  }
  return paths;
}

}  // namespace

Result<ExportedReportFiles> write_report_export(const std::filesystem::path& session_folder,
                                                std::optional<std::string_view> preferred_file_name,
                                                std::optional<std::string_view> file_name_hint,
                                                std::string_view scope, std::string_view markdown,
                                                const ExportHtmlImages& images) {
  if (Status made = create_dir_all(session_folder); !made) return fail(std::move(made.error()));
  std::string base;
  if (preferred_file_name && !trim(*preferred_file_name).empty()) {
    base = sanitize_export_file_stem(*preferred_file_name);
  } else if (file_name_hint && !trim(*file_name_hint).empty()) {
    base = sanitize_export_file_stem(*file_name_hint);
  } else {
    // Any scope other than "full_session" is named as the last reply.
    const std::string_view scope_word = scope == "full_session" ? "full_session" : "last_reply";
    base = concat("halvet_export_", scope_word, "_", report_time_text());
  }
  // The time is added to a generated base too, which then carries two:
  // `halvet_export_last_reply_<time>_<time>`.
  const std::string file_base = sanitize_export_file_stem(base) + "_" + report_time_text();

  Result<std::string> rewritten = rewrite_export_image_links(markdown, session_folder);
  if (!rewritten) return fail(std::move(rewritten.error()));
  // The title is `base`, without the added time or number, so the page stays valid for whichever
  // name the loop settles on.
  const std::string page = render_export_html_page(*rewritten, base, images);

  for (;;) {
    const ReportPaths paths = free_report_paths(session_folder, file_base);
    Status markdown_written = write_export_file_atomically(paths.markdown, *rewritten);
    // Trying again needs the entry to be visible as well: free_report_paths then skips it, whereas
    // an unseen one would give the same name again.
    if (!markdown_written) {
      // Another export took the name since it was chosen: both names move on together.
      if (is_export_name_taken_error(markdown_written.error()) && export_entry_exists(paths.markdown)) continue;
      return fail(std::move(markdown_written.error()));
    }
    Status html_written = write_export_file_atomically(paths.html, page);
    if (!html_written) {
      // Worked out before the next line moves the error away.
      const bool taken = is_export_name_taken_error(html_written.error()) && export_entry_exists(paths.html);
      // The Markdown file goes in both cases, before another round and before failing, so that it
      // is not left without its page.
      std::string error = discard_file_with_error(paths.markdown, std::move(html_written.error()));
      if (taken) continue;
      return fail(std::move(error));
    }
    return ExportedReportFiles{ExportedFile{paths.markdown, export_file_name(paths.markdown, "export_report.md")},
                               ExportedFile{paths.html, export_file_name(paths.html, "export_report.html")}};
  }
}

}  // namespace halvet
