#pragma once
// The front end's view of a session's folder mounts and the operations that list, keep
// (remove and reorder) and add mounts through the folder picker.
//
// A change runs copy, change, handle rebuild, save and write-back under a mutex of its
// session, so two mount changes of one session never undo each other. The live table's
// own lock is held only for the copy-out and the write-back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/folder_mounts.h"
#include "runtime/session/live_session.h"

namespace halvet {

struct SessionFolderMountView {
  std::string mount_id;
  std::string handle;  // "@folder:" + trimmed mount_id
  std::string label;
  std::string root_path;  // as stored, not expanded
  bool writable = true;
  std::uint64_t selected_at = 0;
  bool available = false;
  std::optional<std::string> missing_reason;  // none when available

  // Keys in the order of the fields above; missing_reason null when none.
  OrderedJson to_json() const;
  bool operator==(const SessionFolderMountView&) const = default;
};

// Availability is computed now: the trimmed root, "~" expanded, must be absolute ("Folder
// path is not an absolute local directory." otherwise) and an existing folder, links
// followed ("Folder is not available: <expanded path>" otherwise).
SessionFolderMountView folder_mount_view(const SessionFolderMount& mount);

// Compact JSON array of views.
std::string serialize_folder_mount_views(std::span<const SessionFolderMountView> views);

// The views of the session's mounts, in list order (the session is opened when needed).
std::vector<SessionFolderMountView> list_session_folder_mounts(SessionTable& table, const std::string& session_id);

// Keeps exactly the listed mounts in the listed order: ids trimmed, blank and repeated
// ids skipped, ids matched exactly; unknown ids ignored. Rebuilds the handles, saves the
// runtime state (its error returned unchanged, the live record then untouched), writes
// the record back and returns the new views.
Result<std::vector<SessionFolderMountView>> set_session_folder_mounts_state(
    SessionTable& table, const std::string& session_id, std::span<const std::string> keep_mount_ids);

// Opens the folder picker; cancel answers the current views without saving. Picked
// folders are added after the existing mounts (a folder already mounted adds nothing),
// then saved and written back as set_session_folder_mounts_state does. Picker and path
// conversion errors are returned as they are and change nothing.
Result<std::vector<SessionFolderMountView>> pick_and_add_session_folder_mounts(
    SessionTable& table, const std::string& session_id, const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace halvet
