/*
 * Serves the index of session outputs from a copy in memory, from the index file or from a new
 * collection of all outputs. A copy counts as current when it carries the modification time of the
 * sessions index, called the stamp here, and the copy in memory also expires by age.
 * load_or_rebuild_session_outputs_index collects in the calling thread when neither copy is
 * current, while load_session_outputs_index_or_schedule_rebuild, unless forced, answers with what
 * it has and leaves collecting to one background task. Cache, running flag and rebuild wait each
 * have their own mutex.
 */
#include "runtime/session_outputs/outputs_index.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/time.h"
#include "runtime/app_paths.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIndexFileName = "session_outputs.index.json";

struct OutputsCache {
  std::mutex mutex;
  std::optional<SessionOutputsIndex> index;
};
// Allocated on first use and never freed, like the two other shared objects below, so a background
// task still running at program exit finds its mutex alive.
OutputsCache& outputs_cache() {
  static OutputsCache* cache = new OutputsCache();
  return *cache;
}

struct RebuildFlag {
  std::mutex mutex;
  bool running = false;
};
RebuildFlag& rebuild_flag() {
  static RebuildFlag* flag = new RebuildFlag();
  return *flag;
}

// The wait before a background scan. Tests shorten it, or end a waiting rebuild unscanned
// by moving the generation on.
struct RebuildWait {
  std::mutex mutex;
  // The _any variant is needed because only it can wait on a stop token.
  std::condition_variable_any changed;
  std::chrono::milliseconds delay{1500};
  std::uint64_t generation = 0;
};
RebuildWait& rebuild_wait() {
  static RebuildWait* wait = new RebuildWait();
  return *wait;
}

// True when the wait ran out; false when the program stops or a test abandons the rebuild.
bool wait_before_rebuild(std::stop_token stop) {
  RebuildWait& wait = rebuild_wait();
  std::unique_lock lock(wait.mutex);
  // Read under the lock when the wait begins, so abandoning affects only rebuilds already waiting:
  // one that starts at generation 3 ends when it becomes 4.
  const std::uint64_t generation = wait.generation;
  const auto until = std::chrono::steady_clock::now() + wait.delay;
  wait.changed.wait_until(lock, stop, until, [&] { return wait.generation != generation; });
  // The wait can end by stop, by a new generation or by timeout, so both conditions are tested
  // again; only the timeout leaves both untouched.
  return !stop.stop_requested() && wait.generation == generation;
}

void store_in_cache(const SessionOutputsIndex& index) {
  OutputsCache& cache = outputs_cache();
  std::lock_guard lock(cache.mutex);
  cache.index = index;
}

void clear_session_outputs_rebuild_flag() {
  RebuildFlag& flag = rebuild_flag();
  std::lock_guard lock(flag.mutex);
  flag.running = false;
}

// Each return clears the running flag, since a flag left set would turn away every later schedule
// request.
void rebuild_session_outputs_index_in_background(std::stop_token stop) {
  if (!wait_before_rebuild(stop)) {
    clear_session_outputs_rebuild_flag();
    return;
  }
  if (auto collected = collect_session_outputs(); !collected) {
    write_log_line(kLogInfo, concat("[session_outputs] Failed to rebuild session outputs index in background: ",
                                    collected.error()));
  } else {
    SessionOutputsIndex index{std::move(collected->entries), collected->built_at_ms, collected->sessions_index_mtime};
    // A failed write is only logged; the collected index still goes into the cache and serves this
    // process.
    if (Status st = persist_session_outputs_index(index); !st) {
      write_log_line(kLogInfo, concat("[session_outputs] Failed to persist background session outputs index: ", st.error()));
    }
    store_in_cache(index);
  }
  clear_session_outputs_rebuild_flag();
}

Result<fs::path> index_file_path() {
  auto dir = sessions_dir();
  if (!dir) return fail(std::move(dir.error()));
  return *dir / kIndexFileName;
}

}  // namespace

