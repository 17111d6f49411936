/*
 * Puts new content into files so that a reader sees the old version or the finished one, and
 * gathers the plain reads, appends, type checks and folder creation around that. The atomic
 * writers fill in a spec and hand it to one routine, which writes a temporary file beside the
 * target, optionally syncs it, sets its mode and renames it into place. The temporary names are
 * built and parsed here too, so the clean-up functions can recognise what an interrupted write
 * left behind. Two process-wide settings shape this work: an owner-only root that narrows the
 * modes of new files and folders below it, and a fault injector consulted at the write, fsync and
 * rename steps. Failures come back as operating system error text rather than exceptions.
 */
#include "infra/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <mutex>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "infra/crypto.h"
#include "infra/hook_slot.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"

namespace halvet {
namespace {

// The flag mirrors whether the slot holds a callable injector, so a write without one costs a
// single atomic load and leaves the slot alone.
struct FileFaultSlot {
  std::atomic<bool> installed{false};
  HookSlot<FileFaultInjector> slot;
};

FileFaultSlot& file_fault_slot() {
  static FileFaultSlot slot;
  return slot;
}

// `set` is the quick answer when no root is configured; `root` may only be touched with `mutex`
// held.
struct OwnerOnlyRoot {
  std::atomic<bool> set{false};
  std::mutex mutex;
  std::filesystem::path root;  // absolute and normal
};

OwnerOnlyRoot& owner_only_root() {
  static OwnerOnlyRoot slot;
  return slot;
}

// Compares whole path components rather than characters: with root /a/b, the paths /a/b and /a/b/c
// match while /a/bc does not. The comparison is on the text of the absolute path, so links are not
// resolved. A path that cannot be made absolute counts as outside.
bool below_owner_only_root(const std::filesystem::path& path) {
  OwnerOnlyRoot& slot = owner_only_root();
  if (!slot.set.load(std::memory_order_acquire)) return false;
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return false;
  std::lock_guard lock(slot.mutex);
  if (slot.root.empty()) return false;
  auto part = absolute.begin();
  for (const std::filesystem::path& root_part : slot.root) {
    // A root given with a trailing slash ends in an empty component; skipping it lets /a/b/ match
    // the same paths as /a/b.
    if (root_part.empty()) continue;
    if (part == absolute.end() || *part != root_part) return false;
    ++part;
  }
  return true;
}

// mkdir still takes the umask off these bits, so 0777 is the usual default and not the final mode.
mode_t folder_mode_for(const std::filesystem::path& path) { return below_owner_only_root(path) ? 0700 : 0777; }

// With `no`, an existing target makes the write fail and stays as it was.
enum class Replace { yes, no };

// Moves the finished temporary file onto the target name inside dir_fd.
Status move_into_place(int dir_fd, const std::string& temp, const std::string& name, Replace replace) {
  if (replace == Replace::yes) {
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) return fail(os_error_text(errno));
    return ok();
  }
  // The kernel checks for the name and renames in one step, so no other process can slip a file in
  // between. A taken name gives EEXIST, which goes back to the caller through the next line.
  if (::renameat2(dir_fd, temp.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return ok();
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return fail(os_error_text(errno));
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing name.
  if (::linkat(dir_fd, temp.c_str(), dir_fd, name.c_str(), 0) != 0) return fail(os_error_text(errno));
  ::unlinkat(dir_fd, temp.c_str(), 0);
  // Between the link and the unlink the file has both names. The target is complete by then, so a
  // failed unlink does not fail the write.
  return ok();
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr std::size_t kLegacyTempHexDigits = 12;
// The files tool's open writes of earlier versions: "." + name + ".fw_<ns>_<16 hex>.tmp".
constexpr std::string_view kLegacyWriteMarker = ".fw_";
constexpr std::size_t kLegacyWriteHexDigits = 16;

// The empty text is refused, so a name with a missing number, such as one ending in ".tmp--5",
// does not pass as a temporary name.
bool all_decimal(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

bool all_lower_hex(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Example: ".a.txt.fw_12_0123456789abcdef.tmp" has its marker at index 6, the id
// "12_0123456789abcdef" and the target "a.txt". No process id is reported for this form.
std::optional<AtomicTempName> legacy_write_temp_name(std::string_view file) {
  if (!file.ends_with(".tmp")) return std::nullopt;
  const std::size_t marker = file.rfind(kLegacyWriteMarker);
  // The target needs at least one character between the leading dot and the marker, hence an index
  // of 2 or more.
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  // The length cannot wrap below zero: ".fw_" and the closing ".tmp" cannot overlap, so at least
  // eight characters follow the marker's start.
  const std::string_view id = file.substr(marker + kLegacyWriteMarker.size(),
                                          file.size() - 4 - marker - kLegacyWriteMarker.size());
  const std::size_t cut = id.find('_');
  if (cut == std::string_view::npos || !all_decimal(id.substr(0, cut)) ||
      !all_lower_hex(id.substr(cut + 1), kLegacyWriteHexDigits)) {
    return std::nullopt;
  }
  return AtomicTempName{file.substr(1, marker - 1), std::nullopt};
}

}  // namespace

// The inverse of atomically_temp_name, plus two older forms. ".a.txt.tmp-42-1700" gives target
// "a.txt" and process 42; a tail of exactly 12 hex digits gives the target without a process.
// Names that fit no form give nullopt, which keeps the clean-up functions away from ordinary dot
// files.
std::optional<AtomicTempName> parse_atomic_temp_name(std::string_view file) {
  if (file.size() < 2 || file.front() != '.') return std::nullopt;
  // Searching from the end lets the target contain the marker itself: ".a.tmp-1.tmp-42-7" belongs
  // to "a.tmp-1".
  const std::size_t marker = file.rfind(kTempMarker);
  if (marker == std::string_view::npos || marker < 2) return legacy_write_temp_name(file);
  const std::string_view tail = file.substr(marker + kTempMarker.size());
  const std::string_view target = file.substr(1, marker - 1);
  const std::size_t dash = tail.find('-');
  // Both halves must be purely decimal. A second dash lands in the right half and is refused
  // there, so exactly one dash passes.
  if (dash != std::string_view::npos && all_decimal(tail.substr(0, dash)) && all_decimal(tail.substr(dash + 1))) {
    long pid = 0;
    const auto [end, error] = std::from_chars(tail.data(), tail.data() + dash, pid);
    (void)end;
    // Digits past what a long holds name no process: the writer counts as gone.
    return AtomicTempName{target, error == std::errc() ? std::optional<long>(pid) : std::optional<long>(-1)};
  }
  if (all_lower_hex(tail, kLegacyTempHexDigits)) return AtomicTempName{target, std::nullopt};
  return legacy_write_temp_name(file);
}

namespace {

// `durable` syncs the file before the rename and the folder after it. `replace_only` skips both:
// readers still never see a half-written target, but a power loss soon afterwards may cost the new
// content.
enum class Sync { durable, replace_only };

// How one atomic write is carried out; the defaults are write_file_atomic's.
struct AtomicWriteSpec {
  // Decides between a plain rename and one that refuses an existing target.
  Replace replace = Replace::yes;
  Sync sync = Sync::durable;
  // The temporary name for the n-th attempt; empty: atomically_temp_name with this
  // process's id and the clock's nanoseconds plus the attempt.
  std::function<std::string(int attempt)> temp_name;
  // Non-zero: the bytes go out in pieces of this size, counted into `outcome`.
  std::size_t piece_bytes = 0;
  // Filled once all pieces are written, before the fsync and the rename, so it can be set although
  // the write fails later. Without `piece_bytes` it stays untouched.
  AtomicWriteOutcome* outcome = nullptr;
  // Set true when only the rename into place failed.
  bool* failed_at_rename = nullptr;
  // A fixed temporary name: an existing file of that name is truncated and reused, and a
  // failed rename leaves it where it is.
  bool reuse_temp = false;
};

// The order carries the guarantee: write, fsync, set the mode, close, and only then rename. Until
// the rename the target is untouched, and an earlier failure removes the temporary file. The
// temporary file lives in the target's own folder because a rename cannot cross file systems.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                    const AtomicWriteSpec& spec) {
  // A bare name such as "a.txt" has no parent and is written in the working directory.
  const std::filesystem::path parent = path.has_parent_path() ? path.parent_path() : ".";
  const std::string name = path.filename().string();
  // A path ending in a slash has an empty file name and names a folder, so it is refused before
  // anything is created.
  if (name.empty() || name == "." || name == "..") return fail(os_error_text(EISDIR));

  // Creation, rename, unlink and the final fsync all go through this descriptor, so they act on
  // the same folder even if its path is renamed meanwhile.
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(os_error_text(errno));

  std::string temp;
  int fd = -1;
  const long pid = static_cast<long>(::getpid());
  // The clock is read once and each attempt adds its own number: a reading of 1000 tries 1000,
  // then 1001, up to 1015.
  const unsigned __int128 nanos = spec.temp_name ? 0 : epoch_ns_clamped(now());
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    temp = spec.temp_name ? spec.temp_name(attempt)
                          : atomically_temp_name(path, pid, nanos + static_cast<unsigned>(attempt));
    // O_EXCL refuses a name that already exists, so another writer's temporary file is never
    // opened; O_TRUNC instead empties the leftover that a fixed name is meant to reuse.
    const int create = spec.reuse_temp ? O_TRUNC : O_EXCL;
    // Created for the owner only, so nobody else can open the content before the final mode is set
    // further down.
    fd = ::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | create | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a clash of names is worth another attempt; other errors would come back the same way.
    // With a reused name even EEXIST ends the write.
    if (fd < 0 && (spec.reuse_temp || errno != EEXIST)) return fail(os_error_text(errno));
  }
  if (fd < 0) return fail(os_error_text(EEXIST));
  UniqueFd file(fd);

  // The error arrives as a value, taken before the close and the unlink can overwrite errno.
  auto discard = [&](int error) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return fail(os_error_text(error));
  };

  Status written = ok();
  if (spec.piece_bytes != 0) {
    auto pieces = write_pieces_fd(file.get(), bytes, spec.piece_bytes);
    if (pieces && spec.outcome) *spec.outcome = *pieces;
    if (!pieces) written = fail(std::move(pieces.error()));
  } else {
    written = write_all_fd(file.get(), bytes);
  }
  // `written` already carries its text, so it is returned as it is instead of being rebuilt from
  // errno.
  if (!written) {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
    return written;
  }
  if (spec.sync == Sync::durable) {
    // Without this sync before the rename, a crash could leave the target name pointing at content
    // that never reached the disk.
    if (int injected = injected_file_fault(FileFault::fsync, path); injected != 0) return discard(injected);
    if (::fsync(file.get()) != 0) return discard(errno);
  }
  // fchmod ignores the umask, so the file gets exactly the requested bits, narrowed below the
  // owner-only root, before it appears under the target name.
  if (::fchmod(file.get(), file_mode_for(path, mode) & 07777) != 0) return discard(errno);
  // Closed by hand because close can report a late write error, which the destructor could not
  // return. release() comes first so that the descriptor is not closed a second time.
  if (::close(file.release()) != 0) return discard(errno);

  Status moved = ok();
  if (int injected = injected_file_fault(FileFault::rename, path); injected != 0) {
    moved = fail(os_error_text(injected));
  } else {
    moved = move_into_place(dir.get(), temp, name, spec.replace);
  }
  if (!moved) {
    // A reused temporary file stays with its full content, so the caller can still get at it after
    // a failed rename.
    if (!spec.reuse_temp) ::unlinkat(dir.get(), temp.c_str(), 0);
    if (spec.failed_at_rename) *spec.failed_at_rename = true;
    return moved;
  }
  // Past this point the target already holds the new content; a folder fsync error below reports
  // doubtful durability, not an unchanged target.
  if (spec.sync == Sync::replace_only) return ok();
  // The new name is in place; make the folder entry durable. Some file systems refuse
  // fsync on folders (EINVAL); that is not a failure of the write.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return fail(os_error_text(errno));
  return ok();
}

}  // namespace

// For ENOENT the result is "No such file or directory (os error 2)".
std::string os_error_text(int errno_value) {
  char buffer[256];
  // GNU strerror_r: returns the text, which may or may not live in buffer.
  const char* text = ::strerror_r(errno_value, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(errno_value) + ")";
}

// Only in these two categories is the value an errno on Linux; others keep the message of their
// own category.
std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::generic_category() || ec.category() == std::system_category()) {
    return os_error_text(ec.value());
  }
  return ec.message();
}

// write may take fewer bytes than offered, so the loop drops what was taken and offers the rest.
// Empty input succeeds without a system call.
Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // No progress and no error: trying again could loop forever.
    if (n == 0) return fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// With pieces of 4 bytes, 10 bytes go out as 4, 4 and 2: `chunked` is true and `chunks_written` is
// 3. Exactly 4 bytes are one piece and not chunked. Empty input still passes through the loop once
// and counts as one piece. A size of 0 selects the default.
Result<AtomicWriteOutcome> write_pieces_fd(int fd, std::string_view bytes, std::size_t piece_bytes) {
  if (piece_bytes == 0) piece_bytes = kFileWritePieceBytes;
  AtomicWriteOutcome outcome;
  outcome.chunked = bytes.size() > piece_bytes;
  outcome.chunks_written = 0;
  do {
    const std::string_view piece = bytes.substr(0, piece_bytes);
    // Asked before each piece, so an injector can fail a later piece after earlier ones have
    // reached the file. The path is empty because only the descriptor is known here.
    if (int injected = injected_file_fault(FileFault::write, {}); injected != 0) {
      // A negative value stands for a write that makes no progress, a positive one for an errno.
      return fail(injected < 0 ? std::string("failed to write whole buffer") : os_error_text(injected));
    }
    if (Status s = write_all_fd(fd, piece); !s) return fail(std::move(s.error()));
    ++outcome.chunks_written;
    bytes.remove_prefix(piece.size());
  } while (!bytes.empty());
  return outcome;
}

FileFaultInjector set_file_fault_injector(FileFaultInjector injector) {
  FileFaultSlot& slot = file_fault_slot();
  // Read before the move below empties `injector`.
  const bool installed = static_cast<bool>(injector);
  FileFaultInjector previous = slot.slot.exchange(std::move(injector));
  // Stored after the exchange, so a thread that sees the flag set by an installation also finds
  // the injector in the slot.
  slot.installed.store(installed, std::memory_order_release);
  return previous;
}

// Returns 0 for "no fault"; the caller turns other values into its own failure at that step.
int injected_file_fault(FileFault point, const std::filesystem::path& path) {
  FileFaultSlot& slot = file_fault_slot();
  if (!slot.installed.load(std::memory_order_acquire)) return 0;
  const FileFaultInjector injector = slot.slot.get();
  // During a removal the flag can still read true while the slot is already empty, hence the
  // second check.
  return injector ? injector(point, path) : 0;
}

namespace {

// Line and newline are joined in one buffer so that they normally leave in a single O_APPEND
// write, which keeps lines of several writers from mixing. Only a short write needs a second call.
std::expected<void, AppendLineError> append_line_with(const std::filesystem::path& path, std::string_view line,
                                                      unsigned mode, bool no_follow) {
  std::string bytes;
  bytes.reserve(line.size() + 1);
  bytes.append(line);
  bytes.push_back('\n');
  // O_NONBLOCK keeps the open of a planted fifo from waiting for a reader; it changes
  // nothing for a regular file.
  const int extra = no_follow ? (O_NOFOLLOW | O_NONBLOCK) : 0;
  // The mode counts only when this call creates the file, and less the umask; an existing file
  // keeps its bits.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extra,
                        static_cast<mode_t>(file_mode_for(path, mode)));
  // `at_open` tells the caller that no byte of the line was written.
  if (fd < 0) return std::unexpected(AppendLineError{.text = os_error_text(errno), .at_open = true});
  if (no_follow) {
    // Checked on the open descriptor, so the answer is about the very file that the line goes to.
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return std::unexpected(AppendLineError{.text = "not a regular file", .at_open = true});
    }
  }
  Status written = write_all_fd(fd, bytes);
  // A close error is reported only when the write went well; otherwise the first error is kept.
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (!written) return std::unexpected(AppendLineError{.text = std::move(written.error())});
  return {};
}

}  // namespace

