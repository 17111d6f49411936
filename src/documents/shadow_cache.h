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

#include <vector>

#include "infra/result.h"

namespace halvet {

inline constexpr std::size_t kShadowCacheMaxEntries = 128;
inline constexpr std::int64_t kShadowCacheMaxAgeSeconds = 604800;
inline constexpr std::uint32_t kShadowCacheVersion = 3;

// Milliseconds since 1970 of a file time, as the cache stores them: 128 bits wide.
using ShadowMtimeMs = unsigned __int128;

// The record in "<key>.shadow.meta.json": where a document's text came from, or why it
// cannot be had, with the measures of the text. Written with its fourteen members in this
// order, every one present (an absent text as null).
struct ShadowCacheMeta {
  std::uint32_t cache_version = kShadowCacheVersion;
  std::string original_path;
  std::string original_type;
  std::string content_kind = "document";
  std::string extraction_mode = "text_extract";
  std::string extraction_status = "ok";
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::optional<std::string> error_reason;
  std::uint64_t source_size = 0;
  ShadowMtimeMs source_mtime_ms = 0;
  std::uint64_t line_count = 0;
  std::uint64_t char_count = 0;
  std::vector<std::string> sections;
  bool operator==(const ShadowCacheMeta&) const = default;
};

// The file's bytes: pretty JSON, two blanks of indentation, no line feed after the brace.
std::string shadow_meta_json(const ShadowCacheMeta& meta);
// One JSON object, members in any order, unknown ones skipped, a repeated one failing;
// error_* may be missing or null. Errors name the member ("missing field `sections`").
Result<ShadowCacheMeta> parse_shadow_meta(std::string_view text);

// 16 lower-case hex digits of the 64-bit FNV-1a hash of "<path>#<size>#<mtime ms>#<type>";
// the path as text with ill-formed parts as U+FFFD. Touches no file.
std::string shadow_cache_key(const std::filesystem::path& path, std::uint64_t source_size,
                             ShadowMtimeMs source_mtime_ms, std::string_view extension);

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
std::optional<ShadowMtimeMs> file_mtime_epoch_ms(const std::filesystem::path& path);

// A success entry: the text file, then the record. Errors: "shadow_cache_dir_failed: ",
// "shadow_text_write_failed: ", "shadow_meta_write_failed: " and the system's text.
// Each file is replaced whole (temporary file and rename), so no reader sees a torn one.
Status write_shadow_cache_entry(const std::filesystem::path& text_path, const std::filesystem::path& meta_path,
                                std::string_view text, const ShadowCacheMeta& meta);

// A failure record (status "failed", counts 0, no sections); no text file is touched.
// Errors as above; callers ignore them.
Status write_shadow_failure_meta(const std::filesystem::path& meta_path, const std::filesystem::path& document,
                                 std::string_view extension, std::uint64_t source_size,
                                 ShadowMtimeMs source_mtime_ms, std::string_view error_code,
                                 std::string_view error_message, const std::optional<std::string>& error_reason);

}  // namespace halvet
