#include "infra/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "infra/crypto.h"
#include "infra/text.h"
#include "infra/unique_fd.h"

namespace halvet {
namespace {


enum class Replace { yes, no };

// Moves the finished temporary file onto the target name inside dir_fd.
Status move_into_place(int dir_fd, const std::string& temp, const std::string& name, Replace replace) {
  if (replace == Replace::yes) {
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail(os_error_text(errno));
    return ok();
  }
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(os_error_text(errno));
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
  if (::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) return fail(os_error_text(errno));
  ::unlinkat(dir_fd, temp.c_str(), 0);
  return ok();
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kTempHexDigits = 12;

std::string atomic_temp_name(const std::string& name) { return "." + name + std::string(kTempMarker) + random_hex(kTempHexDigits / 2); }

// The target name of one of atomic_temp_name's names, or nothing.
std::optional<std::string_view> atomic_temp_target(std::string_view file) {
  if (file.size() < 1 + 1 + kTempMarker.size() + kTempHexDigits || file.front() != '.') return std::nullopt;
  const std::string_view hex = file.substr(file.size() - kTempHexDigits);
  if (hex.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  const std::string_view rest = file.substr(0, file.size() - kTempHexDigits);
  if (!rest.ends_with(kTempMarker)) return std::nullopt;
  return rest.substr(1, rest.size() - 1 - kTempMarker.size());
}

enum class Sync { durable, replace_only };

Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode, Replace replace,
                    Sync sync = Sync::durable) {
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return fail(os_error_text(EISDIR));

  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_error_text(errno));

  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = atomic_temp_name(name);
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(os_error_text(EEXIST));
  UniqueFd file(fd);

  auto discard = [&](int error) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(os_error_text(error));
  };

  if (auto written = write_all_fd(file.get(), bytes); !written) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return written;
  }
  if (sync == Sync::durable && ::fsync(file.get()) != 0) return discard(errno);
  if (::fchmod(file.get(), mode & 07777) != 0) return discard(errno);
  if (::close(file.release()) != 0) return discard(errno);

  if (auto moved = move_into_place(dir.get(), temp, name, replace); !moved) {
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return moved;
  }
  if (sync == Sync::replace_only) return ok();
  // The new name is in place; make the folder entry durable. Some file systems refuse
  // fsync on folders (EINVAL); that is not a failure of the write.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(os_error_text(errno));
  return ok();
}

}  // namespace

std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

std::expected<void, AppendLineError> append_line(const std::filesystem::path& path, std::string_view line,
                                                 unsigned mode) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return std::unexpected(AppendLineError{.text = os_error_text(errno), .at_open = true});
  Status written = write_all_fd(fd, bytes);
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (!written) return std::unexpected(AppendLineError{.text = std::move(written.error())});
  return {};
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(os_error_text(errno));
  std::string out;
  struct stat st{};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file_text(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes;
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_atomic(path, bytes, mode, Replace::yes);
}

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_atomic(path, bytes, mode, Replace::yes, Sync::replace_only);
}

Status write_file_atomic_no_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_atomic(path, bytes, mode, Replace::no);
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

bool is_directory_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return ok();
  if (::mkdir(path.c_str(), 0777) == 0) return ok();
  const int error = errno;
  struct stat st{};
  if (error == EEXIST) {
    // Something is there already; only a folder (or a link to one) will do.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(os_error_text(EEXIST));
  }
  if (error != ENOENT) return fail(os_error_text(error));
  // A parent is missing: create it, then try again.
  const auto parent = path.lexically_normal().parent_path();
  if (parent.empty() || parent == path) return fail(os_error_text(error));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return ok();
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  return fail(os_error_text(errno));
}

Status create_private_dir_all(const std::filesystem::path& path) {
  if (auto made = create_dir_all(path); !made) return made;
  // Opened without following a link, so that a planted link cannot redirect the chmod.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int error = errno;
    // With O_DIRECTORY a link reports ENOTDIR; name it for what it is.
    struct stat link{};
    if (error == ENOTDIR && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      return fail(os_error_text(ELOOP));
    }
    return fail(os_error_text(error));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail(os_error_text(errno));
  return ok();
}

std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir, std::string_view only_for) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  std::size_t removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const std::optional<std::string_view> target = atomic_temp_target(file);
    if (!target || target->empty() || (!only_for.empty() && *target != only_for)) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (std::filesystem::remove(it->path(), type_ec)) ++removed;
  }
  return removed;
}

}  // namespace halvet