// Follows links and accepts targets other than regular files, unlike append_line_no_follow.
std::expected<void, AppendLineError> append_line(const std::filesystem::path& path, std::string_view line,
                                                 unsigned mode) {
  return append_line_with(path, line, mode, false);
}

// O_NOFOLLOW covers the last path component only; links among the parent folders are still
// followed.
std::expected<void, AppendLineError> append_line_no_follow(const std::filesystem::path& path,
                                                           std::string_view line, unsigned mode) {
  return append_line_with(path, line, mode, true);
}

// Reads until end of file instead of trusting the reported size, since a file can grow meanwhile
// and /proc files report 0. A folder can be opened but fails at the first read.
Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(os_error_text(errno));
  std::string out;
  struct stat st{};
  // The size is only a hint that saves reallocations; the loop below decides how much is read.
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
  // The whole text is refused at the first invalid sequence; nothing is replaced or cut.
  if (!is_valid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_atomic(path, bytes, mode, AtomicWriteSpec{});
}

Status write_file_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_atomic(path, bytes, mode, AtomicWriteSpec{.sync = Sync::replace_only});
}

namespace {

// Whether `path` is a regular file (not a link) with the given permission bits that holds
// exactly `bytes`.
bool holds_same_file(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  struct stat st{};
  // One lstat rules out links, other modes and other sizes before any content is read.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != (mode & 07777) ||
      static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return false;
  }
  // The entry may have changed since the lstat, so the open again refuses a link and does not wait
  // on a fifo.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  char buffer[16384];
  std::size_t seen = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The file may have shrunk since the lstat; a matching prefix alone is not enough.
    if (n == 0) return seen == bytes.size();
    const auto got = static_cast<std::size_t>(n);
    // The length test comes first: if the file has grown, memcmp would otherwise read past the end
    // of `bytes`.
    if (seen + got > bytes.size() || std::memcmp(buffer, bytes.data() + seen, got) != 0) return false;
    seen += got;
  }
}

}  // namespace

