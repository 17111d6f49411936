#pragma once
// Handle texts such as "@session/output/a.png": splitting one into its name and suffix,
// and turning a suffix into a relative path that cannot climb out of the handle's folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// The handle of the user's global rules file, which every turn gives the model.
inline constexpr std::string_view kGlobalRulesHandle = "@halvet_rules";

// A handle text split at its first "/". Both views point into the text that was parsed.
struct HandleReference {
  std::string_view root;                   // the handle name: trimmed, begins with "@", never the bare "@"
  std::optional<std::string_view> suffix;  // trimmed; absent when missing or blank
};

// Only "/" separates name and suffix; a "\" in the name is an ordinary character.
// Errors (quoting the trimmed text):
//   "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got '<text>'"
//   "PATH_HANDLE_REQUIRED: invalid handle '<text>'" (the name is the bare "@")
Result<HandleReference> parse_path_handle(std::string_view text);

// Back slashes count as "/"; segments are trimmed, empty ones and "." skipped, every other
// segment is one plain name (so "C:" is a name like any other). Errors (quoting the
// suffix as passed in):
//   "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '<s>' cannot be absolute" (leading "/" or
//   "\", which covers "\\server\share" and "\\?\C:\x")
//   "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '<s>' cannot use '..'"
// A blank suffix gives the empty path.
Result<std::filesystem::path> normalize_handle_suffix(std::string_view suffix);

// True for a name of exactly eight characters equal to "@session" ignoring ASCII case.
bool is_session_handle_root(std::string_view root);

// "@skillfs:" + the trimmed skill name + "/" + the path text as given. The name part alone
// is the handle under which a loaded skill's source folder is registered.
std::string format_skillfs_handle(std::string_view skill_name, std::string_view path_text);

}  // namespace halvet
