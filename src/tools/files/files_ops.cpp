#include "tools/files/files_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "infra/walk_tree.h"
#include "tools/files/files_provenance.h"
#include "tools/files/files_write.h"

namespace halvet {
namespace {

// Copies one regular file onto `destination` (replaced when it is a file). Only regular
// files are opened, without blocking: a FIFO, socket or device fails "Not a regular file".
// With `dest_dir_fd`, the file is opened as `dest_name` in that folder (`destination`
// being its full path) and a link there is refused.
Status copy_regular_file(int src_dir_fd, const char* src_name, const std::filesystem::path& source_text,
                         const std::filesystem::path& destination, int dest_dir_fd = -1,
                         const char* dest_name = nullptr) {
  UniqueFd in(src_dir_fd >= 0 ? ::openat(src_dir_fd, src_name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC)
                              : ::open(source_text.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("Not a regular file: " + files_path_text(source_text));
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags >= 0) ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);
  const mode_t mode = file_mode_for(destination, st.st_mode & 07777);
  UniqueFd out(dest_dir_fd >= 0
                   ? ::openat(dest_dir_fd, dest_name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode)
                   : ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!out) return fail(os_error_text(errno));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    if (Status s = write_all_fd(out.get(), std::string_view(buffer, static_cast<std::size_t>(n))); !s) return s;
  }
  if (::close(out.release()) != 0) return fail(os_error_text(errno));
  return ok();
}

// Recreates a link with the same target text in the destination folder `dest_dir_fd` (a
// link is copied as a link, never through); a file or link of that name is replaced.
Status copy_link_at(int src_dir_fd, const char* name, int dest_dir_fd) {
  std::vector<char> target(4096);
  const ssize_t n = ::readlinkat(src_dir_fd, name, target.data(), target.size());
  if (n < 0) return fail(os_error_text(errno));
  struct stat st{};
  if (::fstatat(dest_dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
    ::unlinkat(dest_dir_fd, name, 0);
  }
  const std::string text(target.data(), static_cast<std::size_t>(n));
  if (::symlinkat(text.c_str(), dest_dir_fd, name) != 0) return fail(os_error_text(errno));
  return ok();
}

// A link met in the destination tree is refused with the system's text for a link where
// none may be (ELOOP), so a planted `sub -> /outside` or `f -> ~/.bashrc` is never
// written through.
bool is_link_at(int dir_fd, const char* name) {
  struct stat st{};
  return ::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (creating it when missing) the folder `name` inside `dir_fd` without following a
// link, so the copy below it stays inside the destination; `path` is its full path.
Result<UniqueFd> open_destination_folder(int dir_fd, const char* name, const std::filesystem::path& path) {
  if (::mkdirat(dir_fd, name, file_mode_for(path, 0777)) != 0 && errno != EEXIST) {
    return fail(os_error_text(errno));
  }
  UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    return fail(os_error_text(is_link_at(dir_fd, name) ? ELOOP : error));
  }
  return fd;
}

bool path_lies_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  std::error_code ec;
  const auto a = std::filesystem::weakly_canonical(inner, ec);
  if (ec) return false;
  const auto b = std::filesystem::weakly_canonical(outer, ec);
  if (ec) return false;
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty()) continue;
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

std::string format_file_time(std::int64_t seconds_since_epoch) {
  if (seconds_since_epoch < 0) seconds_since_epoch = 0;
  return format_utc(SystemTime(std::chrono::seconds(seconds_since_epoch)), "%Y-%m-%d %H:%M:%S");
}

Result<Json> files_cp_action(LiveSessionRuntime& runtime, const std::filesystem::path& source,
                             const std::filesystem::path& destination, bool recursive,
                             std::optional<PathHandleKind> source_kind, std::string_view source_ref,
                             std::stop_token stop) {
  struct stat st{};
  if (::stat(source.c_str(), &st) != 0) return fail("Source not found: " + files_path_text(source));
  if (!S_ISDIR(st.st_mode)) {
    if (destination.has_parent_path()) {
      if (Status s = create_dir_all(destination.parent_path()); !s) return fail(std::move(s.error()));
    }
    if (Status s = copy_regular_file(-1, nullptr, source, destination); !s) return fail(std::move(s.error()));
  } else {
    if (!recursive) return fail("Source is directory. Use recursive=true.");
    if (path_lies_within(destination, source)) {
      return fail("Destination lies inside source: " + files_path_text(destination));
    }
    if (Status s = create_dir_all(destination); !s) return fail(std::move(s.error()));
    // The destination tree is reached through folder descriptors opened without following
    // links, from the destination itself down, as the recursive removal does: an existing
    // destination may hold links (a first copy plants them, links being copied as links).
    std::vector<UniqueFd> folders;  // folders[d]: the destination folder at depth d
    folders.emplace_back(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folders.back()) {
      const int error = errno;
      return fail(os_error_text(is_link_at(AT_FDCWD, destination.c_str()) ? ELOOP : error));
    }
    Status first_error = ok();
    auto visit = [&](const WalkEntry& entry) {
      const std::string name(entry.name);
      folders.resize(entry.depth);
      const int parent = folders.back().get();
      Status s = ok();
      switch (entry.type) {
        case WalkEntryType::directory: {
          auto folder =
              open_destination_folder(parent, name.c_str(), destination / entry.path->lexically_relative(source));
          if (folder) {
            folders.push_back(std::move(*folder));
          } else {
            s = fail(std::move(folder.error()));
          }
          break;
        }
        case WalkEntryType::symlink: s = copy_link_at(entry.parent_fd, name.c_str(), parent); break;
        case WalkEntryType::file:
          s = copy_regular_file(entry.parent_fd, name.c_str(), *entry.path,
                                destination / entry.path->lexically_relative(source), parent, name.c_str());
          if (!s && is_link_at(parent, name.c_str())) s = fail(os_error_text(ELOOP));
          break;
        case WalkEntryType::other: break;  // FIFOs, sockets and devices are not copied
      }
      if (!s) {
        first_error = std::move(s);
        return WalkControl::stop;
      }
      return WalkControl::go_on;
    };
    WalkOptions options;
    options.stop = stop;
    if (Status walked = walk_tree(source, options, visit); !walked) return fail(std::move(walked.error()));
    if (!first_error) return fail(std::move(first_error.error()));
  }
  if (Status s = track_copy_or_move(runtime, source, destination, source_kind, source_ref, false); !s) {
    return fail(std::move(s.error()));
  }
  return Json{{"success", true}, {"src", files_path_text(source)}, {"dest", files_path_text(destination)}};
}

Result<Json> files_mv_action(LiveSessionRuntime& runtime, const std::filesystem::path& source,
                             const std::filesystem::path& destination, std::optional<PathHandleKind> source_kind,
                             std::string_view source_ref) {
  if (!path_exists(source)) return fail("Source not found: " + files_path_text(source));
  if (destination.has_parent_path()) {
    if (Status s = create_dir_all(destination.parent_path()); !s) return fail(std::move(s.error()));
  }
  if (int injected = injected_file_fault(FileFault::rename, destination); injected != 0) {
    return fail(os_error_text(injected));
  }
  if (::rename(source.c_str(), destination.c_str()) != 0) return fail(os_error_text(errno));
  if (Status s = track_copy_or_move(runtime, source, destination, source_kind, source_ref, true); !s) {
    return fail(std::move(s.error()));
  }
  return Json{{"success", true}, {"src", files_path_text(source)}, {"dest", files_path_text(destination)}};
}

Result<Json> files_rm_action(LiveSessionRuntime& runtime, const std::filesystem::path& path, bool recursive) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Json{{"success", true}, {"message", "Path does not exist"}};
  struct stat own{};
  const bool is_folder = ::lstat(path.c_str(), &own) == 0 && S_ISDIR(own.st_mode);
  const bool dropped =
      is_folder ? remove_script_provenance_under(runtime, path.string()) > 0 : untrack_session_path(runtime, path);
  if (!is_folder) {
    if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  } else if (recursive) {
    if (Status s = remove_tree_nofollow(path); !s) return fail(std::move(s.error()));
  } else if (::rmdir(path.c_str()) != 0) {
    return fail("Directory not empty. Use recursive=true. " + os_error_text(errno));
  }
  if (dropped) {
    if (Status s = save_session_runtime_state(runtime); !s) return fail(std::move(s.error()));
  }
  return Json{{"success", true}, {"removed", files_path_text(path)}};
}

Json files_exists_action(const std::filesystem::path& path) {
  struct stat st{};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  return Json{{"path", files_path_text(path)},
              {"exists", exists},
              {"is_file", exists && S_ISREG(st.st_mode)},
              {"is_dir", exists && S_ISDIR(st.st_mode)}};
}

Result<Json> files_stat_action(const std::filesystem::path& path) {
  if (!path_exists(path)) return fail("Path not found: " + files_path_text(path));
  struct statx sx{};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return fail(os_error_text(errno));
  }
  const bool is_file = S_ISREG(sx.stx_mode);
  const bool is_dir = S_ISDIR(sx.stx_mode);
  const bool readonly = (sx.stx_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
  Json created = nullptr;
  if (sx.stx_mask & STATX_BTIME) created = format_file_time(sx.stx_btime.tv_sec);
  Json modified = nullptr;
  if (sx.stx_mask & STATX_MTIME) modified = format_file_time(sx.stx_mtime.tv_sec);
  return Json{{"path", files_path_text(path)}, {"size", static_cast<std::uint64_t>(sx.stx_size)},
              {"is_file", is_file},            {"is_dir", is_dir},
              {"readonly", readonly},          {"modified", modified},
              {"created", created}};
}

}  // namespace halvet