// The comparison uses the mode after owner-only narrowing, the one a write would set. Equal
// content with other permission bits is therefore rewritten, while a full match leaves the file
// and its timestamps alone.
Status write_file_replace_unless_same(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  if (holds_same_file(path, bytes, file_mode_for(path, mode))) return ok();
  return write_file_replace(path, bytes, mode);
}

// Keeps the existing file, so its hard links and permission bits survive, and `mode` matters only
// for a new one. It is not atomic: a failure after the truncation leaves the file empty or partly
// written.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  if (const int fault = injected_file_fault(FileFault::write, path); fault != 0) return fail(os_error_text(fault));
  // O_NONBLOCK keeps the open of a planted fifo from waiting for a reader; the file is
  // truncated only once it is known to be a regular file.
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                     static_cast<mode_t>(file_mode_for(path, mode))));
  struct stat st{};
  if (fd.get() < 0) {
    // Saved because the lstat below may overwrite errno.
    const int error = errno;
    // A fifo without a reader refuses a non-blocking open for writing (ENXIO).
    if (error == ENXIO && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return fail("not a regular file");
    return fail(os_error_text(error));
  }
  if (::fstat(fd.get(), &st) != 0) return fail(os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_size > 0 && ::ftruncate(fd.get(), 0) != 0) return fail(os_error_text(errno));
  if (Status written = write_all_fd(fd.get(), bytes); !written) return written;
  if (::close(fd.release()) != 0) return fail(os_error_text(errno));
  return ok();
}

