/*
 * Turns titles into file names, writes an export under a free name, and repoints Markdown pictures
 * at their places in the session folder. Stems given to unique_export_path are sanitised there,
 * and write_unique_export_file loops between choosing a name and the no-replace write, so a lost
 * race costs another round and not somebody's file. Image references are read in one place,
 * asset_reference_path, both for rewriting links and for resolving them to real files. Apart from
 * the compiled patterns, set up on first use and then only read, nothing is kept between calls.
 */
#include "export/export_files.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "export/export_text.h"
#include "infra/curl_url.h"
#include "infra/failure.h"
#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {

namespace {

// fatal has to end the process, since the return below moves out of the result without another
// test.
const Regex& compile_export_pattern(const char* pattern, const char* failure_text) {
  Result<Regex> compiled = Regex::compile(pattern);
  if (!compiled) fatal(failure_text);
  // Leaked on purpose: shared by every thread until the process ends.
  return *new Regex(std::move(*compiled));
}

constexpr std::size_t kMaxStemChars = 80;
constexpr std::string_view kDefaultStem = "export_report";

// The three categories are Unicode's numbers: decimal digits, letter-like ones such as the Roman
// numeral Ⅳ, and others such as ². Slashes, backslashes, colons and control characters fall
// through to false, so a stem cannot hold a path separator.
bool keeps_in_stem(char32_t c) {
  if (c == '-' || c == '.' || c == '_') return true;
  if (is_unicode_alphabetic(c)) return true;
  const std::string_view category = unicode_general_category(c);
  return category == "Nd" || category == "Nl" || category == "No";
}

// The result is a view into `text`, which has to outlive it.
std::string_view strip_underscores(std::string_view text) {
  while (!text.empty() && text.front() == '_') text.remove_prefix(1);
  while (!text.empty() && text.back() == '_') text.remove_suffix(1);
  return text;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The leading components of `path` equal the folder's: the rest joined with "/", or none.
std::optional<std::string> session_relative_text(const std::filesystem::path& path,
                                                 const std::filesystem::path& folder) {
  // Whole components are compared, as text and without touching the disk: for the folder /s/chat,
  // /s/chat/img/a.png gives "img/a.png", while /s/chat2/a.png differs at "chat2" and gives none.
  auto part = path.begin();
  for (auto base = folder.begin(); base != folder.end(); ++base, ++part) {
    // A folder written with a closing slash ends in an empty component that the path need not
    // have; stopping here leaves `part` at the first component below the folder.
    if (base->empty() && std::next(base) == folder.end()) break;  // a trailing separator
    if (part == path.end() || *part != *base) return std::nullopt;
  }
  std::string rest;
  for (; part != path.end(); ++part) {
    if (part->empty()) continue;
    if (!rest.empty()) rest += '/';
    // File names on disk may hold arbitrary bytes, while the result goes into Markdown text.
    rest += sanitize_utf8(part->string());
  }
  // The path is the folder itself, which has no name below itself; the caller then keeps the link
  // as written.
  if (rest.empty()) return std::nullopt;
  return rest;
}

// A changed image destination, or none to keep the match as written.
// The path an image reference names, as written (see resolve_asset_file_path).
std::optional<std::filesystem::path> asset_reference_path(std::string_view reference,
                                                          const std::filesystem::path& session_folder) {
  const std::string_view trimmed = trim(reference);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed == "@session" || trimmed == "@session/") return session_folder;
  // 9 is the length of "@session/", so "@session/img\a.png" becomes img/a.png inside the folder.
  if (starts_with(trimmed, "@session/")) return session_folder / replace_all_text(std::string(trimmed.substr(9)), "\\", "/");
  if (has_url_scheme(trimmed)) {
    // The scheme is tested before the absolute path. A drive path such as "C:\a.png" has the
    // scheme "c", which is not "file", so it resolves to nothing instead of to an oddly named file
    // in the session folder.
    if (ascii_lower(trimmed.substr(0, trimmed.find(':'))) != "file") return std::nullopt;
    return file_url_to_local_path(trimmed);
  }
  const std::filesystem::path path{std::string(trimmed)};
  if (path.is_absolute()) return path;
  return session_folder / replace_all_text(std::string(trimmed), "\\", "/");
}

std::optional<std::string> rewritten_image_target(std::string_view target, const std::filesystem::path& folder) {
  // Web and other URLs resolve to nothing and stay as written; a local picture is named
  // by its place in the session only when it is there.
  const std::optional<std::filesystem::path> local = asset_reference_path(target, folder);
  if (!local) return std::nullopt;
  std::optional<std::string> relative = session_relative_text(*local, folder);
  if (!relative) return std::nullopt;
  // A space ends a bare Markdown destination and a parenthesis can close it early, so "my pic.png"
  // is written as "<my pic.png>".
  if (relative->find_first_of("<>() ") != std::string::npos) return "<" + *relative + ">";
  return relative;
}

// The first white-space character of the text, or npos.
std::size_t first_white_space(std::string_view text) {
  // Steps by whole characters because white space may be multi-byte, as U+3000 is; the result is
  // the byte offset where that character begins, fit for substr.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (is_unicode_whitespace(next_scalar(text, pos))) return at;
  }
  return std::string_view::npos;
}

}  // namespace

