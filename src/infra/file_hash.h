#pragma once
// SHA-256 fingerprints of files and short hashes of texts.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// SHA-256 of a file's whole content as 64 lower-case hex digits. The file is read in
// blocks of 64 KiB through one reused per-thread buffer, so memory use does not grow with
// the file. A missing file, a folder, no access or a read error fail with the operating
// system's error text unchanged; no partial digest is returned.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// A regular file's size and the SHA-256 of its content, taken through one open descriptor
// (one open, one fstat, the reads), so both describe the same file. `sha256_hex` is empty
// when the file is there but cannot be opened or read.
struct RegularFileDigest {
  std::uint64_t size_bytes = 0;
  std::string sha256_hex;
};
// None when the path, links followed, is not an existing regular file or its size cannot
// be read. A FIFO or device is never opened for a blocking read.
std::optional<RegularFileDigest> regular_file_sha256(const std::filesystem::path& path);

// The first 8 bytes of SHA-256 of `bytes` as 16 lower-case hex digits. Never fails.
std::string short_sha256_hex(std::string_view bytes);

// 64-bit FNV-1a (standard offset basis and prime) of `bytes` as 16 lower-case hex digits,
// zero-padded. Never fails.
std::string fnv1a64_hex(std::string_view bytes);

}  // namespace halvet