// The keys must stay the same as those from_json requires, or a saved index could no longer be
// loaded.
OrderedJson SessionOutputsIndex::to_json() const {
  OrderedJson out = OrderedJson::object();
  OrderedJson items = OrderedJson::array();
  for (const SessionOutputFile& entry : entries) items.push_back(entry.to_json());
  out["entries"] = std::move(items);
  out["builtAtMs"] = built_at_ms;
  out["sessionsIndexMtime"] = sessions_index_mtime;
  return out;
}

Result<SessionOutputsIndex> SessionOutputsIndex::from_json(const Json& value) {
  SessionOutputsIndex index;
  JsonObjectReader in(value, "struct SessionOutputsIndex");
  in.required("entries", index.entries)
      .required("builtAtMs", index.built_at_ms)
      .required("sessionsIndexMtime", index.sessions_index_mtime);
  return in.finish(std::move(index));
}

std::optional<SessionOutputsIndex> cached_session_outputs_index(std::uint64_t stamp) {
  OutputsCache& cache = outputs_cache();
  std::lock_guard lock(cache.mutex);
  if (!cache.index || cache.index->sessions_index_mtime != stamp) return std::nullopt;
  const std::uint64_t now = now_epoch_ms_clamped();
  // A clock set back gives age 0 instead of an unsigned wraparound: built at 5000 and read at 4000
  // counts as new.
  const std::uint64_t age = now > cache.index->built_at_ms ? now - cache.index->built_at_ms : 0;
  if (age > kSessionOutputsFreshMs) return std::nullopt;
  // Returns a copy made under the lock, so callers may move from it without disturbing the cache.
  return *cache.index;
}

Result<SessionOutputsIndex> read_session_outputs_index_file(const fs::path& path) {
  auto text = read_file_bytes(path);
  if (!text) return fail(std::move(text.error()));
  auto doc = parse_json_document(*text);
  if (!doc) return fail(std::move(doc.error()));
  return read_json<SessionOutputsIndex>(*doc);
}

std::optional<SessionOutputsIndex> load_fresh_session_outputs_index_file(std::uint64_t stamp) {
  // A stamp of 0 never accepts the file, even if the file holds 0 as well.
  if (stamp == 0) return std::nullopt;
  auto path = index_file_path();
  if (!path) return std::nullopt;
  auto index = read_session_outputs_index_file(*path);
  if (!index || index->sessions_index_mtime != stamp) return std::nullopt;
  // The age limit restarts at loading, so an old file whose stamp still matches is not expired on
  // the next cache lookup. Only the copy in memory gets the new time; the file is not rewritten.
  index->built_at_ms = now_epoch_ms_clamped();
  store_in_cache(*index);
  return std::move(*index);
}

Status persist_session_outputs_index(const SessionOutputsIndex& index) {
  auto path = index_file_path();
  if (!path) return fail(std::move(path.error()));
  std::error_code ec;
  fs::create_directories(path->parent_path(), ec);
  if (ec) return fail(os_error_text(ec));
  // The text is complete before the file is touched, so a serialisation failure leaves the
  // existing index in place.
  auto text = checked_json_text(index.to_json(), 2);
  if (!text) return fail(std::move(text.error()));
  // Through a temporary file and a rename, so two rebuilds finishing together never mix.
  return write_file_atomic(*path, *text);
}

Result<SessionOutputsListing> load_or_rebuild_session_outputs_index(bool force) {
  const std::uint64_t stamp = sessions_index_mtime_ms();
  if (!force) {
    // The flag set to true means that nothing was collected during this call; an index loaded from
    // disk reports it too.
    if (auto cached = cached_session_outputs_index(stamp)) return SessionOutputsListing{std::move(*cached), true};
    if (auto loaded = load_fresh_session_outputs_index_file(stamp)) return SessionOutputsListing{std::move(*loaded), true};
  }
  auto collected = collect_session_outputs();
  if (!collected) return fail(std::move(collected.error()));
  SessionOutputsIndex index{std::move(collected->entries), collected->built_at_ms, collected->sessions_index_mtime};
  // Failing to save does not fail the call, because the caller already has a complete result.
  if (Status st = persist_session_outputs_index(index); !st) {
    write_log_line(kLogInfo, concat("[session_outputs] Failed to persist session outputs index: ", st.error()));
  }
  store_in_cache(index);
  return SessionOutputsListing{std::move(index), false};
}