// The flag separates a failed rename from every other failure. False also covers the folder fsync
// after the rename, when the target already holds the new content.
std::expected<void, AtomicWriteFailure> write_file_atomic_staged(const std::filesystem::path& path,
                                                                 std::string_view bytes, unsigned mode) {
  bool at_rename = false;
  if (Status s = write_atomic(path, bytes, mode, AtomicWriteSpec{.failed_at_rename = &at_rename}); !s) {
    return std::unexpected(AtomicWriteFailure{std::move(s.error()), at_rename});
  }
  return {};
}

// Truncates and reuses a leftover of the given name, so two writers must not use the same name at
// once.
std::expected<void, AtomicWriteFailure> write_file_atomic_named(const std::filesystem::path& path,
                                                                std::string_view bytes, std::string temp_name,
                                                                unsigned mode) {
  bool at_rename = false;
  AtomicWriteSpec spec{.failed_at_rename = &at_rename, .reuse_temp = true};
  // Capturing by reference is enough, since write_atomic calls this only before it returns.
  spec.temp_name = [&temp_name](int) { return temp_name; };
  if (Status s = write_atomic(path, bytes, mode, spec); !s) {
    return std::unexpected(AtomicWriteFailure{std::move(s.error()), at_rename});
  }
  return {};
}

