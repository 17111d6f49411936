#pragma once
// File reading and crash-safe writing.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "infra/result.h"

namespace halvet {

// Display text of an operating-system error, the one wording used everywhere
// (e.g. "No such file or directory (os error 2)").
std::string os_error_text(int errno_value);
std::string os_error_text(const std::error_code& ec);

// Writes all of `bytes` to an open descriptor, retrying short and interrupted writes.
Status write_all_fd(int fd, std::string_view bytes);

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

Result<std::string> read_file_bytes(const std::filesystem::path& path);
// Fails "stream did not contain valid UTF-8" when the bytes are not UTF-8.
Result<std::string> read_file_text(const std::filesystem::path& path);

// Writes `bytes` to a temporary file in the same folder, fsyncs it, renames it over
// `path` and fsyncs the folder. On any failure the old file is untouched and no
// temporary file is left behind. `mode` is the new file's permission bits.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// The same replacement through a temporary file and a rename, without flushing to disk:
// readers never see a partial file and a failed write keeps the old one, but a power loss
// may lose the latest write. For files written by the thousand (tool-result artifacts).
Status write_file_replace(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0644);

// Same, but fails "File exists (os error 17)" instead of replacing an existing file.
Status write_file_atomic_no_replace(const std::filesystem::path& path, std::string_view bytes,
                                    unsigned mode = 0644);

// Removes from `dir` (not its subfolders) the temporary files that write_file_atomic leaves
// when the process is killed mid-write: regular files named "." + name + ".tmp-" and twelve
// hex digits, and only for the target `name` when `only_for` is given (a folder other
// programs share). Returns how many were removed; a missing folder removes none.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir, std::string_view only_for = {});

// True when the path's metadata can be read (links followed; an empty path or any error
// counts as absent).
bool path_exists(const std::filesystem::path& path);
// True when the path is a folder / a regular file, links followed; any error counts as "not".
bool is_directory_followed(const std::filesystem::path& path);
bool is_regular_file_followed(const std::filesystem::path& path);

// Creates the folder and its missing parents; the error is os_error_text's.
Status create_dir_all(const std::filesystem::path& path);
// create_dir_all, then the folder itself (not its parents) narrowed to mode 0700 for
// files only its owner may list. A link in its place fails ("Too many levels of symbolic links").
Status create_private_dir_all(const std::filesystem::path& path);

}  // namespace halvet
