/*
 * Turns update commands and task results into changes of one shared snapshot, and hands each
 * caller the copy taken at its change. The two start functions claim `task_in_flight` inside the
 * lock and spawn the task after it; the up-to-date, ready and failed marks give it back. The
 * release and the archive are kept beside the snapshot, so the JSON sent to the pages never
 * carries the archive bytes. Failure texts go through describe_update_error, which looks for known
 * words in the detail before it falls back on the stage.
 */
#include "app/app_update_state.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "app/app_updates/update_tasks.h"
#include "infra/logger.h"
#include "infra/saturating.h"
#include "infra/text.h"
#include "infra/time.h"
#include "platform/shell/app.h"

namespace halvet {

namespace {

std::string update_now() { return format_utc(now(), "%Y-%m-%dT%H:%M:%SZ"); }

// Runs at the start of each operation, so a snapshot never goes out with an empty or outdated
// version. It also sets `enabled` each time.
void refresh_current_version(AppUpdateRuntimeState& state, const UpdateContext& ctx) {
  state.snapshot.current_version = ctx.current_version;
  state.snapshot.enabled = true;
}

// Forgets what is shown about a release. Phase, error and downloaded bytes are left to the caller,
// which sets them according to what starts next.
void clear_release_fields(AppUpdateSnapshot& s) {
  s.available_version.reset();
  s.notes.reset();
  s.notes_en.reset();
  s.published_at.reset();
  s.download_size_bytes.reset();
}

// Runs `change` under the lock after the refresh and answers the copy taken there.
template <class Change>
Result<AppUpdateSnapshot> under_lock(const UpdateContext& ctx, Change&& change) {
  // Without a state, `change` does not run and the caller gets the error.
  if (!ctx.state) return fail(std::string(kUpdateLockError));
  // The mutex is not recursive, so `change` must not call another operation of this file: it would
  // wait for itself. The lock lasts until the returned copy has been made.
  std::lock_guard lock(ctx.state->mutex);
  refresh_current_version(*ctx.state, ctx);
  change(*ctx.state);
  return ctx.state->snapshot;
}

// The same, then the event with the copy.
template <class Change>
Result<AppUpdateSnapshot> transition(const UpdateContext& ctx, Change&& change) {
  auto copy = under_lock(ctx, std::forward<Change>(change));
  // Sent after under_lock has released the mutex, so a listener may read the state from inside the
  // event. On an error no event goes out.
  if (copy) emit_update_state(ctx, *copy);
  return copy;
}

// A manifest member that is a string with something besides white space, trimmed.
std::optional<std::string> manifest_text(const nlohmann::json& manifest, std::string_view key) {
  if (!manifest.is_object()) return std::nullopt;
  const auto it = manifest.find(key);
  if (it == manifest.end() || !it->is_string()) return std::nullopt;
  // The view points into the manifest's own string, so the result is copied out below. For example
  // " 2.0 " gives "2.0", while "  " or a number gives nothing.
  const std::string_view value = trim(it->get_ref<const std::string&>());
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

OrderedJson update_snapshot_json(const AppUpdateSnapshot& s) {
  OrderedJson out = OrderedJson::object();
  out["enabled"] = s.enabled;
  out["phase"] = s.phase;
  out["currentVersion"] = s.current_version;
  if (s.available_version) out["availableVersion"] = *s.available_version;
  if (s.notes) out["notes"] = *s.notes;
  if (s.notes_en) out["notes_en"] = *s.notes_en;
  if (s.published_at) out["publishedAt"] = *s.published_at;
  if (s.download_size_bytes) out["downloadSizeBytes"] = *s.download_size_bytes;
  out["downloadedBytes"] = s.downloaded_bytes;
  if (s.error) out["error"] = *s.error;
  if (s.last_checked_at) out["lastCheckedAt"] = *s.last_checked_at;
  return out;
}

Result<UpdateContext> update_context(const shell::App& app) {
  auto state = app.try_state<AppUpdateRuntimeState>();
  if (!state) return fail(std::string(kUpdateLockError));
  UpdateContext ctx;
  ctx.state = std::move(state);
  ctx.current_version = app.info().version;
  // The application is captured by value, so the callback does not depend on the caller's
  // reference, which a task may outlive.
  ctx.emit = [app](const std::string& payload) { app.emit_text(kUpdateStateEvent, payload); };
  return ctx;
}

void emit_update_state(const UpdateContext& ctx, const AppUpdateSnapshot& snapshot) {
  // Calling an empty std::function throws, so a context without an event channel is passed over.
  if (ctx.emit) ctx.emit(to_json_text(update_snapshot_json(snapshot)));
}

Result<AppUpdateSnapshot> app_update_state_snapshot(const UpdateContext& ctx) {
  // The change is empty, but the refresh still runs, so even a plain read brings the version up to
  // date. No event is sent.
  return under_lock(ctx, [](AppUpdateRuntimeState&) {});
}

// Starts a check from "idle" or "error". In the other three phases the caller gets the present
// snapshot, and there is no event and no second task.
Result<AppUpdateSnapshot> begin_update_check(const UpdateContext& ctx) {
  bool started = false;
  auto copy = under_lock(ctx, [&](AppUpdateRuntimeState& st) {
    const std::string& phase = st.snapshot.phase;
    // Leaves only the lambda; `started` stays false, and that is how the code after the lock knows
    // that nothing began.
    if (phase == "checking" || phase == "downloading" || phase == "ready") return;
    started = true;
    // Set under the same lock as the phase, so of two simultaneous calls the second already sees
    // "checking" and starts nothing.
    st.task_in_flight = true;
    st.pending_update.reset();
    st.archive_bytes.reset();
    st.snapshot.phase = "checking";
    st.snapshot.error.reset();
    clear_release_fields(st.snapshot);
    st.snapshot.downloaded_bytes = 0;
    st.snapshot.last_checked_at = update_now();
  });
  if (!copy || !started) return copy;
  emit_log_event(kLogInfo, "app.update.check_started",
                 nlohmann::json{{"initiated_by_menu", false}, {"current_version", copy->current_version}});
  emit_update_state(ctx, *copy);
  // The task holds its own copy of the context, whose shared pointer keeps the state alive until
  // the task ends.
  ctx.spawn_task([ctx](std::stop_token stop) { run_update_check(ctx, stop); });
  return copy;
}

// Retries after a failure: with a release still held it goes straight to the download, otherwise
// it checks again. Unlike begin_update_check it is guarded by `task_in_flight`, not by the phase,
// and it sends the event even when nothing starts.
Result<AppUpdateSnapshot> restart_update_download(const UpdateContext& ctx) {
  enum class Start { none, check, download } start = Start::none;
  std::optional<UpdateDescriptor> update;
  auto copy = under_lock(ctx, [&](AppUpdateRuntimeState& st) {
    if (st.task_in_flight) return;
    st.task_in_flight = true;
    st.snapshot.error.reset();
    st.snapshot.last_checked_at = update_now();
    st.snapshot.downloaded_bytes = 0;
    if (st.pending_update) {
      st.snapshot.phase = "downloading";
      st.archive_bytes.reset();
      // The task gets its own copy of the release, so a later change of `pending_update` cannot
      // affect a running download. The release fields of the snapshot stay, as they describe this
      // same release.
      update = st.pending_update;
      start = Start::download;
    } else {
      st.snapshot.phase = "checking";
      clear_release_fields(st.snapshot);
      start = Start::check;
    }
  });
  if (!copy) return copy;
  emit_update_state(ctx, *copy);
  if (start == Start::download) {
    // `update` has a value here, because Start::download is set only together with it.
    ctx.spawn_task([ctx, update = std::move(*update)](std::stop_token stop) { download_update(ctx, update, stop); });
  } else if (start == Start::check) {
    ctx.spawn_task([ctx](std::stop_token stop) { run_update_check(ctx, stop); });
  }
  return copy;
}

Result<AppUpdateSnapshot> clear_failed_update(const UpdateContext& ctx) {
  return transition(ctx, [](AppUpdateRuntimeState& st) {
    // In any other phase the record stays as it is, though the event still goes out.
    if (st.snapshot.phase != "error") return;
    st.task_in_flight = false;
    st.pending_update.reset();
    st.archive_bytes.reset();
    // Begins from the defaults ("idle", 0 bytes, no error, no release) and takes over only what
    // outlives a failure, so a field added later is reset too unless it is copied here.
    AppUpdateSnapshot fresh;
    fresh.enabled = st.snapshot.enabled;
    fresh.current_version = st.snapshot.current_version;
    fresh.last_checked_at = st.snapshot.last_checked_at;
    st.snapshot = std::move(fresh);
  });
}

Result<AppUpdateSnapshot> mark_update_up_to_date(const UpdateContext& ctx) {
  return transition(ctx, [](AppUpdateRuntimeState& st) {
    st.task_in_flight = false;
    st.pending_update.reset();
    st.archive_bytes.reset();
    AppUpdateSnapshot fresh;
    fresh.current_version = st.snapshot.current_version;
    // Keeps the time set when the check began; the present time is used only if none was recorded.
    fresh.last_checked_at = st.snapshot.last_checked_at ? st.snapshot.last_checked_at : update_now();
    st.snapshot = std::move(fresh);
  });
}

Result<AppUpdateSnapshot> mark_update_found(const UpdateContext& ctx, const UpdateDescriptor& update,
                                            const FoundUpdateDetails& details) {
  return transition(ctx, [&](AppUpdateRuntimeState& st) {
    // `task_in_flight` is not touched, so a slot claimed for the check stays claimed through the
    // download that follows.
    st.pending_update = update;
    st.archive_bytes.reset();
    AppUpdateSnapshot& s = st.snapshot;
    s.phase = "downloading";
    s.available_version = details.version;
    s.notes = details.notes;
    s.notes_en = details.notes_en;
    s.published_at = details.pub_date;
    s.download_size_bytes.reset();
    s.downloaded_bytes = 0;
    s.error.reset();
    if (!s.last_checked_at) s.last_checked_at = update_now();
  });
}

Result<AppUpdateSnapshot> record_download_progress(const UpdateContext& ctx, std::uint64_t chunk_length,
                                                   std::optional<std::uint64_t> content_length) {
  return transition(ctx, [&](AppUpdateRuntimeState& st) {
    st.snapshot.phase = "downloading";
    // `chunk_length` is the size of one piece, not the total: two chunks of 4,096 give 8,192. The
    // addition stops at the largest value instead of wrapping to a small one.
    st.snapshot.downloaded_bytes = saturating_add(st.snapshot.downloaded_bytes, chunk_length);
    // A chunk without a content length keeps the size learned earlier.
    if (content_length) st.snapshot.download_size_bytes = *content_length;
  });
}

Status publish_update_state(const UpdateContext& ctx) {
  auto copy = transition(ctx, [](AppUpdateRuntimeState&) {});
  if (!copy) return fail(std::move(copy.error()));
  return ok();
}

Result<AppUpdateSnapshot> mark_update_ready(const UpdateContext& ctx, const UpdateDescriptor& update,
                                            std::string archive) {
  return transition(ctx, [&](AppUpdateRuntimeState& st) {
    // Measured before the move below, after which the size of `archive` is no longer defined.
    const std::uint64_t length = archive.size();
    st.task_in_flight = false;
    st.pending_update = update;
    st.archive_bytes = std::move(archive);
    st.snapshot.phase = "ready";
    st.snapshot.download_size_bytes = length;
    // Both numbers take the real archive length, so the progress ends at exactly 100 percent
    // whatever length was announced.
    st.snapshot.downloaded_bytes = length;
    st.snapshot.error.reset();
  });
}

Result<AppUpdateSnapshot> mark_update_failed(const UpdateContext& ctx, std::string_view stage, std::string_view detail,
                                             bool drop_pending) {
  std::string text = describe_update_error(stage, detail);
  return transition(ctx, [&](AppUpdateRuntimeState& st) {
    st.task_in_flight = false;
    // Decides what a retry does: with the release kept, restart_update_download downloads it
    // again; with it dropped, it starts a new check.
    if (drop_pending) {
      st.pending_update.reset();
      st.archive_bytes.reset();
    }
    st.snapshot.phase = "error";
    st.snapshot.error = std::move(text);
  });
}

FoundUpdateDetails collect_found_update_details(const UpdateDescriptor& update) {
  FoundUpdateDetails out;
  out.version = update.version;
  // White space only decides whether there are notes; the text itself is kept untrimmed, unlike
  // the two manifest members below.
  if (update.notes && !trim(*update.notes).empty()) out.notes = update.notes;
  out.notes_en = manifest_text(update.manifest, "notes_en");
  out.pub_date = manifest_text(update.manifest, "pub_date");
  return out;
}

// The order of the tests matters, since the first match wins and known words go before the stage:
// "signature mismatch" at "install" gives the signature text. Without a match the trimmed detail
// is appended in its own case, so " Timeout " at "download" gives "Update download failed.
// Timeout".
std::string describe_update_error(std::string_view stage, std::string_view detail) {
  const std::string_view trimmed = trim(detail);
  const std::string lower = ascii_lower(trimmed);
  const auto has = [&](std::initializer_list<std::string_view> parts) {
    for (std::string_view part : parts) {
      if (contains_text(lower, part)) return true;
    }
    return false;
  };
  if (has({"404", "release not found"})) {
    if (stage == "download") return "Update download failed because the release asset was not found.";
    return "Update check failed because the release manifest was not found.";
  }
  if (has({"invalid updater format", "serialization", "json", "manifest"})) {
    return "Update metadata is invalid. Please publish a fresh release and try again.";
  }
  if (has({"signature", "minisign", "base64"})) return "Downloaded update failed signature verification.";
  if (stage == "install") return concat("Update install failed. ", trimmed);
  if (stage == "download") return concat("Update download failed. ", trimmed);
  // Reached for "check" and for any stage not named above.
  return concat("Update check failed. ", trimmed);
}

}  // namespace halvet
