/*
 * Splits handle texts into name and suffix, cleans suffixes into relative paths and builds skill
 * handles. It works on text alone and does not touch the disk, so links have to be checked by
 * whoever joins the result to a folder.
 */
#include "runtime/local_files/handle_reference.h"

#include "infra/text.h"

namespace halvet {

Result<HandleReference> parse_path_handle(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty() || trimmed.front() != '@') {
    return fail("PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got '" + std::string(trimmed) +
                "'");
  }
  const std::size_t slash = trimmed.find('/');
  HandleReference ref;
  // Without a slash the position is npos and substr takes the whole text. "@session/output/a.png"
  // gives "@session" and "output/a.png".
  ref.root = trim(trimmed.substr(0, slash));
  if (ref.root == "@") return fail("PATH_HANDLE_REQUIRED: invalid handle '" + std::string(trimmed) + "'");
  if (slash != std::string_view::npos) {
    const std::string_view suffix = trim(trimmed.substr(slash + 1));
    if (!suffix.empty()) ref.suffix = suffix;
  }
  return ref;
}

Result<std::filesystem::path> normalize_handle_suffix(std::string_view suffix) {
  std::string text(suffix);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  const auto absolute = [&] {
    return fail("PATH_HANDLE_SCOPE_VIOLATION: handle suffix '" + std::string(suffix) + "' cannot be absolute");
  };
  if (!text.empty() && text.front() == '/') return absolute();
  std::filesystem::path out;
  std::size_t start = 0;
  // With <= a suffix without a trailing slash ends after its last segment, and one with it yields
  // a final empty segment that is skipped. "a//./b/" becomes "a/b".
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    const std::string_view part = trim(std::string_view(text).substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Tested after trimming, so " .. " between slashes is refused too.
    if (part == "..") {
      return fail("PATH_HANDLE_SCOPE_VIOLATION: handle suffix '" + std::string(suffix) + "' cannot use '..'");
    }
    // A segment holds no "/", so this appends and cannot replace the path built so far, as an
    // absolute operand would.
    out /= std::string(part);
  }
  return out;
}

bool is_session_handle_root(std::string_view root) { return root.size() == 8 && ascii_iequals(root, "@session"); }

std::string format_skillfs_handle(std::string_view skill_name, std::string_view path_text) {
  std::string out = "@skillfs:";
  out += trim(skill_name);
  out += '/';
  out += path_text;
  return out;
}

}  // namespace halvet