const Regex& markdown_link_pattern() {
  // A function-local static is initialised once even when threads race for the first call; later
  // calls only return the reference. The other pattern functions work the same way.
  static const Regex& pattern =
      compile_export_pattern(R"(\[(?P<label>[^\]]+)\]\((?P<url>https?://[^)\s]+)\))", "markdown link regex");
  return pattern;
}

const Regex& markdown_image_pattern() {
  // The bracketed alternative comes first so that a ")" inside angle brackets does not end the
  // destination: in ![a](<b(1).png>) the group "dest" is the whole of <b(1).png>.
  static const Regex& pattern = compile_export_pattern(R"(!\[(?P<alt>[^\]]*)\]\((?P<dest>(?:<[^>\n]+>|[^)\n])*)\))",
                                                       "markdown image regex");
  return pattern;
}

const Regex& source_reference_pattern() {
  static const Regex& pattern = compile_export_pattern(R"(\[(?P<ref>S\d+)\])", "source reference regex");
  return pattern;
}

const Regex& rendered_link_pattern() {
  static const Regex& pattern = compile_export_pattern(R"re(<a href="(?P<href>https?://[^"]+)">(?P<label>[^<]+)</a>)re",
                                                       "bare url autolink regex");
  return pattern;
}

std::string_view match_group(const Regex& pattern, const Match& match, std::string_view name) {
  const std::optional<std::size_t> index = pattern.group_index(name);
  if (!index) return {};
  return match.group(*index).value_or(std::string_view());
}

std::string replace_pattern_matches(const Regex& pattern, std::string_view subject,
                                    const std::function<std::optional<std::string>(const Match&)>& replace) {
  // Match offsets index this copy and not `subject`, whose length may differ once sanitised, so
  // the text between matches is taken from here too.
  const std::string text = is_valid_utf8(subject) ? std::string(subject) : sanitize_utf8(subject);
  Result<std::vector<Match>> matches = pattern.find_all(text);
  if (!matches) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  // For "a[x]b" with a match over bytes 1 to 4, "a" is copied, then the replacement, and the tail
  // "b" after the loop. Replacements are not searched again.
  for (const Match& match : *matches) {
    out.append(text, copied, match.start() - copied);
    copied = match.end();
    std::optional<std::string> replacement = replace(match);
    out += replacement ? *replacement : match.text();
  }
  out.append(text, copied);
  return out;
}

bool export_entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  // symlink_status looks at the link itself, so a dangling link still occupies its name. A status
  // that cannot be read counts as absent; the no-replace write has the last word.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  return !error && status.type() != std::filesystem::file_type::not_found;
}

std::string sanitize_export_file_stem(std::string_view text) {
  const std::string_view trimmed = trim(text);
  std::string mapped;
  mapped.reserve(trimmed.size());
  std::size_t pos = 0;
  while (pos < trimmed.size()) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(trimmed, pos);
    if (keeps_in_stem(c)) {
      mapped.append(trimmed.substr(start, pos - start));
    } else if (is_unicode_whitespace(c)) {
      mapped += '_';
    }
  }
  std::string stem(first_chars(strip_underscores(mapped), kMaxStemChars));
  if (stem.empty()) return std::string(kDefaultStem);
  static constexpr std::string_view kSuffixes[] = {".markdown", ".md", ".html", ".htm", ".pdf", ".docx"};
  for (std::string_view suffix : kSuffixes) {
    if (stem.size() < suffix.size() || !ascii_iequals(std::string_view(stem).substr(stem.size() - suffix.size()), suffix))
      continue;
    // One suffix at most is taken off: "a.md.html" becomes "a.md". Dots and underscores left at
    // the end go too, so "notes_.md" becomes "notes".
    stem.resize(stem.size() - suffix.size());
    while (!stem.empty() && stem.back() == '.') stem.pop_back();
    while (!stem.empty() && stem.back() == '_') stem.pop_back();
    if (stem.empty()) return std::string(kDefaultStem);
    break;
  }
  return stem;
}

std::string chat_document_file_stem(std::optional<std::string_view> title) {
  if (title && !trim(*title).empty()) return sanitize_export_file_stem(trim(*title));
  return "chat_document_" + format_local(now(), "%Y%m%d_%H%M%S");
}

