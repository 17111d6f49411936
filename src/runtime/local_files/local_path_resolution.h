#pragma once
// Turning the text the front end holds for a file (a handle, an absolute, home-relative
// or relative path) into the path of one existing local file or folder.
//
// The resolution is tolerant but never guesses between candidates: registered handles,
// "@session" joined onto the workspace, the folders the front end names, a fixed list of
// well-known folders, and for handles and image paths a search of the workspace for the
// one file whose trailing components match. Two different files that fit give an error.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

struct LocalPathRequest {
  std::string path;                     // as sent; messages quote it untrimmed
  std::optional<std::string> base_dir;  // the folder the front end treats as workspace
  std::vector<std::string> base_dirs;   // further folders to search
  std::vector<std::string> base_refs;   // files or folders whose folders are searched too
  const LiveSessionRuntime* session = nullptr;  // a copy of the named session, if any
  // The shell's per-application data folder; absent when the shell cannot give one.
  std::optional<std::filesystem::path> app_data_dir;
};

// The path of an existing file or folder (links followed for the existence test), or an
// error text: "File not found: <path>" (handles), "File not found: <path> (checked <app
// data root> and other locations)", "Relative path '<p>' is ambiguous across multiple
// local roots", the handle texts, and
// "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '<suffix>' resolves outside its root" when
// a path reached through a handle leaves the workspace once links are resolved.
Result<std::filesystem::path> resolve_local_path(const LocalPathRequest& request);

// None when the text is not a handle; else the path it names (not checked for
// existence) or an error text. A session's handle table is asked first; "@session" then
// falls back to the workspace (base_dir, else the session folder).
Result<std::optional<std::filesystem::path>> resolve_local_preview_handle(std::string_view text,
                                                                          const LiveSessionRuntime* session,
                                                                          const std::optional<std::string>& base_dir);

// base_dir then base_dirs: trimmed, blanks skipped, "~" expanded, relative ones skipped,
// exact-text duplicates skipped. No file-system access.
std::vector<std::filesystem::path> collect_base_roots(const std::optional<std::string>& base_dir,
                                                      const std::vector<std::string>& base_dirs);

// The trimmed text joined onto each root; none when nothing exists, the one distinct
// file (canonical when that works), or the ambiguity error for two distinct files.
Result<std::optional<std::filesystem::path>> resolve_unique_under_roots(std::string_view text,
                                                                        const std::vector<std::filesystem::path>& roots);

// A relative image path of at least two components searched for in the workspace by
// its trailing components. Handles, absolute paths, non-image names and bare file names
// give none; a ".." component gives the handle suffix error.
Result<std::optional<std::filesystem::path>> find_image_by_suffix(std::string_view text,
                                                                  const std::filesystem::path& workspace);

// The one regular file under root (links never followed, unreadable folders skipped)
// whose trailing components equal those of relative_path, case-sensitive. None when
// there is no match or more than one.
std::optional<std::filesystem::path> find_unique_file_by_suffix(const std::filesystem::path& root,
                                                                const std::filesystem::path& relative_path);

// True when /tmp/<relative> exists and it and every folder between /tmp and it belong to
// the current user, checked without following links (a link anywhere fails), and the
// path has no ".." component. /tmp is shared by every local user.
bool owned_under_shared_tmp(const std::filesystem::path& relative);

}  // namespace halvet
