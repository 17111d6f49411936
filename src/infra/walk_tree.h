#pragma once
// A plain recursive walk of a folder tree on directory descriptors: depth first, each
// folder's entries in the order the file system lists them (unsorted), parents before their
// contents. Links are never followed except the start path itself; no ignore files of any
// kind are read. Errors of single entries go to a callback and the walk goes on.
#include <dirent.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// An open folder stream, closed when it goes.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class WalkEntryType { file, directory, symlink, other };

struct WalkEntry {
  int parent_fd = -1;                // the open folder holding the entry
  std::string_view name;             // the entry's name in that folder
  const std::filesystem::path* path;  // start path joined with the relative path
  std::size_t depth = 0;             // 1 for a direct child of the start path
  WalkEntryType type = WalkEntryType::other;
};

enum class WalkControl { go_on, skip_children, stop };

struct WalkOptions {
  // Entries deeper than this are not produced; folders at this depth are not entered.
  std::size_t max_depth = std::numeric_limits<std::size_t>::max();
  // Checked between entries: a stop ends the walk with "E_REQUEST_CANCELLED".
  std::stop_token stop;
};

// Calls `visit` for every entry below `root`. Opening the root fails the walk with the
// system's error text; errors below it (a folder that cannot be opened or read) go to
// `on_error` with the path and errno. A visit returning stop ends the walk successfully.
Status walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                 const std::function<WalkControl(const WalkEntry&)>& visit,
                 const std::function<void(const std::filesystem::path&, int)>& on_error = {});

// Removes a file, or a folder with everything in it, without following any link inside
// the tree: folders are opened O_NOFOLLOW relative to their parent's descriptor, so a
// link in the tree is unlinked and its target stays, even when one is swapped in during
// the removal. Errors are the system's text. Asks the file fault seam (FileFault::remove,
// with `path`) first.
Status remove_tree_nofollow(const std::filesystem::path& path);

}  // namespace halvet
