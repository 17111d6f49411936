#pragma once
// The handle under which the model may name a file of the session: "@session/<relative>"
// for files in the session folder, else a handle relative to a registered mounted folder,
// upload, persistent file or skill workspace.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/live_session.h"

namespace halvet {

// The path relative to the root (empty when equal), compared by components, first as
// written and, only when that fails, with both sides canonicalised (canonicalize_scope_path
// of the nearest ancestor that is there, the missing components appended);
// none when it lies outside, a canonical form cannot be had, or a relative path is not
// found as written (the working folder is no root).
std::optional<std::filesystem::path> relative_to_root(const std::filesystem::path& path,
                                                      const std::filesystem::path& root);

// Candidates: the session folder ("@session", priority 0), table entries named "@session"
// in any case (0), mounted folders (1), uploads and persistent files (2), skill workspaces
// (3); other kinds never. The lowest priority wins, then the outermost root, then the
// label's bytes. The handle is the label alone for the root itself, else label, "/" and the
// relative components (invalid UTF-8 replaced) joined with "/". None when no root holds
// the path.
std::optional<std::string> session_path_handle_for(const LiveSessionRuntime& runtime, std::string_view path);

// session_path_handle_for for many paths: the candidate roots listed and ordered once, each
// root's canonical form made at most once. Holds pointers into the runtime's table: use it
// while the table is unchanged.
class SessionPathHandleIndex {
 public:
  explicit SessionPathHandleIndex(const LiveSessionRuntime& runtime);
  std::optional<std::string> handle_for(std::string_view path);

  struct Root {
    const std::string* label = nullptr;
    const std::filesystem::path* folder = nullptr;
    int priority = 0;
    std::vector<std::string> components;  // as written
    bool canonical_tried = false;
    std::optional<std::vector<std::string>> canonical;
  };

 private:
  std::vector<Root> roots_;
};

}  // namespace halvet