std::filesystem::path unique_export_path(const std::filesystem::path& folder, std::string_view stem,
                                         std::string_view extension) {
  const std::string clean = sanitize_export_file_stem(stem);
  const std::string ext(extension);
  std::filesystem::path candidate = folder / (clean + "." + ext);
  // With report.docx and report_1.docx present, the loop tries "_1", then "_2", and returns
  // report_2.docx. The name is not reserved: another writer may still take it before the write.
  for (std::uint64_t n = 1; export_entry_exists(candidate);) {
    candidate = folder / (clean + "_" + std::to_string(n) + "." + ext);
    if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
  }
  return candidate;
}

Status write_export_file_atomically(const std::filesystem::path& target, std::string_view bytes) {
  if (target.has_parent_path()) {
    if (Status made = create_dir_all(target.parent_path()); !made) return made;
  }
  return write_file_atomic_no_replace(target, bytes);
}

// Compares whole texts, so the error has to arrive here without any prefix or added context.
bool is_export_name_taken_error(std::string_view error) { return error == os_error_text(EEXIST); }

Result<std::filesystem::path> write_unique_export_file(const std::filesystem::path& folder, std::string_view stem,
                                                       std::string_view extension, std::string_view bytes) {
  for (;;) {
    std::filesystem::path path = unique_export_path(folder, stem, extension);
    Status written = write_export_file_atomically(path, bytes);
    if (written) return path;
    // Another writer took the name since it was chosen: the next choice skips it. Any other
    // refusal (the name still free) is this write's failure.
    if (is_export_name_taken_error(written.error()) && export_entry_exists(path)) continue;
    return fail(std::move(written.error()));
  }
}

std::string export_file_name(const std::filesystem::path& path, std::string_view fallback) {
  const std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::string(fallback);
  return name;
}

bool has_url_scheme(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text.front())) return false;
  // "img.png" runs to the end without a colon, and "img/a:b" stops at the slash; neither has a
  // scheme.
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!is_ascii_letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

std::optional<std::filesystem::path> file_url_to_local_path(std::string_view url) {
  CurlUrlPtr parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  const std::optional<std::string> scheme = curl_url_part(parsed.get(), CURLUPART_SCHEME);
  if (!scheme || ascii_lower(*scheme) != "file") return std::nullopt;
  const std::optional<std::string> host = curl_url_part(parsed.get(), CURLUPART_HOST);
  if (host && !host->empty() && ascii_lower(*host) != "localhost") return std::nullopt;
  const std::optional<std::string> path = curl_url_part(parsed.get(), CURLUPART_PATH, CURLU_URLDECODE);
  // Tested after percent-decoding, because "%00" would become a NUL, at which system calls end a
  // path.
  if (!path || path->empty() || path->front() != '/' || path->find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(*path);
}

std::optional<std::filesystem::path> resolve_asset_file_path(std::string_view reference,
                                                             const std::filesystem::path& session_folder,
                                                             std::span<const std::filesystem::path> mounted_roots) {
  const std::optional<std::filesystem::path> named = asset_reference_path(reference, session_folder);
  if (!named) return std::nullopt;
  std::vector<std::filesystem::path> roots{session_folder};
  roots.insert(roots.end(), mounted_roots.begin(), mounted_roots.end());
  // The reference may name any place, by an absolute path or "..", so the roots are checked
  // against the real path and not its spelling.
  return real_path_inside(*named, roots);
}

Result<std::string> rewrite_export_image_links(std::string_view markdown, const std::filesystem::path& session_folder) {
  Result<std::string> normalized = normalize_export_text(markdown);
  if (!normalized) return normalized;
  const Regex& pattern = markdown_image_pattern();
  return replace_pattern_matches(pattern, *normalized, [&](const Match& match) -> std::optional<std::string> {
    const std::string_view dest = trim(match_group(pattern, match, "dest"));
    std::string_view target;
    std::string_view tail;
    const std::size_t close = dest.find('>');
    if (starts_with(dest, "<") && close != std::string_view::npos) {
      target = trim(dest.substr(1, close - 1));
      tail = dest.substr(close + 1);
    } else {
      // Without a closed angle bracket the target ends at the first white space, and the tail
      // keeps that space and any title: ![p](@session/a.png "T") becomes ![p](a.png "T").
      const std::size_t blank = first_white_space(dest);
      target = trim(dest.substr(0, blank));
      tail = blank == std::string_view::npos ? std::string_view() : dest.substr(blank);
    }
    if (target.empty()) return std::nullopt;
    std::optional<std::string> rewritten = rewritten_image_target(target, session_folder);
    if (!rewritten) return std::nullopt;
    return concat("![", match_group(pattern, match, "alt"), "](", *rewritten, tail, ")");
  });
}

}  // namespace halvet
