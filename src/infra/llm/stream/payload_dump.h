#pragma once
// Debug-profile dumps of streamed model requests: the request body as a pretty JSON file
// in the turn's payload_dumps folder, one summary line per dump in that folder's
// index.jsonl, and pruning of old and surplus dump files after every write.
//
// Only the body is written, never a header, key or URL. No failure reaches the caller:
// each is logged once as a WARN "api.error" event with endpoint_group "llm_payload_dump".
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/stream/stream_call_identity.h"
#include "infra/result.h"
#include "infra/time.h"

namespace halvet {

// ASCII letters, digits, "-" and "_" kept; every other character (whatever its UTF-8
// length) becomes one "_"; "_" stripped from both ends; "unknown" when nothing is left.
std::string sanitize_dump_name_part(std::string_view text);

// "%Y%m%dT%H%M%S.mmmZ" in UTC, the time part of dump file names.
std::string dump_file_time(SystemTime t);

// Appends one summary line of `body` to <folder>/index.jsonl: the call's identity (its
// route as endpoint_group), the file name and time as given, hashes of the tool names, system prompt and first four non-system messages, byte
// totals and hashes per message lane, transcript flags and the last cache breakpoint.
// `turn_diagnostics` is copied when it is a JSON object. Keys in byte order. Fails with
// the error text of opening, serialising or writing; nothing partial is written.
Status append_payload_dump_index_entry(const std::filesystem::path& folder, const StreamCallIdentity& call,
                                       std::string_view file_name, std::string_view created_at_utc,
                                       const nlohmann::json& body, const nlohmann::json* turn_diagnostics);

// Under the "debug" log profile with a folder given: creates the folder, writes
// "{provider}_req-{request}_step{step}_try{attempt}_{time}.json" (pretty, two spaces),
// appends the index line, prunes the folder and logs
// "[llm] payload_dump_written ...". Otherwise does nothing at all.
void write_llm_payload_dump(const StreamCallIdentity& call, const std::optional<std::filesystem::path>& folder,
                            const nlohmann::json& body,
                            const nlohmann::json* turn_diagnostics = nullptr);

// LLM_DEBUG_DUMP_RETENTION_DAYS: trimmed signed decimal; invalid, 0 or negative gives 3.
std::int64_t parse_dump_retention_days(std::optional<std::string_view> value);
// LLM_DEBUG_DUMP_MAX_TOTAL_MB: trimmed unsigned decimal with optional "+"; invalid or 0
// gives 100. In bytes (MiB), saturating at the largest 64-bit value.
std::uint64_t parse_dump_max_total_bytes(std::optional<std::string_view> value);

// Deletes the folder's regular .json/.jsonl files (never index.jsonl, never through a
// link, never in subfolders) older than the retention, then the oldest ones while the
// rest is larger than the size limit. Settings are read from the environment each call.
void prune_payload_dumps(const std::filesystem::path& folder, std::string_view provider);

}  // namespace halvet
