#pragma once
// Folders mounted into a session: the record, its JSON form, the slug ids and labels, the
// cleaning of a mount list and the merge of newly picked folders.
#include <cstdint>
#include <filesystem>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

struct SessionFolderMount {
  std::string mount_id;
  std::string label;
  std::string root_path;
  bool writable = true;
  std::uint64_t selected_at = 0;

  // mount_id, label and root_path are required; writable defaults to true, selected_at to 0.
  static Result<SessionFolderMount> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const SessionFolderMount&) const = default;
};

// ASCII letters lower-cased, digits kept, any run of other characters one underscore,
// no underscore at either end ("My Project (v2)!" gives "my_project_v2").
std::string slugify_mount_id(std::string_view text);
// The label's slug ("folder" when empty), else with "_2", "_3", ... until free; the id
// returned is added to `taken`.
std::string unique_mount_id(std::set<std::string>& taken, std::string_view label);
// The path's last normal component, trimmed; the whole path text when there is none.
std::string folder_label_from_path(const std::filesystem::path& path);

// Drops blank, relative (after "~" expansion) and repeated roots; fills labels; makes ids
// unique slugs; stamps selected_at 0 with the current time.
std::vector<SessionFolderMount> normalize_session_folder_mounts(std::vector<SessionFolderMount> mounts);

// Existing mounts first (kept unchanged), then newly picked folders as new writable
// mounts; `paths` holds the existing roots followed by the picked ones.
std::vector<SessionFolderMount> add_session_folder_mounts(std::span<const SessionFolderMount> existing,
                                                          std::span<const std::string> paths);

}  // namespace halvet