// Unlike write_file_atomic_named, an existing file of that name is left alone: every attempt meets
// it and the write ends with EEXIST.
Status write_file_atomic_as(const std::filesystem::path& path, std::string_view bytes, std::string temp_name,
                            unsigned mode) {
  AtomicWriteSpec spec;
  // One fixed name: a clash is not retried under another name.
  spec.temp_name = [&temp_name](int) { return temp_name; };
  return write_atomic(path, bytes, mode, spec);
}

// The target is checked only at the final move, so the bytes are written first and thrown away if
// the name is taken.
Status write_file_atomic_no_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode) {
  return write_atomic(path, bytes, mode, AtomicWriteSpec{.replace = Replace::no});
}

// Lets a caller clean up and return in one expression; a failed removal is dropped so that the
// first error is the one reported.
std::string discard_file_with_error(const std::filesystem::path& file, std::string error) {
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
  return error;
}

// Target "/x/a.txt", process 42 and number 1700 give ".a.txt.tmp-42-1700". parse_atomic_temp_name
// depends on this layout, so the two must change together.
std::string atomically_temp_name(const std::filesystem::path& target, long pid, unsigned __int128 nanos) {
  std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "output";
  return "." + name + ".tmp-" + std::to_string(pid) + "-" + u128_decimal(nanos);
}

