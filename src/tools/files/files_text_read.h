#pragma once
// The files tool's plain reads: whole files for cat (text with its line counts, or an image
// as a reference that carries no bytes) and line windows for head and tail. Only regular
// files are read; each reader opens the file O_NONBLOCK and checks its type on the open
// descriptor, so a FIFO, socket or device never blocks or floods the turn.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "infra/unique_fd.h"

namespace halvet {

// Largest file cat reads whole, and longest line head and tail hold.
inline constexpr std::uint64_t kWholeReadLimitBytes = 64ull << 20;

// The path as text, ill-formed UTF-8 replaced by U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// Opens a file for reading: "File not found: <path>" when its metadata cannot be read; the
// system's text for a folder or a failed open; "Not a regular file: <path>" for any other
// type. Asks the file fault seam (FileFault::open_read) first.
Result<UniqueFd> open_regular_file_for_read(const std::filesystem::path& path);

// cat of one file: an image (by extension alone, nothing opened) or whole UTF-8 text.
Result<Json> read_file_value(const std::filesystem::path& path);

// Collects up to `lines` lines after skipping `offset`, reading to the end for an exact
// total. Lines end at LF; one CR before it is dropped; each line must be strict UTF-8.
Result<Json> read_head_lines(const std::filesystem::path& path, std::uint64_t lines, std::uint64_t offset);
// The last `lines` lines (at least 1).
Result<Json> read_tail_lines(const std::filesystem::path& path, std::uint64_t lines);

}  // namespace halvet
