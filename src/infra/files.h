#pragma once
// File reading and crash-safe writing.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "infra/result.h"

namespace halvet {

// Display text of an operating-system error, the one wording used everywhere
// (e.g. "No such file or directory (os error 2)").
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

// Writes all of `bytes` to an open descriptor, retrying short and interrupted writes; a
// write that accepts no bytes fails "failed to write whole buffer".
Status write_all_fd(int fd, std::string_view bytes);

// Size of the pieces in which write_file_atomically and the files tool's append hand
// content to a file.
inline constexpr std::size_t kFileWritePieceBytes = 1200;

// How content went to the file: in one piece (1200 bytes or fewer, empty included) or in
// ceil(size / 1200) pieces.
struct AtomicWriteOutcome {
  bool chunked = false;
  std::uint64_t chunks_written = 1;
  bool operator==(const AtomicWriteOutcome&) const = default;
};

// write_all_fd in consecutive pieces of at most `piece_bytes`, counted into the outcome.
Result<AtomicWriteOutcome> write_pieces_fd(int fd, std::string_view bytes,
                                           std::size_t piece_bytes = kFileWritePieceBytes);

// Test seam for file-system failures that cannot be provoked as root: when installed,
// the named operations ask it first and fail with the errno it returns (0: go on).
enum class FileFault { write, fsync, rename, read_dir, open_read, remove };
using FileFaultInjector = std::function<int(FileFault, const std::filesystem::path&)>;
// Installs (or, with an empty function, removes) the injector; returns the previous one.
FileFaultInjector set_file_fault_injector(FileFaultInjector injector);
// 0, or the errno the installed injector asks for at this point.
int injected_file_fault(FileFault point, const std::filesystem::path& path);

// Why append_line failed: the operating system's text, and whether the file could not even
// be opened (callers that name the file word that case themselves).
struct AppendLineError {
  std::string text;
  bool at_open = false;
};

// Appends `line` and one line feed to `path` in a single write on an O_APPEND descriptor, so
// lines of concurrent writers never interleave; the file is created with `mode` when missing.
// A failed write or close is reported as well as a failed open.
std::expected<void, AppendLineError> append_line(const std::filesystem::path& path, std::string_view line,
                                                 unsigned mode = 0644);
// append_line for a file in a folder that others may write to: the last component is opened
// without following a link (O_NOFOLLOW) and must be a regular file, so a planted link or
// fifo fails ("not a regular file" for a non-regular file) instead of redirecting the append.
std::expected<void, AppendLineError> append_line_no_follow(const std::filesystem::path& path,
                                                           std::string_view line, unsigned mode = 0644);

Result<std::string> read_file_bytes(const std::filesystem::path& path);
// Fails "stream did not contain valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_file_text(const std::filesystem::path& path);

// Writes `bytes` to a temporary file in the same folder, fsyncs it, renames it over
// `path` and fsyncs the folder. On any failure the old file is untouched and no
// temporary file is left behind. `mode` is the new file's permission bits.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Where write_file_atomic failed: the system's text, and whether everything but the final
// rename into place had succeeded (for callers whose error codes tell the two apart).
struct AtomicWriteFailure {
  std::string text;
  bool at_rename = false;
};
std::expected<void, AtomicWriteFailure> write_file_atomic_staged(const std::filesystem::path& path,
                                                                 std::string_view bytes, unsigned mode = 0644);

// write_file_atomic_staged through a temporary sibling of a fixed name, for stores whose
// format names it: an existing file of that name is truncated and reused, and a failed
// rename leaves it in place beside the untouched target.
std::expected<void, AtomicWriteFailure> write_file_atomic_named(const std::filesystem::path& path,
                                                                std::string_view bytes, std::string temp_name,
                                                                unsigned mode = 0644);

// write_file_atomic through the temporary sibling `temp_name`, for files whose format names
// it: created exclusively (an existing file of that name fails "File exists (os error 17)")
// and removed on any failure, so a failed write leaves neither it nor a changed target.
Status write_file_atomic_as(const std::filesystem::path& path, std::string_view bytes, std::string temp_name,
                            unsigned mode = 0644);

// write_file_atomic for content the model sends: missing parent folders are created and the
// bytes go out in 1200-byte pieces. A failed rename keeps the old target and returns the
// rename's error.
Result<AtomicWriteOutcome> write_file_atomically(const std::filesystem::path& path, std::string_view bytes);
// The temporary sibling every atomic writer starts from:
// ".<name>.tmp-<pid>-<ns since 1970 by the clock seam>" ("output" for a target without a
// usable name); it is created O_EXCL|O_NOFOLLOW, the count raised on a collision.
std::string atomically_temp_name(const std::filesystem::path& target, long pid, unsigned __int128 nanos);
// The name every writer of a temporary sibling uses: this process's id and the clock's
// nanoseconds, raised past the last number this process handed out, so two calls never
// give the same name.
std::string atomically_temp_name(const std::filesystem::path& target);

// What a temporary sibling's name says, for the clean-ups: the target's file name and the
// writing process's id (-1 when the digits name no possible process; none for the forms of
// earlier versions: ".tmp-" and twelve lower-case hex digits, and the files tool's
// ".fw_<digits>_<16 lower-case hex>.tmp").
struct AtomicTempName {
  std::string_view target;
  std::optional<long> pid;
};
std::optional<AtomicTempName> parse_atomic_temp_name(std::string_view file);

// The same replacement through a temporary file and a rename, without flushing to disk:
// readers never see a partial file and a failed write keeps the old one, but a power loss
// may lose the latest write.
Status write_file_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);
// write_file_replace, unless a regular file at `path` (not a link) already holds exactly
// `bytes` with the mode the write would give it: then nothing is written. Every
// replacement costs the file system a new file, so a rewrite that changes nothing is left out.
Status write_file_replace_unless_same(const std::filesystem::path& path, std::string_view bytes,
                                      unsigned mode = 0644);