std::string atomically_temp_name(const std::filesystem::path& target) {
  // The last number handed out in this process: two writers in one nanosecond (or a clock
  // set back) still get two names.
  static std::mutex mutex;
  static unsigned __int128 last = 0;
  const unsigned __int128 clock = epoch_ns_clamped(now());
  unsigned __int128 next = 0;
  {
    std::lock_guard lock(mutex);
    // With `last` at 1000, a clock of 1005 gives 1005, while a clock of 990 gives 1001.
    next = clock > last ? clock : last + 1;
    last = next;
  }
  return atomically_temp_name(target, static_cast<long>(::getpid()), next);
}

// Creates missing parent folders first, then does a durable, replacing write in pieces. The fixed
// 0644 becomes 0600 below the owner-only root.
Result<AtomicWriteOutcome> write_file_atomically(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    if (Status made = create_dir_all(path.parent_path()); !made) return fail(std::move(made.error()));
  }
  AtomicWriteOutcome outcome;
  AtomicWriteSpec spec;
  spec.piece_bytes = kFileWritePieceBytes;
  spec.outcome = &outcome;
  if (Status s = write_atomic(path, bytes, 0644, spec); !s) return fail(std::move(s.error()));
  return outcome;
}

// Follows links, so a dangling link counts as missing, as does a path whose lookup fails for lack
// of access.
bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// Looks at the entry itself, so a dangling link counts as present.
bool path_entry_exists(const std::filesystem::path& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

bool is_directory_followed(const std::filesystem::path& path) {
  return followed_file_type(path) == std::filesystem::file_type::directory;
}

bool is_regular_file_followed(const std::filesystem::path& path) {
  return followed_file_type(path) == std::filesystem::file_type::regular;
}

// Any failed lookup gives not_found, whatever the cause. Fifos, sockets and devices give unknown,
// and a link is reported as what it points to.
std::filesystem::file_type followed_file_type(const std::filesystem::path& path) {
  using std::filesystem::file_type;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return file_type::not_found;
  if (S_ISREG(st.st_mode)) return file_type::regular;
  if (S_ISDIR(st.st_mode)) return file_type::directory;
  return file_type::unknown;
}

// The change time is part of the stamp because setting a file's modification time back still moves
// it.
std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  auto nanos = [](const timespec& ts) { return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec; };
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::uint64_t>(st.st_size), nanos(st.st_mtim), nanos(st.st_ctim)};
}

std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  using Clock = std::chrono::system_clock;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// With `taken_before` at 10 s, a change at 7.9 s is settled and one at exactly 8 s is not. The
// two-second margin is there because, with coarse timestamps, a later write could leave the same
// times behind.
bool file_stamp_settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken_before) {
  const std::int64_t before_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(taken_before.time_since_epoch()).count();
  constexpr std::int64_t kCoarseTimestampNs = 2'000'000'000;
  return stamp.changed_ns < before_ns - kCoarseTimestampNs;
}

// An empty root, or one that cannot be made absolute, switches the narrowing off. Files and
// folders that already exist are not changed.
void set_owner_only_root(std::filesystem::path root) {
  OwnerOnlyRoot& slot = owner_only_root();
  std::error_code ec;
  if (!root.empty()) root = std::filesystem::absolute(root, ec).lexically_normal();
  std::lock_guard lock(slot.mutex);
  slot.root = ec ? std::filesystem::path() : std::move(root);
  // Set after the root and under the same lock, so a reader that sees the flag and takes the lock
  // finds a complete path.
  slot.set.store(!slot.root.empty(), std::memory_order_release);
}

