#pragma once
// What every export writer shares: the export's text patterns, safe and unique file names in
// the session folder, the no-replace atomic write, and session-relative image links.
#include <filesystem>
#include <span>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/regex.h"
#include "infra/result.h"

namespace halvet {

// One written export file.
struct ExportedFile {
  std::filesystem::path path;
  std::string file_name;  // the last component of `path`, or the writer's fallback name
};

// The export's patterns, compiled once; one that does not compile stops the program.
const Regex& markdown_link_pattern();      // [label](http…) with groups "label", "url"
const Regex& markdown_image_pattern();     // ![alt](dest) with groups "alt", "dest"
const Regex& source_reference_pattern();   // [S12] with group "ref"
const Regex& rendered_link_pattern();      // <a href="http…">label</a>, groups "href", "label"

// Text of a named group of a match of `pattern` (empty when it took no part).
std::string_view match_group(const Regex& pattern, const Match& match, std::string_view name);

// The subject with every match of the pattern, left to right, replaced by what `replace`
// gives for it, or kept as written when it gives nothing. A subject that is not UTF-8 is
// matched as its sanitised copy; one that drives the pattern past its backtracking limit
// comes back unchanged.
std::string replace_pattern_matches(const Regex& pattern, std::string_view subject,
                                    const std::function<std::optional<std::string>(const Match&)>& replace);

// True when an entry of any kind (a dangling link included) stands at the path.
bool export_entry_exists(const std::filesystem::path& path);

// Letters and digits (Unicode), "-", "." and "_" kept, white space as "_", the rest
// dropped; outer "_" removed, at most 80 characters, a known document suffix removed;
// "export_report" when nothing is left.
std::string sanitize_export_file_stem(std::string_view text);

// The sanitised title, or "chat_document_" and the local time (YYYYMMDD_HHMMSS) when the
// title is absent or blank.
std::string chat_document_file_stem(std::optional<std::string_view> title);

// `<stem>.<ext>` in the folder, else `<stem>_<n>.<ext>` with the first n under which no entry
// of any kind (a dangling link included) exists. The stem is sanitised once more.
std::filesystem::path unique_export_path(const std::filesystem::path& folder, std::string_view stem,
                                         std::string_view extension);

// The parent folder created, then the bytes written to a temporary file beside the target,
// flushed to disk and renamed onto the target without ever replacing an existing entry
// (an existing name fails "File exists (os error 17)"). A failure leaves no file behind.
Status write_export_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// True for the error of write_export_file_atomically when the name was taken.
bool is_export_name_taken_error(std::string_view error);

// The bytes written under the first free name for the stem in the folder; when another
// writer takes that name between the choice and the rename, the next free name is taken.
Result<std::filesystem::path> write_unique_export_file(const std::filesystem::path& folder, std::string_view stem,
                                                       std::string_view extension, std::string_view bytes);

// The file name of a written path, or `fallback` when it is not valid Unicode.
std::string export_file_name(const std::filesystem::path& path, std::string_view fallback);

// True when the text starts with a URL scheme: a letter, then letters, digits, "+", "-" or
// ".", then ":" (so "C:\path" counts, as a browser's URL parser reads it).
bool has_url_scheme(std::string_view text);

// The local path of a "file" URL with an empty or "localhost" host; none otherwise.
std::optional<std::filesystem::path> file_url_to_local_path(std::string_view url);

// A local image reference as a path: "@session" and "@session/" the folder, "@session/<p>"
// <p> inside it, a "file" URL its local path, another URL none, an absolute path itself,
// anything else relative to the folder. Backslashes of a relative reference separate
// folders, as they do in the Windows paths models write. Answer text names these, so the
// path is given only when the file exists and its real path (links resolved) lies in the
// session folder or one of `mounted_roots`; it is that real path.
std::optional<std::filesystem::path> resolve_asset_file_path(std::string_view reference,
                                                             const std::filesystem::path& session_folder,
                                                             std::span<const std::filesystem::path> mounted_roots = {});

// The Markdown, normalised, with every image whose file lies inside the session folder
// pointing at its session-relative path ("/" separators). Fails "Export content is empty".
Result<std::string> rewrite_export_image_links(std::string_view markdown, const std::filesystem::path& session_folder);

}  // namespace halvet
