/*
 * Removes, measures, replaces and lists paths for the janitor, turning system errors into result
 * values. Decisions rest on the metadata of the entry itself, read with lstat or with fstatat and
 * AT_SYMLINK_NOFOLLOW, so a link is seen as a link. Folder trees are left to the shared walking
 * and removal helpers, and no state is kept between calls.
 */
#include "runtime/runtime_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "infra/files.h"
#include "infra/saturating.h"
#include "infra/walk_tree.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

std::string path_error(const fs::path& path, int error) { return path.string() + ": " + os_error_text(error); }

fs::file_type file_type_of(mode_t mode) {
  if (S_ISREG(mode)) return fs::file_type::regular;
  if (S_ISDIR(mode)) return fs::file_type::directory;
  if (S_ISLNK(mode)) return fs::file_type::symlink;
  if (S_ISFIFO(mode)) return fs::file_type::fifo;
  if (S_ISSOCK(mode)) return fs::file_type::socket;
  if (S_ISBLK(mode)) return fs::file_type::block;
  if (S_ISCHR(mode)) return fs::file_type::character;
  return fs::file_type::unknown;
}

// Seconds and nanoseconds are added before the cast, so precision is lost only once, to the tick
// of SystemTime.
SystemTime modified_of(const struct stat& st) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

Status remove_runtime_path(const fs::path& path) {
  // The entry itself decides, so a link whose target is gone is removed too rather than
  // counted as removed and left behind.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    // ENOTDIR means that a parent in the path is not a folder, so the entry cannot exist either.
    if (errno == ENOENT || errno == ENOTDIR) return ok();
    return fail(os_error_text(errno));
  }
  return remove_tree_nofollow(path);
}

Result<std::uint64_t> runtime_path_size(const fs::path& path) {
  if (!path_exists(path)) return std::uint64_t{0};
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return fail(os_error_text(errno));
  if (S_ISLNK(st.st_mode)) return std::uint64_t{0};
  if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);

  std::uint64_t total = 0;
  // Shared by both callbacks: the first error is kept, and the entry callback stops the walk at
  // the next entry once it is set.
  std::optional<std::string> error;
  Status walked = walk_tree(
      path, WalkOptions{},
      [&](const WalkEntry& entry) {
        if (error) return WalkControl::stop;
        if (entry.type == WalkEntryType::directory || entry.type == WalkEntryType::symlink) return WalkControl::go_on;
        struct stat entry_st{};
        const std::string name(entry.name);
        // Looked up relative to the open parent folder, so the parents' path is not resolved again
        // while the tree may be changing.
        if (::fstatat(entry.parent_fd, name.c_str(), &entry_st, AT_SYMLINK_NOFOLLOW) != 0) {
          error = path_error(*entry.path, errno);
          return WalkControl::stop;
        }
        // A folder or link swapped in since the listing holds no bytes of its own.
        if (S_ISREG(entry_st.st_mode)) total = saturating_add(total, static_cast<std::uint64_t>(entry_st.st_size));
        return WalkControl::go_on;
      },
      [&](const fs::path& where, int errno_value) {
        if (!error) error = path_error(where, errno_value);
      });
  // Failures arrive in two ways, from the walk itself and through the callbacks. Both are checked
  // so that a partial sum is not returned as the size.
  if (!walked) return fail(std::move(walked.error()));
  if (error) return fail(std::move(*error));
  return total;
}

Status write_runtime_file_atomically(const fs::path& path, std::string_view bytes) {
  // Same folder, flushed, renamed over the old file: the rename replaces it in one step, so
  // there is never a moment without the file and nothing to delete first.
  auto written = write_file_atomically(path, bytes);
  if (!written) return fail(std::move(written.error()));
  return ok();
}

Result<std::vector<RuntimeDirEntry>> list_runtime_dir(const fs::path& dir) {
  if (int injected = injected_file_fault(FileFault::read_dir, dir); injected != 0) return fail(path_error(dir, injected));
  DirHandle handle(::opendir(dir.c_str()));
  if (!handle) return fail(path_error(dir, errno));
  // The descriptor belongs to the directory stream behind handle and must not be closed
  // separately.
  const int dir_fd = ::dirfd(handle.get());
  std::vector<RuntimeDirEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure. Only errno tells them apart, so it has
    // to be cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(handle.get());
    if (ent == nullptr) {
      if (errno != 0) return fail(path_error(dir, errno));
      break;
    }
    const std::string name(ent->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Uses the entry's own name against the open folder, and a link reports its own type and time.
    if (::fstatat(dir_fd, ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      return fail(path_error(dir / name, errno));
    }
    entries.push_back(RuntimeDirEntry{.path = dir / name, .name = name, .type = file_type_of(st.st_mode),
                                      .modified = modified_of(st)});
  }
  return entries;
}

}  // namespace halvet
