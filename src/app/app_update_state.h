#pragma once
// The self-update state machine: one process-wide record the pages read through the update
// commands and watch through "app:update-state", the release and archive it holds, and every
// transition between "idle", "checking", "downloading", "ready" and "error".
//
// Every operation takes the lock, brings the running version in, changes the record,
// copies it and releases the lock; logging, emitting and starting a task come after. The
// check and download tasks (app/app_updates/update_tasks.h) run on the worker pool, at most
// one at a time (`task_in_flight`).
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_updates/updater.h"
#include "infra/json.h"
#include "infra/result.h"
#include "infra/tasks.h"

namespace halvet {

namespace shell {
class App;
}

// The public record; JSON keys in this order.
struct AppUpdateSnapshot {
  bool enabled = true;
  std::string phase = "idle";  // "idle", "checking", "downloading", "ready", "error"
  std::string current_version;
  std::optional<std::string> available_version;
  std::optional<std::string> notes;
  std::optional<std::string> notes_en;
  std::optional<std::string> published_at;
  std::optional<std::uint64_t> download_size_bytes;
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::string> error;
  std::optional<std::string> last_checked_at;  // RFC 3339 UTC, whole seconds, "Z"
};

// enabled, phase, currentVersion, availableVersion, notes, notes_en, publishedAt,
// downloadSizeBytes, downloadedBytes, error, lastCheckedAt; absent fields left out.
OrderedJson update_snapshot_json(const AppUpdateSnapshot& snapshot);

// What start-up hands the update state: the updater's key and limits. The endpoint is the
// selected region's at each check.
struct UpdaterSettings {
  std::string public_key;  // Base64 of the minisign public key file; empty: none
  std::chrono::milliseconds request_timeout{30'000};
  std::uint64_t max_archive_bytes = kDefaultUpdateArchiveLimit;
};

struct AppUpdateRuntimeState {
  std::mutex mutex;
  AppUpdateSnapshot snapshot;
  std::optional<UpdateDescriptor> pending_update;
  std::optional<std::string> archive_bytes;
  bool task_in_flight = false;
  // Set once by start-up before the first command.
  UpdaterSettings settings;
};

// What the operations need of the application: the state, the running version, the event
// channel and the worker pool. `update_context(app)` makes it from the shell's application;
// tests make it by hand.
struct UpdateContext {
  std::shared_ptr<AppUpdateRuntimeState> state;
  std::string current_version;
  // Sends "app:update-state" with the compact JSON of the record; failures are ignored.
  std::function<void(const std::string& payload)> emit;
  std::function<void(TaskFn)> spawn_task = [](TaskFn fn) { spawn(std::move(fn)); };
};

// "Failed to lock updater state." when the application holds no update state.
Result<UpdateContext> update_context(const shell::App& app);

inline constexpr std::string_view kUpdateStateEvent = "app:update-state";
inline constexpr std::string_view kUpdateLockError = "Failed to lock updater state.";

struct FoundUpdateDetails {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> notes_en;
  std::optional<std::string> pub_date;
};

// The operations behind the commands.
Result<AppUpdateSnapshot> app_update_state_snapshot(const UpdateContext& ctx);
Result<AppUpdateSnapshot> begin_update_check(const UpdateContext& ctx);
Result<AppUpdateSnapshot> clear_failed_update(const UpdateContext& ctx);
Result<AppUpdateSnapshot> restart_update_download(const UpdateContext& ctx);

// The transitions the tasks make.
Result<AppUpdateSnapshot> mark_update_up_to_date(const UpdateContext& ctx);
Result<AppUpdateSnapshot> mark_update_found(const UpdateContext& ctx, const UpdateDescriptor& update,
                                            const FoundUpdateDetails& details);
Result<AppUpdateSnapshot> record_download_progress(const UpdateContext& ctx, std::uint64_t chunk_length,
                                                   std::optional<std::uint64_t> content_length);
Status publish_update_state(const UpdateContext& ctx);
Result<AppUpdateSnapshot> mark_update_ready(const UpdateContext& ctx, const UpdateDescriptor& update,
                                            std::string archive);
Result<AppUpdateSnapshot> mark_update_failed(const UpdateContext& ctx, std::string_view stage, std::string_view detail,
                                             bool drop_pending);

FoundUpdateDetails collect_found_update_details(const UpdateDescriptor& update);

// The user's text for an updater failure at a stage ("check", "download", "install").
std::string describe_update_error(std::string_view stage, std::string_view detail);

// Sends the record as "app:update-state" (the emit is the context's).
void emit_update_state(const UpdateContext& ctx, const AppUpdateSnapshot& snapshot);

}  // namespace halvet
