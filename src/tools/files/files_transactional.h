#pragma once
// Transactional writes of the files tool for files too large for one call: begin_write
// opens a write and an empty dot-named temp file beside the target, numbered appends add
// pieces, finish_write checks an optional SHA-256 and renames the temp file onto the
// target in one step, abort_write discards it. Open writes live in the session's live
// record; they expire after 30 minutes and are cleared with their temp files when the
// request ends.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

inline constexpr std::uint64_t kChunkTargetBytes = 4096;
inline constexpr std::uint64_t kRecommendedAppendMaxBytes = 8192;
inline constexpr std::uint64_t kChunkMaxBytes = 16384;
inline constexpr std::uint64_t kAppendPayloadMaxBytes = 32768;
inline constexpr std::uint64_t kTransactionalWriteTtlMs = 1'800'000;

// The four actions; `arguments` is the call's argument object.
Result<Json> begin_write(LiveSessionRuntime& runtime, const Json& arguments);
Result<Json> append_transactional(LiveSessionRuntime& runtime, const Json& arguments);
Result<Json> finish_write(LiveSessionRuntime& runtime, const Json& arguments);
Result<Json> abort_write(LiveSessionRuntime& runtime, const Json& arguments);

// The trimmed id, or FILES_WRITE_ID_REQUIRED / FILES_WRITE_ID_INVALID.
Result<std::string> validate_write_id(std::string_view text);
// FILES_WRITE_ID_IS_ARTIFACT_REF for ids shaped like tool-call or stored-result refs,
// else FILES_WRITE_UNKNOWN_ID.
std::string missing_write_id_message(std::string_view id);
// The file name when it is valid UTF-8, else the whole path as text.
std::string display_file_name(const std::filesystem::path& path);

// Drops the writes whose age is 30 minutes or more, deleting their temp files.
void expire_stale_writes(LiveSessionRuntime& runtime, std::uint64_t now_ms);
// Drops every open write and its temp file; how many there were.
std::size_t clear_pending_writes(LiveSessionRuntime& runtime);
// Deletes the files under `root` (any depth, links not followed) left by writers that are
// gone: temporary siblings (parse_atomic_temp_name) of an earlier form, or whose process
// is not this one and no longer runs; at least `min_age_ms` old when that is not 0. This
// process's own temporary files are its writers' to remove. How many were deleted.
std::size_t sweep_transactional_temp_files(const std::filesystem::path& root, std::uint64_t min_age_ms);

// The end of a request's transactional writes in one session: drops the session's open
// writes with their temp files (under the table's lock), then sweeps leftover temp files
// from its folder at any age. The counts (cleared writes, removed files).
std::pair<std::size_t, std::size_t> clean_up_session_writes(SessionTable& sessions, std::string_view session_id);

// A temporary sibling's name whose writer is gone, as the sweep above judges it.
bool is_abandoned_temp_name(std::string_view name);

}  // namespace halvet