// Writes `bytes` straight into the file at `path` (created with `mode`, or truncated), with
// no temporary file: cheap for files that are written once and marked complete by another
// file. The last component is opened without following a link and must be a regular file,
// so a planted link or fifo fails ("not a regular file" for a non-regular file) instead of
// redirecting the write. A failure may leave a partial file behind.
Status write_file_in_place(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Same, but fails "File exists (os error 17)" instead of replacing an existing file.
Status write_file_atomic_no_replace(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned mode = 0644);

// Deletes the file, ignoring whether that worked, and gives `error` back: the end of a write
// whose temporary file must not outlive its failure.
std::string discard_file_with_error(const std::filesystem::path& file, std::string error);

// Removes from `dir` (not its subfolders) the temporary files that the atomic writers leave
// when the process is killed mid-write: regular files whose names parse_atomic_temp_name
// reads, and only for the target `name` when `only_for` is given (a folder other
// programs share). Returns how many were removed; a missing folder removes none.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir, std::string_view only_for = {});
// The same for a whole tree: folders down to `max_depth` levels below `root`, links never
// followed, and at most `max_entries` entries looked at in all.
std::size_t remove_atomic_write_leftovers_in_tree(const std::filesystem::path& root, int max_depth,
                                                  std::size_t max_entries);

// True when the path's metadata can be read (links followed; an empty path or any error
// counts as absent).
bool path_exists(const std::filesystem::path& path);
// True when anything is at the path itself, a dangling link included (links not followed).
bool path_entry_exists(const std::filesystem::path& path);
// True when the path is a folder / a regular file, links followed; any error counts as "not".
bool is_directory_followed(const std::filesystem::path& path);
bool is_regular_file_followed(const std::filesystem::path& path);
// The path's type, links followed, from one stat: regular, directory, another type
// ("unknown"), or not_found on any error.
std::filesystem::file_type followed_file_type(const std::filesystem::path& path);

// One version of a file as its metadata tells it, links followed: device, inode, size, and
// the modification and status-change times in nanoseconds. Nothing when it cannot be read.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const std::filesystem::path& path);
// The file's last-modification time, links followed; nothing when it cannot be read.
std::optional<std::chrono::system_clock::time_point> file_modified_time(const std::filesystem::path& path);
// True when any later change of the file must give it another stamp: its last status change
// lies more than two seconds before `taken_before` (the wall-clock time read before the
// stamp), so a write after that moment gets a later time even where the file system's
// timestamps are coarse. A stamp too close to that moment may hide a write in the same tick.
bool file_stamp_settled(const FileStamp& stamp, std::chrono::system_clock::time_point taken_before);

// The folder whose contents only the user may read: a file the helpers here create below
// it gets its mode narrowed to the owner's bits (0644 becomes 0600) and a folder they
// create below it mode 0700. Start-up names the app data root; an empty path ends it.
void set_owner_only_root(std::filesystem::path root);
// `mode` as the helpers give it to a file at `path`: narrowed below the owner-only root.
unsigned file_mode_for(const std::filesystem::path& path, unsigned mode);

// Creates the folder and its missing parents; the error is os_error_text's.
Status create_dir_all(const std::filesystem::path& path);
// Creates the folder (not its parents): true when it was made, false when a folder (or a
// link to one) was already there; anything else there fails "File exists (os error 17)".
Result<bool> create_dir_new(const std::filesystem::path& path);
// create_dir_all, then the folder itself (not its parents) narrowed to mode 0700 for
// files only its owner may list. A link in its place fails ("Too many levels of symbolic links").
Status create_private_dir_all(const std::filesystem::path& path);

}  // namespace halvet
