// Hub commands. Install and delete end with a control-plane broadcast; toggle and the two
// sharing commands emit nothing. Installs are serialised by one process-wide mutex from the
// id check to the removal of stale folders; the hub state mutex inside the store operations
// keeps deletes and toggles consistent meanwhile.
#include "main/commands/hub_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include <nlohmann/json.hpp>

#include "chat/requests/chat_manager.h"
#include "hub/hub_shared_resources.h"
#include "hub/hub_skill_cache.h"
#include "hub/hub_skill_client.h"
#include "hub/hub_skill_manager.h"
#include "hub/hub_skill_unpack.h"
#include "infra/crypto.h"
#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/tasks.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "main/commands/skill_commands.h"
#include "runtime/app_paths.h"
#include "runtime/session/loaded_skills.h"
#include "skills/skill_names.h"
#include "skills/skill_service.h"
#include "tools/skills/control_plane_broadcast.h"

namespace halvet::commands {

namespace fs = std::filesystem;

namespace {

// Installs, deletes and switches hub skills, and prepares files for sharing, answering each
// command with JSON text or a coded error string. An install looks the id up in the cached
// catalogue, takes the install mutex, downloads to a temporary archive, checks its digest, unpacks
// it under the hub root, moves a user skill of the same name aside and records the entry. A delete
// tries the hub state first and falls back to a user skill only when no hub entry exists. The
// skill service is refreshed after a hub change and before the broadcast, so listeners are told
// about a list that is already current.
constexpr std::uint64_t kHubExportMaxBytes = 67'108'864;
constexpr std::string_view kHubInvalidSkillName = "INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'";

// The function-local static is built once on first use, even when two commands arrive together.
// The mutex is not recursive, so code running under it must not call this and lock again.
std::mutex& hub_install_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Trimming comes before the check, so " my-skill " is accepted as "my-skill". Callers must go on
// with the returned name, not with the raw argument.
Result<std::string> hub_checked_name(std::string_view raw) {
  const std::string name(trim(raw));
  if (!is_valid_skill_name(name)) return fail(std::string(kHubInvalidSkillName));
  return name;
}

// The catalogue's digest of the item's package in lower case; none when the hub gave none.
// Anything but 64 hexadecimal digits refuses the install before the download.
Result<std::optional<std::string>> hub_expected_digest(const HubSkillRemoteItem& item) {
  // A missing digest is a success that holds no value, which makes the download skip its hash
  // check; a malformed digest is a failure.
  if (!item.sha256) return std::optional<std::string>();
  const std::string digest = ascii_lower(*item.sha256);
  // An empty digest is refused here too, since its size is 0 and not 64. The lower-casing above
  // matters because the later comparison is plain string equality.
  if (digest.size() != 64 || !std::ranges::all_of(digest, [](char c) { return hex_digit_value(c) >= 0; }))
    return fail(concat("HUB_EXPORT_DIGEST_INVALID: skill_id=", item.id, " sha256 must be 64 hexadecimal digits"));
  return std::optional<std::string>(digest);
}

// The export streamed into `archive` with a running count; the partial file is removed on
// every failure, a package whose SHA-256 differs from `expected` (when given) included.
Status download_hub_export(const HubHttpClient& client, const HubSkillRemoteItem& item, const fs::path& archive,
                           const std::optional<std::string>& expected, std::stop_token stop) {
  // This returns directly, without cleanup, because no archive has been created yet.
  Result<std::string> url = hub_skill_export_url(item.id);
  if (!url) return fail(std::move(url.error()));
  http::Request request;
  request.url = *url;
  hub_request_headers(request);
  request.options = client.options;
  // The options were copied into the request, so the 120-second limit and the HTTPS rule apply to
  // this download alone. Both must be set after the copy, which would otherwise overwrite them.
  request.options.total_timeout = std::chrono::seconds(120);
  request.options.https_only = hub_request_must_stay_https(request.url);
  // Zero means that no response head arrived; the error handling below uses it to tell a failed
  // connection from a broken stream.
  int status = 0;
  UniqueFd file;
  // The handlers put their own reason here before they refuse, so that it can be reported in place
  // of the general transfer error.
  std::string own_error;
  std::uint64_t total = 0;
  http::StreamHandler handler;
  handler.on_head = [&](const http::ResponseHead& head) {
    status = head.status;
    // The status is tested before the file is opened, so the body of an error answer such as 404
    // never creates an archive.
    if (status < 200 || status > 299) return false;
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    file.reset(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, file_mode_for(archive, 0600)));
    if (!file) {
      own_error = concat("HUB_EXPORT_TEMP_CREATE_FAILED: ", os_error_text(errno));
      return false;
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // The count grows before the test and the write, so the chunk that crosses the limit is not
    // written. A total of exactly 67108864 bytes (64 MiB) passes; one byte more is refused.
    total += chunk.size();
    if (total > kHubExportMaxBytes) {
      own_error = concat("HUB_EXPORT_TOO_LARGE: max ", kHubExportMaxBytes, " bytes");
      return false;
    }
    if (Status written = write_all_fd(file.get(), chunk); !written) {
      own_error = concat("HUB_EXPORT_TEMP_WRITE_FAILED: ", written.error());
      return false;
    }
    return true;
  };
  Result<http::ResponseHead> head = http::fetch_stream(request, handler, stop);
  // The removal's own error is ignored so that the first cause is the one reported, and a file
  // that was never created does no harm. The caller builds the text first, so errno is read before
  // the removal can change it.
  const auto failed = [&archive](std::string text) {
    std::error_code ignored;
    fs::remove(archive, ignored);
    return fail(std::move(text));
  };
  // The checks run from the most specific cause to the least. A 404 is reported with its status
  // and URL, even if the refusal in the head handler also made the transfer itself fail.
  if (status != 0 && (status < 200 || status > 299)) {
    return failed(concat("HUB_EXPORT_HTTP_ERROR: ", status, " ",
                         http::http_status_reason(status).value_or("<unknown status code>"), " skill_id=", item.id,
                         " url=", *url));
  }
  if (!own_error.empty()) return failed(std::move(own_error));
  // With status still 0 the server never answered; with status 200 the head came and the body
  // broke off, so the code differs.
  if (!head) {
    if (status == 0) return failed(concat("HUB_EXPORT_FETCH_FAILED: ", head.error()));
    return failed(concat("HUB_EXPORT_STREAM_FAILED: ", head.error()));
  }
  // The data is forced to disk before closing. release() gives up ownership so the descriptor is
  // not closed twice; if fsync fails, close is skipped and the UniqueFd closes it on return.
  if (::fsync(file.get()) != 0 || ::close(file.release()) != 0) {
    return failed(concat("HUB_EXPORT_TEMP_FLUSH_FAILED: ", os_error_text(errno)));
  }
  if (expected) {
    // The hash is computed from the closed file and not from the chunks, so it covers the bytes
    // that the unpacking will read.
    Result<std::string> digest = sha256_file_hex(archive);
    if (!digest) return failed(concat("HUB_EXPORT_DIGEST_FAILED: ", digest.error()));
    if (*digest != *expected)
      return failed(concat("HUB_EXPORT_DIGEST_MISMATCH: skill_id=", item.id, " expected sha256 ", *expected,
                           ", the package hashes ", *digest));
  }
  return ok();
}

// The central part of an install, under the install mutex.
Status install_hub_item_locked(const HubHttpClient& client, const HubSkillPaths& paths, const HubSkillRemoteItem& item,
                               std::stop_token stop) {
  // The id becomes part of the archive's file name and the name becomes the install folder, so
  // both must be validated before any path is built.
  if (Status valid = validate_hub_skill_id_and_name(item); !valid) return valid;
  Result<std::optional<std::string>> expected = hub_expected_digest(item);
  if (!expected) return fail(std::move(expected.error()));
  Result<HubSkillsStateStore> store = load_hub_skills_state(paths);
  if (!store) return fail(std::move(store.error()));
  // The first entry that shares the id or the name supplies the values carried over below.
  // Matching either one also finds a skill that the hub has renamed since it was installed.
  std::optional<HubSkillLocalEntry> previous;
  for (const auto& [key, entry] : store->entries) {
    if (entry.id == item.id || entry.name == item.name) {
      previous = entry;
      break;
    }
  }
  Result<fs::path> state_dir = hub_skills_state_dir();
  if (!state_dir) return fail(std::move(state_dir.error()));
  // The random part gives each attempt its own archive, for example "abc.download-<uuid>.zip" for
  // id "abc".
  const fs::path archive = *state_dir / concat(item.id, ".download-", uuid_v4(), ".zip");
  if (Status downloaded = download_hub_export(client, item, archive, *expected, stop); !downloaded) return downloaded;

  const fs::path install_dir = paths.root / item.name;
  // The task captures its values by copy, and this thread waits for it. The outer layer of the
  // result reports a task that broke down, the inner Status reports what the unpacking found.
  std::expected<Status, std::string> unpacked = run_on_pool_and_wait<Status>(
      [archive, install_dir, label = item.id] { return unpack_hub_skill_package(archive, install_dir, label); });
  std::error_code ignored;
  // The archive is removed before either layer is examined, so success and both kinds of failure
  // leave no download behind.
  fs::remove(archive, ignored);
  if (!unpacked) return fail(concat("HUB_INSTALL_TASK_PANIC: ", unpacked.error()));
  if (!*unpacked) return *unpacked;

  // A user skill of the same name is moved only after the package has unpacked, so a failed
  // download or a bad archive leaves it in place.
  Result<std::optional<TrashedUserSkill>> moved = trash_user_skill_by_name(item.name);
  if (!moved) {
    remove_hub_folder_inside_root(paths, install_dir);
    return fail(std::move(moved.error()));
  }
  const std::string stamp = rfc3339_utc_offset(now());
  // A reinstall keeps the user's switch and the first install time. A skill installed at T1,
  // switched off and installed again at T2 stays off, with installed_at T1 and updated_at T2; a
  // new one starts enabled with both times equal.
  const HubSkillLocalEntry entry{.id = item.id,
                                 .name = item.name,
                                 .intro = hub_item_intro(item),
                                 .source = item.source,
                                 .remote_status = item.status,
                                 .enabled = previous ? previous->enabled : true,
                                 .install_dir = sanitize_utf8(install_dir.string()),
                                 .installed_at = previous ? previous->installed_at : stamp,
                                 .updated_at = stamp};
  Result<RecordedHubInstall> recorded = record_hub_skill_install(paths, item, entry);
  if (!recorded) {
    // Without a record the install is undone: the user skill moved aside comes back and the new
    // folder goes.
    restore_hub_skill_backup(*moved);
    remove_hub_folder_inside_root(paths, install_dir);
    return fail(std::move(recorded.error()));
  }
  // Old folders go only after the new entry is recorded. If a skill was renamed from "a" to "b",
  // folder "a" is removed; when the folder is unchanged the comparison skips it, as removing it
  // would delete the fresh install.
  for (const HubSkillLocalEntry& replaced : recorded->replaced) {
    const fs::path old_dir = hub_skill_install_dir(paths, replaced);
    if (old_dir.lexically_normal() != install_dir.lexically_normal()) remove_hub_folder_inside_root(paths, old_dir);
  }
  return ok();
}

Result<std::string> install_hub_skill_command(const CommandArgs& args) {
  auto service = args.state<SkillService>("skillService");
  if (!service) return fail(std::move(service.error()));
  auto skill_id = args.required<std::string>("skillId");
  if (!skill_id) return fail(std::move(skill_id.error()));
  Result<HubHttpClient> client = build_hub_http_client();
  if (!client) return fail(concat("HUB_HTTP_CLIENT_FAILED: ", client.error()));
  // The front end sends only an id; the name, the digest and the other details come from the
  // catalogue, so an id not listed there cannot be installed.
  Result<std::vector<HubSkillRemoteItem>> catalogue = list_hub_skills_cached(*client, args.stop_token());
  if (!catalogue) return fail(std::move(catalogue.error()));
  const auto item = std::find_if(catalogue->begin(), catalogue->end(),
                                 [&](const HubSkillRemoteItem& it) { return it.id == *skill_id; });
  if (item == catalogue->end()) return fail(concat("HUB_SKILL_NOT_FOUND: ", *skill_id));
  Result<HubSkillPaths> paths = hub_skills_state_path();
  if (!paths) return fail(std::move(paths.error()));
  {
    // The block frees the mutex before the refresh and the broadcast, so another install need not
    // wait for them.
    std::lock_guard lock(hub_install_mutex());
    if (Status installed = install_hub_item_locked(*client, *paths, *item, args.stop_token()); !installed)
      return fail(std::move(installed.error()));
  }
  if (Status refreshed = (*service)->refresh(); !refreshed) return fail(std::move(refreshed.error()));
  // The broadcast takes a pointer, so the application handle needs a named local that lives
  // through the call.
  const shell::App app = args.app();
  broadcast_control_plane_update(&app);
  return std::string("null");
}

Result<std::string> delete_hub_skill_command(const CommandArgs& args) {
  auto service = args.state<SkillService>("skillService");
  if (!service) return fail(std::move(service.error()));
  auto chat = args.state<ChatManager>("state");
  if (!chat) return fail(std::move(chat.error()));
  auto raw = args.required<std::string>("skillName");
  if (!raw) return fail(std::move(raw.error()));
  Result<std::string> name = hub_checked_name(*raw);
  if (!name) return fail(std::move(name.error()));
  Result<HubSkillPaths> paths = hub_skills_state_path();
  if (!paths) return fail(std::move(paths.error()));
  if (Status removed = remove_hub_skill_entry(*paths, *name); removed) {
    // Open sessions drop the skill only once its hub entry is gone, and before the service
    // refreshes its list.
    unload_skill_from_open_sessions((*chat)->sessions, *name);
    if (Status refreshed = (*service)->refresh(); !refreshed) return fail(std::move(refreshed.error()));
  } else if (removed.error().starts_with("HUB_SKILL_NOT_FOUND:")) {
    // This branch is chosen by the error's prefix, so changing that text in the hub store would
    // disable the fallback. The service and the sessions are handed over, and no separate unload
    // or refresh is done here.
    Result<std::string> deleted = delete_user_skill_by_name(**service, (*chat)->sessions, *name);
    if (!deleted) return fail(std::move(deleted.error()));
  } else {
    // Any other failure stops here. Falling through to the user skills could delete a skill of the
    // same name merely because the hub state was unreadable.
    return fail(std::move(removed.error()));
  }
  const shell::App app = args.app();
  broadcast_control_plane_update(&app);
  return std::string("null");
}

Result<std::string> toggle_hub_skill_command(const CommandArgs& args) {
  auto service = args.state<SkillService>("skillService");
  if (!service) return fail(std::move(service.error()));
  auto raw = args.required<std::string>("skillName");
  if (!raw) return fail(std::move(raw.error()));
  auto enabled = args.required<bool>("enabled");
  if (!enabled) return fail(std::move(enabled.error()));
  Result<std::string> name = hub_checked_name(*raw);
  if (!name) return fail(std::move(name.error()));
  Result<HubSkillPaths> paths = hub_skills_state_path();
  if (!paths) return fail(std::move(paths.error()));
  // The switch is stored first, and the refresh follows only if that succeeded.
  if (Status set = set_hub_skill_enabled(*paths, *name, *enabled); !set) return fail(std::move(set.error()));
  if (Status refreshed = (*service)->refresh(); !refreshed) return fail(std::move(refreshed.error()));
  return std::string("null");
}

Result<std::string> prepare_shared_resource_upload_file_command(const CommandArgs& args) {
  auto request = args.required<PrepareSharedResourceUploadFileRequest>("request");
  if (!request) return fail(std::move(request.error()));
  // The request is moved into the task, which then owns it. As in the install, the outer error
  // means the task broke down and gets a code here, while the inner error already carries its own
  // text.
  std::expected<Result<SharedResourceUploadPayload>, std::string> prepared =
      run_on_pool_and_wait<Result<SharedResourceUploadPayload>>(
          [request = std::move(*request)] { return prepare_shared_resource_upload(request); });
  if (!prepared) return fail(concat("SHARED_RESOURCE_FILE_READ_FAILED: ", prepared.error()));
  if (!*prepared) return fail(std::move(prepared->error()));
  return to_json_text(shared_upload_payload_json(**prepared));
}

Result<std::string> stage_shared_skill_package_command(const CommandArgs& args) {
  auto request = args.required<StageSharedSkillPackageRequest>("request");
  if (!request) return fail(std::move(request.error()));
  Result<StagedSharedSkillPackage> staged = stage_skill_package_import(*request);
  if (!staged) return fail(std::move(staged.error()));
  return to_json_text(staged_package_json(*staged));
}

}  // namespace

void register_hub_commands(CommandRegistry& registry) {
  registry.add("install_hub_skill", CommandKind::async, install_hub_skill_command);
  registry.add("delete_hub_skill", CommandKind::async, delete_hub_skill_command);
  registry.add("toggle_hub_skill", CommandKind::async, toggle_hub_skill_command);
  registry.add("prepare_shared_resource_upload_file", CommandKind::async, prepare_shared_resource_upload_file_command);
  registry.add("stage_shared_skill_package", CommandKind::sync, stage_shared_skill_package_command);
}

}  // namespace halvet::commands
