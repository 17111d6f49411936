#pragma once
// SHA-256 fingerprints of files and short hashes of texts.
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/result.h"

namespace halvet {

// SHA-256 of a file's whole content as 64 lower-case hex digits. The file is read in
// blocks of 8,192 bytes through one reused buffer, so memory use does not grow with the
// file. A missing file, a folder, no access or a read error fail with the operating
// system's error text unchanged; no partial digest is returned.
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

// The first 8 bytes of SHA-256 of `bytes` as 16 lower-case hex digits. Never fails.
std::string short_sha256_hex(std::string_view bytes);

// 64-bit FNV-1a (standard offset basis and prime) of `bytes` as 16 lower-case hex digits,
// zero-padded. Never fails.
std::string fnv1a64_hex(std::string_view bytes);

}  // namespace halvet
