#pragma once
// Which folder under the sessions root belongs to a session id, the creation of a new
// session's folder, and opening a session in the live table on first use.
//
// A folder matches an id when, with t the trimmed id and s its sanitized name, the folder
// is named t or s or ends in "_" followed by t or s. A matching folder whose readable
// chat.session.json carries another id (compared trimmed) belongs to that other session
// and is left out everywhere: it is not opened, ranked, written into or deleted for this
// id. Among the matching folders the one with the greatest rank is the session's folder.
//
// Listing the root is the costly step, so callers that look up many ids (the index
// rebuild and reconcile) list it once with SessionFolderListing and ask it per id;
// find_session_folders and find_session_dir go through the same listing code, so both
// paths pick the same folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

// Name of the folder a session falls back to when no folder can be found or created.
inline constexpr std::string_view kFallbackSessionFolderName = "default";
inline constexpr std::string_view kEmptySessionIdError = "session_id must not be empty";

// <home>/Documents/Halvet, with "/" standing in for an unknown home. Creates nothing.
std::filesystem::path app_data_root_path();
// <app_data_root_path>/sessions/default. Creates nothing.
std::filesystem::path fallback_session_folder();

// The trimmed id with each of " * : < > ? | / \ and NUL replaced by "_". May be empty,
// "." or ".." (refused by find_or_create_session_folder).
std::string sanitize_session_id(std::string_view id);

// The name rule only (no look into the folder); false for a blank id.
bool session_folder_matches(std::string_view folder_name, std::string_view id);

// Ranking key of a matching folder; the greatest wins. Fields compare in order.
struct SessionFolderRank {
  std::uint64_t updated_at = 0;          // of its chat.session.json, 0 when unreadable
  std::uint64_t file_modified_ms = 0;    // last write of chat.session.json, 0 when unknown
  std::uint64_t folder_modified_ms = 0;  // last write of the folder, 0 when unknown
  std::string name;                      // folder name, "" when not UTF-8

  auto operator<=>(const SessionFolderRank&) const = default;
  bool operator==(const SessionFolderRank&) const = default;
};

// Never fails: what cannot be read counts as 0.
SessionFolderRank session_folder_rank(const std::filesystem::path& folder);

// One listing of a sessions root: its sub-folders (links followed) with UTF-8 names, in
// ascending path order, indexed by every name tail after an "_" so a lookup costs the
// matching folders, not the whole root.
class SessionFolderListing {
 public:
  // An empty listing when the root does not exist (nothing is created). A failure to
  // open the listing or to read one of its items is the system's error text.
  static Result<SessionFolderListing> read(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  // Every sub-folder, sorted.
  const std::vector<std::filesystem::path>& folders() const { return folders_; }

  // The folders matching `id`, sorted, without those whose chat.session.json names
  // another session.
  std::vector<std::filesystem::path> matching(std::string_view id) const;
  // The matching folder of greatest rank, or none.
  std::optional<std::filesystem::path> best(std::string_view id) const;

 private:
  std::filesystem::path root_;
  std::vector<std::filesystem::path> folders_;
  // Whole names and the tails after each "_" -> indexes into folders_.
  std::unordered_map<std::string, std::vector<std::size_t>> by_tail_;
};

// SessionFolderListing::read(root) then matching(id).
Result<std::vector<std::filesystem::path>> find_session_folders(const std::filesystem::path& root,
                                                                std::string_view id);
// The folder of greatest rank among `folders` (none when empty).
std::optional<std::filesystem::path> best_ranked_session_folder(const std::vector<std::filesystem::path>& folders);

// The session's best folder under sessions_dir(), none, or the sessions root's error.
Result<std::optional<std::filesystem::path>> find_session_dir(std::string_view id);

struct SessionFolderRef {
  std::filesystem::path folder;
  std::string name;

  bool operator==(const SessionFolderRef&) const = default;
};

// The best matching folder (nothing written); else creates <root>/<sanitized id> with a
// chat.md header (title or "Chat Session", the id as given, the current local time) and
// logs "[session] Created session folder (session=<short hash of id>)". A blank, "." or
// ".." name fails with "session_id must not be empty". An existing item of that name is
// returned as it is, unless it is a folder holding another session's chat, which fails
// "Session folder <path> belongs to another session".
Result<SessionFolderRef> find_or_create_session_folder(const std::filesystem::path& root, std::string_view id,
                                                       std::optional<std::string_view> title);

// A copy of the session's live record, opening it (finding or creating its folder and
// restoring its runtime state) on first use; a failure is logged as "[session] Failed to
// create session folder: <error>" and the session opens on the fallback folder. Every
// call refreshes the workspace handles. Holds the table's lock throughout, so two first
// uses of one id make one folder and one record.
LiveSessionRuntime ensure_session_folder(SessionTable& table, const std::string& id);

// The last-write time of a path in whole milliseconds since the epoch (links followed);
// 0 when unknown or before the epoch.
std::uint64_t path_modified_ms(const std::filesystem::path& path);

}  // namespace halvet
