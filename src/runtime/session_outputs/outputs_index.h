#pragma once
// The session outputs index: the collected deliverables kept in memory for the process and
// in session_outputs.index.json in the sessions folder. The list rebuilds synchronously when
// no fresh copy exists; the summary never waits for a scan and schedules one rebuild in the
// background instead.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "infra/result.h"
#include "runtime/session_outputs/session_outputs.h"

namespace halvet {

struct SessionOutputsIndex {
  std::vector<SessionOutputFile> entries;
  std::uint64_t built_at_ms = 0;
  std::uint64_t sessions_index_mtime = 0;

  bool operator==(const SessionOutputsIndex&) const = default;
  OrderedJson to_json() const;
  static Result<SessionOutputsIndex> from_json(const Json& value);
};

struct SessionOutputsListing {
  SessionOutputsIndex index;
  bool cached = false;
};

// A memory copy is fresh while it rests on `stamp` and is at most this old.
inline constexpr std::uint64_t kSessionOutputsFreshMs = 60'000;

// A copy of the memory index when it is fresh for `stamp`.
std::optional<SessionOutputsIndex> cached_session_outputs_index(std::uint64_t stamp);
// The index file when it rests on `stamp` (never for stamp 0), loaded into memory with
// builtAtMs = now.
std::optional<SessionOutputsIndex> load_fresh_session_outputs_index_file(std::uint64_t stamp);
Result<SessionOutputsIndex> read_session_outputs_index_file(const std::filesystem::path& path);
Status persist_session_outputs_index(const SessionOutputsIndex& index);

// The list's read: a fresh copy, else a synchronous rebuild (always with `force`).
Result<SessionOutputsListing> load_or_rebuild_session_outputs_index(bool force);
// The summary's read: without `force` never scans; serves what it has (or an empty index)
// and schedules a background rebuild.
Result<SessionOutputsListing> load_session_outputs_index_or_schedule_rebuild(bool force);
// Starts the background rebuild unless one is scheduled or running.
void schedule_session_outputs_rebuild();
bool session_outputs_rebuild_running();

// {"count":…,"updatedAt":…,"cached":…} of a listing.
std::string serialize_outputs_summary(const SessionOutputsListing& listing);

// Tests: how long the background rebuild waits before it scans (1.5 s unless set); ending a
// rebuild that still waits without its scan; an empty memory index.
void set_session_outputs_rebuild_delay_for_tests(std::chrono::milliseconds delay);
void abandon_session_outputs_rebuild_for_tests();
void reset_session_outputs_cache_for_tests();

}  // namespace halvet
