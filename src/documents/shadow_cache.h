#pragma once
// The folder of normalised document texts: one "<key>.shadow.txt" text file and one
// "<key>.shadow.meta.json" record per file identity (path, size, modification time, type).
// Preparing the folder prunes it: entries older than 7 days go, and of the rest only the
// 128 most recently written stay.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "infra/result.h"

namespace halvet {

inline constexpr std::size_t kShadowCacheMaxEntries = 128;
inline constexpr std::int64_t kShadowCacheMaxAgeSeconds = 604800;

// 16 lower-case hex digits of the 64-bit FNV-1a hash of "<path>#<size>#<mtime ms>#<type>";
// the path as text with ill-formed parts as U+FFFD. Touches no file.
std::string shadow_cache_key(const std::filesystem::path& path, std::uint64_t source_size,
                             std::uint64_t source_mtime_ms, std::string_view extension);

// (<folder>/<key>.shadow.txt, <folder>/<key>.shadow.meta.json). Checks nothing on disk.
std::pair<std::filesystem::path, std::filesystem::path> shadow_cache_paths(const std::filesystem::path& folder,
                                                                           std::string_view key);

// Creates runtime/cache/document_text/shadow and prunes it; its path, or the error text of
// the runtime cache folder or of the creation. Pruning failures are never reported.
Result<std::filesystem::path> prepare_shadow_cache_dir();

// The pruning pass over one folder, against the given cut-off (entries whose newest file
// time is earlier go). Exposed for the folder preparation and its tests.
void prune_shadow_cache_dir(const std::filesystem::path& folder, std::int64_t cutoff_epoch_ms);

// Milliseconds since 1970 of a file's modification time (links followed), 0 before 1970;
// none when the metadata cannot be read.
std::optional<std::uint64_t> file_mtime_epoch_ms(const std::filesystem::path& path);

}  // namespace halvet