// Drops the group and other bits and keeps the rest: 0644 becomes 0600 and 0755 becomes 0700.
unsigned file_mode_for(const std::filesystem::path& path, unsigned mode) {
  return below_owner_only_root(path) ? (mode & 07700) : mode;
}

// True means this call made the folder, false that a folder or a link to one was already there.
// Since mkdir decides, only one of several racing callers gets true.
Result<bool> create_dir_new(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), folder_mode_for(path)) == 0) return true;
  const int error = errno;
  struct stat st{};
  if (error == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;
  return fail(os_error_text(error));
}

// Works from the leaf upwards: for a/b/c with only a present, mkdir of c reports ENOENT, the
// recursion makes a/b, and c is tried again. Each level picks its own mode, so only folders from
// the owner-only root down get 0700.
Status create_dir_all(const std::filesystem::path& path) {
  if (path.empty()) return ok();
  struct stat st{};
  // Nearly every call finds the folder in place (the path helpers ensure theirs on each
  // use): one look-up then, not a refused mkdir followed by one.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  const mode_t mode = folder_mode_for(path);
  if (::mkdir(path.c_str(), mode) == 0) return ok();
  const int error = errno;
  if (error == EEXIST) {
    // Something is there already; only a folder (or a link to one) will do.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
    return fail(os_error_text(EEXIST));
  }
  if (error != ENOENT) return fail(os_error_text(error));
  // A parent is missing: create it, then try again.
  const auto parent = path.lexically_normal().parent_path();
  // Ends the recursion where no higher folder is left to create.
  if (parent.empty() || parent == path) return fail(os_error_text(error));
  if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), mode) == 0) return ok();
  // Another process may have made the folder meanwhile. A trailing slash leads here too: the
  // parent of "a/b/" is "a/b", which the recursion has just created.
  if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
  return fail(os_error_text(errno));
}

// Only the last folder is forced to 0700; parents created on the way keep the modes create_dir_all
// gives them.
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
  // Existing folders are tightened as well, and the chmod is skipped when the bits already fit.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) return fail(os_error_text(errno));
  return ok();
}

// The process id in the name is not consulted, so no write into `dir` may be under way: its
// temporary file would be removed and its rename would fail. An empty `only_for` matches every
// target. A folder that cannot be listed simply ends the sweep.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir, std::string_view only_for) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  std::size_t removed = 0;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string file = it->path().filename().string();
    const std::optional<AtomicTempName> temp = parse_atomic_temp_name(file);
    if (!temp || temp->target.empty() || (!only_for.empty() && temp->target != only_for)) continue;
    std::error_code type_ec;
    // is_regular_file follows links, so the link test is needed to spare a link that points to a
    // regular file.
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (std::filesystem::remove(it->path(), type_ec)) ++removed;
  }
  return removed;
}

// `max_depth` 0 covers only the entries directly in `root`. `max_entries` bounds the work, not the
// removals: every entry looked at counts, matching or not.
std::size_t remove_atomic_write_leftovers_in_tree(const std::filesystem::path& root, int max_depth,
                                                  std::size_t max_entries) {
  std::size_t removed = 0;
  std::size_t seen = 0;
  std::vector<std::pair<std::filesystem::path, int>> pending{{root, 0}};
  while (!pending.empty() && seen < max_entries) {
    // Moved out before the pop, because the loop below appends to `pending` and may reallocate it.
    auto [dir, depth] = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    for (; !ec && it != std::filesystem::directory_iterator() && seen < max_entries; it.increment(ec)) {
      ++seen;
      std::error_code type_ec;
      // Links are never followed: the walk stays inside the tree it was given.
      const std::filesystem::file_status status = it->symlink_status(type_ec);
      if (type_ec) continue;
      if (std::filesystem::is_directory(status)) {
        if (depth < max_depth) pending.emplace_back(it->path(), depth + 1);
        continue;
      }
      if (!std::filesystem::is_regular_file(status)) continue;
      const std::optional<AtomicTempName> temp = parse_atomic_temp_name(it->path().filename().native());
      if (!temp || temp->target.empty()) continue;
      if (std::filesystem::remove(it->path(), type_ec)) ++removed;
    }
  }
  return removed;
}

}  // namespace halvet
