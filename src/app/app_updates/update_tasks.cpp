/*
 * Drives an app update from check to install: it asks the selected region's endpoint for a newer
 * release, downloads that release in the same task, and later hands the held archive to the
 * installer. run_update_check goes on to download_update once the find is recorded, and both get
 * their Updater from build_region_updater. install_ready_update is a separate entry that works
 * from what the shared state holds. That state sits behind ctx.state->mutex, which this code holds
 * only for short copies and field updates.
 */
#include "app/app_updates/update_tasks.h"

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/service_env.h"

namespace halvet {

// The two placeholders are replaced as one string, so a template ending in
// "{{target}}-{{arch}}.json" comes out ending in "linux-x86_64.json", while one with "{{target}}"
// alone stays unchanged.
std::string update_endpoint_for_selected_region() {
  const ServiceEnvironment& row = service_environment(selected_environment_index());
  return replace_all_text(std::string(row.update_manifest_url), kUpdateEndpointPlaceholder, kUpdatePlatformKey);
}

// Needs a non-null ctx.state. The settings are copied under the lock and the updater works on its
// own copy, so a later settings change reaches only updaters built after it.
Result<Updater> build_region_updater(const UpdateContext& ctx) {
  UpdaterConfig config;
  config.endpoints = {update_endpoint_for_selected_region()};
  {
    std::lock_guard lock(ctx.state->mutex);
    config.public_key = ctx.state->settings.public_key;
    config.timeout = ctx.state->settings.request_timeout;
    config.max_archive_bytes = ctx.state->settings.max_archive_bytes;
  }
  config.current_version = ctx.current_version;
  return Updater::build(std::move(config));
}

void run_update_check(const UpdateContext& ctx, std::stop_token stop) {
  emit_log_event(kLogInfo, "app.update.check_requesting",
                 nlohmann::json{{"platform_key", kUpdatePlatformKey},
                                {"region", auth_env_name(selected_environment_index())}});
  auto updater = build_region_updater(ctx);
  if (!updater) {
    emit_log_event(kLogError, "app.update.updater_build_failed", nlohmann::json{{"error", updater.error()}});
    (void)mark_update_failed(ctx, "check", updater.error(), true);
    return;
  }
  auto found = updater->check(stop);
  if (!found) {
    emit_log_event(kLogError, "app.update.check_failed", nlohmann::json{{"error", found.error()}});
    (void)mark_update_failed(ctx, "check", found.error(), true);
    return;
  }
  // Two layers: the Result says whether the check worked, the optional inside it whether a newer
  // release exists.
  if (!*found) {
    emit_log_event(kLogInfo, "app.update.already_up_to_date", nlohmann::json{{"status", "no_update"}});
    (void)mark_update_up_to_date(ctx);
    return;
  }
  // A reference into `found`, which therefore has to live until download_update returns.
  const UpdateDescriptor& update = **found;
  const FoundUpdateDetails details = collect_found_update_details(update);
  emit_log_event(kLogInfo, "app.update.new_version_found",
                 nlohmann::json{{"available_version", details.version},
                                {"has_notes", details.notes.has_value()},
                                {"published_at", details.pub_date.value_or("")}});
  // If the find is not accepted into the record, the task ends here and no archive is fetched.
  if (!mark_update_found(ctx, update, details)) return;
  download_update(ctx, update, stop);
}

void download_update(const UpdateContext& ctx, const UpdateDescriptor& update, std::stop_token stop) {
  emit_log_event(kLogInfo, "app.update.download_started", nlohmann::json{{"version", update.version}});
  // Region, key, timeout and size limit are read afresh here, but the archive URL and signature
  // stay those of the release already found.
  auto updater = build_region_updater(ctx);
  // A failed build is turned into the same Result type as a failed download, so the one branch
  // below handles both. The finish callback publishes the state once the transfer ends, which is
  // before the signature is checked.
  Result<std::string> archive = updater ? updater->download(
                                              update,
                                              [&](std::size_t length, std::optional<std::uint64_t> total) {
                                                (void)record_download_progress(ctx, length, total);
                                              },
                                              [&] { (void)publish_update_state(ctx); }, stop)
                                        : Result<std::string>(fail(updater.error()));
  if (!archive) {
    emit_log_event(kLogError, "app.update.download_failed", nlohmann::json{{"error", archive.error()}});
    (void)mark_update_failed(ctx, "download", archive.error(), false);
    return;
  }
  // Taken before the archive is moved into the state below.
  const std::uint64_t size = archive->size();
  emit_log_event(kLogInfo, "app.update.download_completed",
                 nlohmann::json{{"version", update.version}, {"size_bytes", size}});
  (void)mark_update_ready(ctx, update, std::move(*archive));
}

Status install_ready_update(const UpdateContext& ctx) {
  if (!ctx.state) return fail(std::string(kUpdateLockError));
  AppUpdateSnapshot snapshot;
  std::optional<UpdateDescriptor> update;
  std::optional<std::string> archive;
  {
    // Phase, release and bytes are copied under one lock so that they belong together, and the
    // install then runs on the copies without blocking other users of the state.
    std::lock_guard lock(ctx.state->mutex);
    ctx.state->snapshot.current_version = ctx.current_version;
    ctx.state->snapshot.enabled = true;
    snapshot = ctx.state->snapshot;
    update = ctx.state->pending_update;
    archive = ctx.state->archive_bytes;
  }
  if (snapshot.phase != "ready") return fail("No downloaded update is ready to install.");
  if (!update) return fail("Missing downloaded update metadata.");
  if (!archive) return fail("Missing downloaded update archive bytes.");

  emit_log_event(kLogInfo, "app.update.install_started",
                 nlohmann::json{{"version", update->version}, {"archive_size_bytes", archive->size()}});
  const Status installed = Updater::install(*update, *archive);
  if (installed) {
    // An installer that returns would restart the program here; none does on this platform.
    emit_log_event(kLogInfo, "app.update.install_succeeded",
                   nlohmann::json{{"version", update->version}, {"status", "restarting"}});
    return ok();
  }
  // The raw error goes to the log only; the record and the caller get the classified text.
  const std::string detail = installed.error();
  const std::string text = describe_update_error("install", detail);
  emit_log_event(kLogError, "app.update.install_failed",
                 nlohmann::json{{"version", update->version}, {"error", detail}, {"classified", text}});
  AppUpdateSnapshot copy;
  {
    // The lock was free during the install, so the fields are set anew on the shared snapshot
    // instead of writing back the older copy. With the phase now "error", another install is
    // refused until something sets it to "ready" again.
    std::lock_guard lock(ctx.state->mutex);
    ctx.state->snapshot.current_version = ctx.current_version;
    ctx.state->snapshot.enabled = true;
    ctx.state->task_in_flight = false;
    ctx.state->snapshot.phase = "error";
    ctx.state->snapshot.error = text;
    copy = ctx.state->snapshot;
  }
  // Emits the copy after the lock is released, so listeners are not served while the mutex is
  // held.
  emit_update_state(ctx, copy);
  return fail(text);
}

}  // namespace halvet
