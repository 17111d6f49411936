/*
 * Shows a session's folder mounts to the front end and changes them. Each stored mount becomes a
 * view that tests its folder on disk at that moment instead of trusting the record. Both changing
 * operations lock the session's mutex, copy the live record, work out a new mount list and pass
 * both to one commit step. The copy has to be taken after the lock: one taken earlier could write
 * back over a change that finished in between.
 */
#include "runtime/pickers/folder_mount_commands.h"

#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "infra/path_util.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/pickers/file_pickers.h"
#include "runtime/session/session_folders.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// One mutex per session id; entries are small and live for the process.
std::mutex& session_mount_mutex(const std::string& session_id) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mutex);
  auto& slot = registry[session_id];
  if (!slot) slot = std::make_unique<std::mutex>();
  // The reference stays valid after the registry lock is released: the mutex lives on the heap
  // behind a unique_ptr and no entry is erased. The registry lock covers just this lookup, so a
  // slow save in one session does not hold up another.
  return *slot;
}

std::vector<SessionFolderMountView> views_of(std::span<const SessionFolderMount> mounts) {
  std::vector<SessionFolderMountView> views;
  views.reserve(mounts.size());
  for (const SessionFolderMount& m : mounts) views.push_back(folder_mount_view(m));
  return views;
}

// Puts `mounts` into the copy, rebuilds its handles, saves and writes it back. Called with
// the session's mount mutex held.
Result<std::vector<SessionFolderMountView>> commit_mounts(SessionTable& table, const std::string& session_id,
                                                          LiveSessionRuntime copy,
                                                          std::vector<SessionFolderMount> mounts) {
  copy.folder_mounts = std::move(mounts);
  register_session_workspace_handles(copy);
  if (Status saved = save_session_runtime_state(copy); !saved) return fail(std::move(saved.error()));
  // Built before the next line moves the copy away, which leaves its mount list unspecified.
  auto views = views_of(copy.folder_mounts);
  sync_session_context(table, session_id, std::move(copy));
  return views;
}

}  // namespace

OrderedJson SessionFolderMountView::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["mount_id"] = mount_id;
  out["handle"] = handle;
  out["label"] = label;
  out["root_path"] = root_path;
  out["writable"] = writable;
  out["selected_at"] = selected_at;
  out["available"] = available;
  out["missing_reason"] = missing_reason ? OrderedJson(*missing_reason) : OrderedJson(nullptr);
  return out;
}

SessionFolderMountView folder_mount_view(const SessionFolderMount& mount) {
  SessionFolderMountView view;
  view.mount_id = mount.mount_id;
  view.handle = "@folder:" + std::string(trim(mount.mount_id));
  view.label = mount.label;
  view.root_path = mount.root_path;
  view.writable = mount.writable;
  view.selected_at = mount.selected_at;
  const std::string_view root = trim(mount.root_path);
  const fs::path expanded = root.empty() ? fs::path() : expand_home_path(root);
  std::error_code ec;
  // A blank root skips the expansion and ends here, as does a relative one such as "docs". The
  // error-code form of is_directory does not throw, so a plain file, a missing folder and one that
  // cannot be examined all end in the last branch.
  if (root.empty() || !expanded.is_absolute()) {
    view.missing_reason = "Folder path is not an absolute local directory.";
  } else if (fs::is_directory(expanded, ec)) {
    view.available = true;
  } else {
    view.missing_reason = "Folder is not available: " + path_to_string_lossy(expanded);
  }
  return view;
}

std::string serialize_folder_mount_views(std::span<const SessionFolderMountView> views) {
  OrderedJson out = OrderedJson::array();
  for (const SessionFolderMountView& v : views) out.push_back(v.to_json());
  return to_json_text(out);
}

std::vector<SessionFolderMountView> list_session_folder_mounts(SessionTable& table, const std::string& session_id) {
  return views_of(ensure_session_folder(table, session_id).folder_mounts);
}

Result<std::vector<SessionFolderMountView>> set_session_folder_mounts_state(
    SessionTable& table, const std::string& session_id, std::span<const std::string> keep_mount_ids) {
  std::lock_guard lock(session_mount_mutex(session_id));
  LiveSessionRuntime copy = ensure_session_folder(table, session_id);
  // The map points into the copy's own list, so the copy must not be moved or its list changed
  // until `kept` is filled. If two mounts share an id, emplace keeps the first.
  std::map<std::string, const SessionFolderMount*, std::less<>> by_id;
  for (const SessionFolderMount& m : copy.folder_mounts) by_id.emplace(m.mount_id, &m);
  std::set<std::string, std::less<>> seen;
  std::vector<SessionFolderMount> kept;
  for (const std::string& raw : keep_mount_ids) {
    const std::string_view id = trim(raw);
    // With mounts a, b, c and the ids " c", "a", "c", "x", `kept` becomes c, a: the second c is a
    // repeat and x matches nothing.
    if (id.empty() || !seen.emplace(id).second) continue;
    if (auto it = by_id.find(id); it != by_id.end()) kept.push_back(*it->second);
  }
  return commit_mounts(table, session_id, std::move(copy), normalize_session_folder_mounts(std::move(kept)));
}

Result<std::vector<SessionFolderMountView>> pick_and_add_session_folder_mounts(
    SessionTable& table, const std::string& session_id, const std::optional<fs::path>& app_data_dir) {
  // The dialog may stay open for minutes; no lock is held while it does.
  auto picked = pick_folders_to_mount(app_data_dir);
  if (!picked) return fail(std::move(picked.error()));
  if (picked->empty()) return list_session_folder_mounts(table, session_id);

  std::lock_guard lock(session_mount_mutex(session_id));
  // Copied after the dialog has closed, so mounts changed while it was open are part of the list
  // that gets extended.
  LiveSessionRuntime copy = ensure_session_folder(table, session_id);
  std::vector<std::string> roots;
  roots.reserve(copy.folder_mounts.size() + picked->size());
  // Existing roots go first, then the picks: with /a mounted and /b, /a picked, the list is /a,
  // /b, /a.
  for (const SessionFolderMount& m : copy.folder_mounts) roots.push_back(m.root_path);
  for (const PickedFolder& f : *picked) roots.push_back(f.path);
  std::vector<SessionFolderMount> mounts = add_session_folder_mounts(copy.folder_mounts, roots);
  return commit_mounts(table, session_id, std::move(copy), std::move(mounts));
}

}  // namespace halvet
