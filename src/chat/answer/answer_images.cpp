/*
 * Points markdown images at destinations resolved from the live session, and lists produced image
 * files the answer does not mention. The link pass cuts the text at each regex match, looks the
 * destination up in the session and copies everything else through. The listing pass filters the
 * produced paths against the body above the sources heading, then appends links built from the
 * survivors. Both passes share the destination quoting and the control character test, and they
 * only read the session. When a lookup or pattern fails, the link or text stays as it was.
 */
#include "chat/answer/answer_images.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>

#include "chat/answer/answer_notices.h"
#include "chat/evidence/answer_patterns.h"
#include "infra/text.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "tools/results/session_path_handle.h"

namespace halvet {

namespace {

// With the colon, the prefix turns a bare id into a full reference: `abc` is looked up as
// `@image:abc`.
constexpr std::string_view kImageRefPrefix = "@image:";
constexpr std::string_view kToolHandlePrefix = "@tool:";
// Kept in lower case because the file's extension is lower-cased before the search, so `PNG`
// matches too.
constexpr std::array<std::string_view, 7> kImageExtensions{"png", "jpg", "jpeg", "gif", "webp", "bmp", "svg"};

// Covers the C0 controls including tab and line feeds, DEL with the C1 controls, and the Unicode
// line and paragraph separators. A break inside a link destination would end the markdown link
// early.
bool is_control_or_break(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// Decodes whole scalars rather than bytes, since U+2028 and the C1 controls take several bytes in
// UTF-8.
bool holds_control_or_break(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (is_control_or_break(next_scalar(text, pos))) return true;
  }
  return false;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A URI scheme in front: a letter, then letters, digits, "+", "-" or ".", then ":".
bool starts_with_scheme(std::string_view text) {
  // The first character outside the scheme alphabet settles it: `data:x` reaches the colon and is
  // a scheme, while `out/a:b.png` stops at the slash and is not.
  if (text.empty() || !is_ascii_alpha(text.front())) return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return true;
    if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return false;
}

// An unescaped bracket could close the alt text early, so `a]b` becomes `a\]b`. Going byte by byte
// is enough because no byte of a multi-byte UTF-8 character equals an ASCII one.
std::string escape_alt_text(std::string_view alt) {
  std::string out;
  out.reserve(alt.size());
  for (const char c : alt) {
    if (c == '\\' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

// Splits a destination into its target and what follows it (a title, say).
std::pair<std::string_view, std::string_view> split_destination(std::string_view dest) {
  // With angle brackets the target may hold blanks: `<a b.png> "t"` gives `a b.png` and ` "t"`.
  // Without a closing bracket the text is split at the first whitespace like any other.
  if (dest.starts_with('<')) {
    const std::size_t close = dest.find('>', 1);
    if (close != std::string_view::npos) return {trim(dest.substr(1, close - 1)), dest.substr(close + 1)};
  }
  std::size_t pos = 0;
  while (pos < dest.size()) {
    const std::size_t at = pos;
    // The whitespace itself goes into the second part, so target and rest can be joined again
    // without adding a separator.
    if (is_unicode_whitespace(next_scalar(dest, pos))) return {dest.substr(0, at), dest.substr(at)};
  }
  return {dest, {}};
}

// The destination an image link should carry instead of `target`; none to leave it.
std::optional<std::string> resolved_image_destination(std::string_view target, const LiveSessionRuntime& session) {
  // Tries a registered reference first, then a bare id, then a tool handle. An unregistered
  // `@image:` target falls through to the last test, fails it and yields none.
  if (target.starts_with(kImageRefPrefix)) {
    if (session.image_assets.contains(std::string(target))) return std::string(target);
  } else if (target.find_first_of("/\\:") == std::string_view::npos) {
    // A bare id has no slash, backslash or colon, so paths and URLs never get here. The assets are
    // scanned by their own trimmed reference, and all matches are counted because two assets
    // sharing one would make the choice ambiguous.
    const std::string wanted = std::string(kImageRefPrefix) + std::string(target);
    const SessionImageAsset* found = nullptr;
    std::size_t matches = 0;
    for (const auto& [key, asset] : session.image_assets) {
      if (trim(asset.image_ref) == wanted) {
        found = &asset;
        ++matches;
      }
    }
    if (matches == 1) return found->image_ref;
  }
  if (!trim(target).starts_with(kToolHandlePrefix)) return std::nullopt;
  // The handle is resolved to a path with read intent and then turned back into a handle, so the
  // link carries the session's own form of it. A handle that does not resolve leaves the image
  // alone.
  Result<std::filesystem::path> path = resolve_path_handle(session, target, FsPathIntent::read);
  if (!path) return std::nullopt;
  return session_path_handle_for(session, path->string());
}

// Returns the full replacement for one match, or the matched text itself when nothing is to
// change. The alt text is copied without escaping because it already is markdown source, and a
// title after the target is kept.
std::string rewrite_image_match(const Match& match, std::size_t alt_group, std::size_t dest_group,
                                const LiveSessionRuntime& session) {
  const std::string_view alt = match.group(alt_group).value_or(std::string_view{});
  const std::string_view dest = trim(match.group(dest_group).value_or(std::string_view{}));
  if (dest.empty()) return match.text();
  const auto [target, rest] = split_destination(dest);
  if (target.empty()) return match.text();
  const std::optional<std::string> destination = resolved_image_destination(target, session);
  // A destination from the session's own records that would break the link stays out.
  if (!destination || holds_control_or_break(*destination)) return match.text();
  std::string out = "![";
  out += alt;
  out += "](";
  out += markdown_link_destination(*destination);
  out += rest;
  out += ")";
  return out;
}

// The text after the last "." of the last path component; none without one.
std::optional<std::string> image_extension(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  // A lone dot counts as no extension, so `a.` gives none. So does a name like `.png`, which
  // std::filesystem treats as all stem.
  if (extension.size() < 2) return std::nullopt;
  return extension.substr(1);
}

// Makes a readable label from the file name: `sales_chart-2.png` becomes `sales chart 2`. A stem
// that is empty, not UTF-8 or only separators gets the fixed label, so the alt text is never
// blank.
std::string generated_image_alt(const std::filesystem::path& path) {
  std::string stem = path.stem().string();
  if (stem.empty() || !is_valid_utf8(stem)) return "generated image";
  for (char& c : stem) {
    if (c == '-' || c == '_') c = ' ';
  }
  if (trim(stem).empty()) return "generated image";
  return stem;
}

// Catches an image the answer shows by reference rather than by path. The path must equal the
// asset's original or preview source, and the body must hold that asset's reference; an asset with
// an empty reference is passed over.
bool is_named_by_asset(std::string_view body, std::string_view path, const LiveSessionRuntime& session) {
  for (const auto& [key, asset] : session.image_assets) {
    if (trim(asset.original_source) != path && trim(asset.preview_source.path_or_url) != path) continue;
    const std::string_view ref = trim(asset.image_ref);
    if (!ref.empty() && contains_text(body, ref)) return true;
  }
  return false;
}

std::string_view generated_images_heading(std::string_view language) {
  switch (notice_language(language)) {
    case NoticeLanguage::chinese: return "生成图片";
    case NoticeLanguage::japanese: return "生成画像";
    case NoticeLanguage::english: break;
  }
  return "Generated Images";
}

}  // namespace

std::string markdown_link_destination(std::string_view destination) {
  // Blanks and parentheses could end a bare destination, so `a b.png` becomes `<a b.png>`. A
  // destination without any of these characters is returned as it is, backslashes included.
  if (destination.find_first_of(" ()<>") == std::string_view::npos) return std::string(destination);
  std::string out = "<";
  for (const char c : destination) {
    if (c == '\\' || c == '<' || c == '>') out += '\\';
    out += c;
  }
  out += '>';
  return out;
}

bool is_listable_image_path(std::string_view path) {
  return !starts_with_scheme(path) && !holds_control_or_break(path);
}

std::string rewrite_answer_image_links(std::string text, const LiveSessionRuntime& session) {
  const Regex& regex = markdown_image_regex();
  Result<std::vector<Match>> matches = regex.find_all(text);
  if (!matches) {
    warn_answer_pattern_limit("markdown image regex", "the image link rewrite");
    return text;
  }
  if (matches->empty()) return text;
  // Dereferenced without a check, so the image pattern must keep its groups named `alt` and
  // `dest`.
  const std::size_t alt_group = *regex.group_index("alt");
  const std::size_t dest_group = *regex.group_index("dest");
  // Offsets refer to the sanitised subject when the text was not valid UTF-8.
  const std::string subject = is_valid_utf8(text) ? std::move(text) : sanitize_utf8(text);
  std::string out;
  out.reserve(subject.size());
  // End of the input already copied. Each round adds the gap before a match, then its replacement;
  // this relies on matches coming in ascending order without overlap.
  std::size_t copied = 0;
  for (const Match& match : *matches) {
    out.append(subject, copied, match.start() - copied);
    out += rewrite_image_match(match, alt_group, dest_group, session);
    copied = match.end();
  }
  out.append(subject, copied, std::string::npos);
  return out;
}

std::string answer_body_before_sources(std::string_view text) {
  std::string body;
  bool limit_hit = false;
  bool first = true;
  for (const std::string_view line : answer_lines(text)) {
    // The flag is gathered over all lines read, so a match limit is reported once after the loop
    // instead of once per line.
    if (is_sources_heading_line(line, limit_hit)) break;
    // A flag is used instead of testing for an empty body, so a leading blank line keeps its line
    // feed.
    if (!first) body += '\n';
    body += line;
    first = false;
  }
  if (limit_hit) warn_answer_pattern_limit("sources heading regex", "the generated images section");
  return body;
}

std::string append_generated_images_section(std::string text, const std::vector<std::string>& produced_files,
                                            const LiveSessionRuntime* session, std::string_view language) {
  // Only the part above the sources counts as mentioning a file; an image named just in the source
  // list is still appended.
  const std::string body = answer_body_before_sources(text);
  // Both containers hold views into `produced_files`, which must stay unchanged until the links
  // are written.
  std::vector<std::string_view> taken;
  std::set<std::string_view> seen;
  for (const std::string& file : produced_files) {
    if (taken.size() == kGeneratedImagesListed) break;
    const std::string_view path = trim(file);
    // Checked before the path is used further, because the path later goes into the markdown as
    // text.
    if (path.empty() || !is_valid_utf8(path) || !is_listable_image_path(path)) continue;
    const std::filesystem::path fs_path{std::string(path)};
    const std::optional<std::string> extension = image_extension(fs_path);
    if (!extension) continue;
    const std::string lower = ascii_lower(*extension);
    if (std::find(kImageExtensions.begin(), kImageExtensions.end(), lower) == kImageExtensions.end()) continue;
    // Repeats are recognised by the trimmed path text, so two spellings of one file count as two.
    if (!seen.insert(path).second) continue;
    if (contains_text(body, path)) continue;
    // Without a session only the literal path can show that the answer already names the file.
    if (session) {
      const std::optional<std::string> handle = session_path_handle_for(*session, path);
      if (handle && contains_text(body, *handle)) continue;
      if (is_named_by_asset(body, path, *session)) continue;
    }
    taken.push_back(path);
  }
  if (taken.empty()) return text;
  std::string out(trim_end(text));
  if (!out.empty()) out += "\n\n";
  out += "## ";
  out += generated_images_heading(language);
  out += "\n\n";
  for (const std::string_view path : taken) {
    out += "![";
    out += escape_alt_text(generated_image_alt(std::filesystem::path(std::string(path))));
    out += "](";
    out += markdown_link_destination(path);
    out += ")\n\n";
  }
  // Drops the blank line left after the last link; trimming the end keeps the start, so the
  // trimmed size is the length to keep.
  out.resize(trim_end(out).size());
  return out;
}

}  // namespace halvet
