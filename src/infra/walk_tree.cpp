/*
 * Visits or deletes everything below a folder by keeping each folder open and reaching its entries
 * through that descriptor, so a name is resolved in the folder that was listed. A walk opens the
 * start path and recurses: each level reads one entry, hands it to the visitor, and enters it if
 * it is a folder and neither the visitor nor the depth limit forbids it. A false result climbs
 * through the levels and ends the walk, while a folder that fails is reported and left. Removal
 * recurses too, but unlinks a folder after emptying it and gives up at the first error.
 */
#include "infra/walk_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "infra/cancel.h"
#include "infra/files.h"
#include "infra/unique_fd.h"

namespace halvet {
namespace {

using DirPtr = DirHandle;

WalkEntryType walk_type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return WalkEntryType::file;
  if (S_ISDIR(mode)) return WalkEntryType::directory;
  if (S_ISLNK(mode)) return WalkEntryType::symlink;
  return WalkEntryType::other;
}

class TreeWalker {
 public:
  TreeWalker(const WalkOptions& options, const std::function<WalkControl(const WalkEntry&)>& visit,
             const std::function<void(const std::filesystem::path&, int)>& on_error)
      : options_(options), visit_(visit), on_error_(on_error) {}

  // Walks the open folder `fd` (taken over) whose path is `path` at `depth`.
  // False when the walk must end.
  bool walk(int fd, const std::filesystem::path& path, std::size_t depth) {
    // fdopendir owns the descriptor only on success, so the failure branch closes it, saving errno
    // first because close may change it.
    DirPtr dir(::fdopendir(fd));
    if (!dir) {
      const int error = errno;
      ::close(fd);
      report(path, error);
      return true;
    }
    const int dir_fd = ::dirfd(dir.get());
    for (;;) {
      if (options_.stop.stop_requested()) {
        cancelled_ = true;
        return false;
      }
      if (int injected = injected_file_fault(FileFault::read_dir, path); injected != 0) {
        report(path, injected);
        return true;
      }
      // A null result means either the end or a failure, and only errno, cleared beforehand, tells
      // them apart.
      errno = 0;
      const dirent* ent = ::readdir(dir.get());
      if (ent == nullptr) {
        if (errno != 0) report(path, errno);
        return true;
      }
      const std::string_view name(ent->d_name);
      if (name == "." || name == "..") continue;
      WalkEntryType type = WalkEntryType::other;
      switch (ent->d_type) {
        case DT_REG: type = WalkEntryType::file; break;
        case DT_DIR: type = WalkEntryType::directory; break;
        case DT_LNK: type = WalkEntryType::symlink; break;
        // Some file systems leave the type out of the listing, so it is looked up without
        // following a link. An entry that cannot be examined is reported and does not reach the
        // visitor.
        case DT_UNKNOWN: {
          struct stat st{};
          if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            report(path / name, errno);
            continue;
          }
          type = walk_type_of_mode(st.st_mode);
          break;
        }
        default: type = WalkEntryType::other; break;
      }
      const std::filesystem::path child = path / name;
      // The name points into the stream's current record and the path at a local, so a visitor
      // that wants to keep them must copy both before it returns.
      WalkEntry entry{.parent_fd = dir_fd, .name = name, .path = &child, .depth = depth + 1, .type = type};
      const WalkControl control = visit_(entry);
      if (control == WalkControl::stop) return false;
      if (type != WalkEntryType::directory || control == WalkControl::skip_children) continue;
      // With max_depth 1, a folder directly below the root gives 0 + 1 >= 1: it is visited but not
      // entered.
      if (depth + 1 >= options_.max_depth) continue;
      // A folder replaced by a link since the listing fails to open here and is reported, not
      // followed. One descriptor stays open per level of nesting.
      const int child_fd = ::openat(dir_fd, ent->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child_fd < 0) {
        report(child, errno);
        continue;
      }
      if (!walk(child_fd, child, depth + 1)) return false;
    }
  }

  bool cancelled() const { return cancelled_; }

 private:
  void report(const std::filesystem::path& path, int error) {
    if (on_error_) on_error_(path, error);
  }

  const WalkOptions& options_;
  const std::function<WalkControl(const WalkEntry&)>& visit_;
  const std::function<void(const std::filesystem::path&, int)>& on_error_;
  // Tells a requested stop from a visitor's stop, since walk returns false for both.
  bool cancelled_ = false;
};

// Empties and removes the folder `name` inside `parent_fd`.
Status remove_folder_at(int parent_fd, const char* name, const std::filesystem::path& path) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Swapped for a link or a file since it was listed: remove that name alone.
    if (errno == ENOTDIR || errno == ELOOP) {
      if (::unlinkat(parent_fd, name, 0) != 0) return fail(os_error_text(errno));
      return ok();
    }
    return fail(os_error_text(errno));
  }
  DirPtr dir(::fdopendir(fd));
  if (!dir) {
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  const int dir_fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* ent = ::readdir(dir.get());
    if (ent == nullptr) {
      if (errno != 0) return fail(os_error_text(errno));
      break;
    }
    const std::string_view child(ent->d_name);
    if (child == "." || child == "..") continue;
    bool is_dir = ent->d_type == DT_DIR;
    if (ent->d_type == DT_UNKNOWN) {
      struct stat st{};
      if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
      is_dir = S_ISDIR(st.st_mode);
    }
    if (is_dir) {
      if (Status s = remove_folder_at(dir_fd, ent->d_name, path / child); !s) return s;
    } else if (::unlinkat(dir_fd, ent->d_name, 0) != 0) {
      // A folder swapped in for a file: remove it the same careful way.
      if (errno == EISDIR) {
        if (Status s = remove_folder_at(dir_fd, ent->d_name, path / child); !s) return s;
      } else {
        return fail(os_error_text(errno));
      }
    }
  }
  // The stream is closed before its folder goes. The name belongs to the parent's stream, so it is
  // still valid for the call below, which fails if something was added to the folder meanwhile.
  dir.reset();
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0) return fail(os_error_text(errno));
  return ok();
}

}  // namespace

Status walk_tree(const std::filesystem::path& root, const WalkOptions& options,
                 const std::function<WalkControl(const WalkEntry&)>& visit,
                 const std::function<void(const std::filesystem::path&, int)>& on_error) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  // The walker hands out the root's own entries before it compares depths, so a limit of 0 must be
  // caught here. The root is already open by then, so a root that cannot be opened still fails.
  if (options.max_depth == 0) {
    ::close(fd);
    return ok();
  }
  TreeWalker walker(options, visit, on_error);
  walker.walk(fd, root, 0);
  if (walker.cancelled()) return fail(std::string(kRequestCancelled));
  return ok();
}

Status remove_tree_nofollow(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty filename, so "a/b/" is refused with EINVAL before
  // anything is touched.
  if (name.empty() || name == "." || name == "..") return fail(os_error_text(EINVAL));
  if (int injected = injected_file_fault(FileFault::remove, path); injected != 0) return fail(os_error_text(injected));
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstatat(parent_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent_fd.get(), name.c_str(), 0) != 0) return fail(os_error_text(errno));
    return ok();
  }
  return remove_folder_at(parent_fd.get(), name.c_str(), path);
}

}  // namespace halvet