// Without force the sources are tried from best to worst: current cache, current file, any cached
// copy, any readable file, then an empty list. The first two schedule nothing; the other three
// return at once and request a rebuild.
Result<SessionOutputsListing> load_session_outputs_index_or_schedule_rebuild(bool force) {
  if (force) return load_or_rebuild_session_outputs_index(true);
  const std::uint64_t stamp = sessions_index_mtime_ms();
  if (auto cached = cached_session_outputs_index(stamp)) return SessionOutputsListing{std::move(*cached), true};
  if (auto loaded = load_fresh_session_outputs_index_file(stamp)) return SessionOutputsListing{std::move(*loaded), true};
  {
    OutputsCache& cache = outputs_cache();
    std::optional<SessionOutputsIndex> held;
    {
      // The lock covers only the copying, so scheduling runs without the cache mutex held. Neither
      // stamp nor age is tested here, as an outdated list is acceptable until the rebuild
      // finishes.
      std::lock_guard lock(cache.mutex);
      held = cache.index;
    }
    if (held) {
      schedule_session_outputs_rebuild();
      return SessionOutputsListing{std::move(*held), true};
    }
  }
  if (auto path = index_file_path()) {
    if (auto index = read_session_outputs_index_file(*path)) {
      // Only the build time is renewed. The stamp stays as read, so a copy with an outdated one
      // still fails the lookup by stamp and cannot pass for current.
      index->built_at_ms = now_epoch_ms_clamped();
      store_in_cache(*index);
      schedule_session_outputs_rebuild();
      return SessionOutputsListing{std::move(*index), true};
    }
  }
  schedule_session_outputs_rebuild();
  // The empty placeholder is not put in the cache, where its current stamp would make it look like
  // a finished collection.
  return SessionOutputsListing{SessionOutputsIndex{{}, now_epoch_ms_clamped(), stamp}, true};
}

void schedule_session_outputs_rebuild() {
  {
    RebuildFlag& flag = rebuild_flag();
    // Testing and setting the flag under one lock lets only one of several simultaneous callers
    // start a task. The lock ends before spawn because the handler below takes the same mutex
    // again.
    std::lock_guard lock(flag.mutex);
    if (flag.running) return;
    flag.running = true;
  }
  try {
    spawn(rebuild_session_outputs_index_in_background);
  } catch (const std::exception&) {
    // A rebuild that cannot start must not block every later one.
    clear_session_outputs_rebuild_flag();
  }
}

bool session_outputs_rebuild_running() {
  RebuildFlag& flag = rebuild_flag();
  std::lock_guard lock(flag.mutex);
  return flag.running;
}

std::string serialize_outputs_summary(const SessionOutputsListing& listing) {
  // Looks at each entry instead of relying on their order; an empty list reports 0.
  std::uint64_t newest = 0;
  for (const SessionOutputFile& entry : listing.index.entries) newest = std::max(newest, entry.updated_at);
  OrderedJson out = OrderedJson::object();
  out["count"] = static_cast<std::uint64_t>(listing.index.entries.size());
  out["updatedAt"] = newest;
  out["cached"] = listing.cached;
  return to_json_text(out);
}

void set_session_outputs_rebuild_delay_for_tests(std::chrono::milliseconds delay) {
  RebuildWait& wait = rebuild_wait();
  std::lock_guard lock(wait.mutex);
  // Applies from the next wait on; one already under way has fixed its deadline.
  wait.delay = delay;
}

void abandon_session_outputs_rebuild_for_tests() {
  RebuildWait& wait = rebuild_wait();
  {
    std::lock_guard lock(wait.mutex);
    // Changed under the mutex, so a waiter cannot miss it between testing the generation and going
    // to sleep.
    ++wait.generation;
  }
  wait.changed.notify_all();
}

void reset_session_outputs_cache_for_tests() {
  OutputsCache& cache = outputs_cache();
  std::lock_guard lock(cache.mutex);
  // Clears only the copy in memory; the index file may still answer the next load.
  cache.index.reset();
}

}  // namespace halvet
