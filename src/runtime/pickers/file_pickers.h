#pragma once
// Native open dialogs for the front end: where they start, what their answers become
// (local paths, picked file and folder records) and the remembered start folder
// (`last_chat_attachment_dir` of the user preferences).
//
// The dialogs go through the shell's dialog backend (zenity, or a fake in tests). Each
// pick waits for the dialog on the calling worker thread; other commands go on meanwhile.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

// One picked file as the front end receives it.
struct PickedFile {
  std::string name;  // last path component, or "file" when there is none or it is not UTF-8
  std::string path;  // the whole path, ill-formed UTF-8 replaced by U+FFFD
  std::uint64_t size = 0;

  // {"name","path","size"} in this order.
  OrderedJson to_json() const;
  bool operator==(const PickedFile&) const = default;
};

// One picked folder as the front end receives it.
struct PickedFolder {
  std::string name;  // folder_label_from_path of the path, ill-formed UTF-8 replaced
  std::string path;  // the whole path, ill-formed UTF-8 replaced by U+FFFD

  // {"name","path"} in this order.
  OrderedJson to_json() const;
  bool operator==(const PickedFolder&) const = default;
};

// Compact JSON of one record, and of a list as an array.
std::string serialize_picked_file(const PickedFile& file);
std::string serialize_picked_folder(const PickedFolder& folder);
std::string serialize_picked_files(std::span<const PickedFile> files);
std::string serialize_picked_folders(std::span<const PickedFolder> folders);

// One dialog answer as a local path. Text that starts with "/" (or has no URL scheme) is a
// path and comes back unchanged. A URL must be a file URL on no host or "localhost"
// ("file:///a/b", "file://localhost/a", "file:/a"); its path is percent-decoded segment
// by segment, "." and ".." segments are resolved, and query and fragment are ignored. A
// decoded segment holding "/" or NUL, or one that is not UTF-8, any other host and any
// other scheme fail with "Selected URL is not a local file path: <entry>".
Result<std::filesystem::path> file_url_to_path(std::string_view entry);

// The PickedFile of a path from its metadata (links followed); the system's error text
// when the metadata cannot be read.
Result<PickedFile> read_path_metadata(const std::filesystem::path& path);

// Each entry through file_url_to_path, labelled with folder_label_from_path; the first
// entry that does not convert ends the list with its error.
Result<std::vector<PickedFolder>> collect_picked_folders(std::span<const std::filesystem::path> entries);

// Where a dialog opens by default: the user's Documents folder (documents_dir, which
// follows XDG_DOCUMENTS_DIR; created when missing), else the shell's per-application data
// folder `app_data_dir` when given (created when missing), else the home folder, else "/".
// Never fails.
std::filesystem::path default_picker_dir(const std::optional<std::filesystem::path>& app_data_dir);

// The remembered `last_chat_attachment_dir` when the preferences load and hold one (not
// checked for existence here), else default_picker_dir.
std::filesystem::path picker_start_dir(const std::optional<std::filesystem::path>& app_data_dir);

// Stores `dir` as `last_chat_attachment_dir` through update_user_preferences. A config.json
// that exists but cannot be read or parsed is left as it is (saving would replace the
// user's other preferences with defaults). Any failure is logged at INFO as
// "[config] Failed to save last chat attachment dir: <error>" and otherwise ignored.
void remember_last_chat_attachment_dir(std::string_view dir);

// Folder picker for mounts: several folders, titled "Select folder(s) to mount", opened
// at picker_start_dir. Cancel gives an empty list; a dialog that ends without an answer
// fails with "Folder picker closed unexpectedly"; the dialog backend's own error ("dialog
// unavailable") and the first conversion error are returned as they are. A first folder
// that is, trimmed, an absolute path of an existing folder is remembered.
Result<std::vector<PickedFolder>> pick_folders_to_mount(const std::optional<std::filesystem::path>& app_data_dir);

// File picker for chat attachments: several files, titled "Select file(s) to attach",
// filter "Supported Files", opened at picker_start_dir. Each entry goes through
// file_url_to_path and read_path_metadata (the first failure ends the pick). The parent
// of the first file's trimmed path is remembered when it is an absolute existing folder.
// Cancel gives an empty list; "File picker closed unexpectedly" as above.
Result<std::vector<PickedFile>> pick_chat_files(const std::optional<std::filesystem::path>& app_data_dir);

// One skill package ("Select a skill package", filter "Skill Packages": skill, zip),
// opened at default_picker_dir. None when cancelled. Nothing is remembered.
Result<std::optional<PickedFile>> pick_skill_package(const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace halvet
