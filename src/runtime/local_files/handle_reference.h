#pragma once
// Handle texts such as "@session/output/a.png": splitting one into its root and suffix,
// and turning a suffix into a relative path that cannot climb out of the handle's folder.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// A handle text split at its first "/". Both views point into the text that was parsed.
struct HandleReference {
  std::string_view root;                   // trimmed, begins with "@", never the bare "@"
  std::optional<std::string_view> suffix;  // trimmed; absent when missing or blank
};

// Errors (quoting the trimmed text):
//   "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got '<text>'"
//   "PATH_HANDLE_REQUIRED: invalid handle '<text>'" (root is the bare "@")
Result<HandleReference> parse_handle_reference(std::string_view text);

// Back slashes count as "/"; components are trimmed, empty ones and "." skipped. Errors
// (quoting the suffix as passed in):
//   "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '<s>' cannot be absolute" (leading "/",
//   or a component starting with a drive letter and ":")
//   "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '<s>' cannot use '..'"
// A blank suffix gives the empty path.
Result<std::filesystem::path> normalize_handle_suffix(std::string_view suffix);

// True for a root of exactly eight characters equal to "@session" ignoring ASCII case.
bool is_session_handle_root(std::string_view root);

}  // namespace halvet
