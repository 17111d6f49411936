#include "runtime/session/session_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/home.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/session/chat_transcript.h"
#include "runtime/session/stored_chat.h"

namespace halvet {
namespace fs = std::filesystem;

namespace {

bool is_replaced_in_folder_name(char c) {
  switch (c) {
    case '"': case '*': case ':': case '<': case '>': case '?': case '|': case '/': case '\\': case '\0':
      return true;
    default:
      return false;
  }
}

// What ranking and the ownership test need of a folder, from one read of its chat file.
struct FolderProbe {
  SessionFolderRank rank;
  std::optional<std::string> stored_id;  // trimmed id of a readable chat.session.json
};

std::string folder_name_text(const fs::path& folder) {
  std::string name = folder.filename().string();
  return is_valid_utf8(name) ? name : std::string();
}

FolderProbe probe_folder(const fs::path& folder) {
  FolderProbe p;
  const fs::path file = folder / kStoredChatFileName;
  if (Result<StoredChatSession> stored = read_stored_chat_session(file)) {
    p.rank.updated_at = stored->updated_at;
    p.stored_id = std::string(trim(stored->id));
  }
  p.rank.file_modified_ms = path_modified_ms(file);
  p.rank.folder_modified_ms = path_modified_ms(folder);
  p.rank.name = folder_name_text(folder);
  return p;
}

bool owned_by_other(const FolderProbe& probe, std::string_view trimmed_id) {
  return probe.stored_id && *probe.stored_id != trimmed_id;
}

}  // namespace

fs::path app_data_root_path() {
  Result<fs::path> root = app_data_root_location();
  return root ? *root : fs::path("/") / "Documents" / "Halvet";
}

fs::path fallback_session_folder() { return app_data_root_path() / "sessions" / kFallbackSessionFolderName; }

std::string sanitize_session_id(std::string_view id) {
  std::string out(trim(id));
  for (char& c : out) {
    if (is_replaced_in_folder_name(c)) c = '_';
  }
  return out;
}

bool session_folder_matches(std::string_view folder_name, std::string_view id) {
  const std::string_view t = trim(id);
  if (t.empty()) return false;
  const std::string s = sanitize_session_id(id);
  auto tail_is = [folder_name](std::string_view want) {
    return folder_name.size() > want.size() && ends_with(folder_name, want) &&
           folder_name[folder_name.size() - want.size() - 1] == '_';
  };
  return folder_name == t || folder_name == s || tail_is(t) || tail_is(s);
}

std::uint64_t path_modified_ms(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000u +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000u;
}

SessionFolderRank session_folder_rank(const fs::path& folder) { return probe_folder(folder).rank; }

// ---- Listing ----------------------------------------------------------------------------

Result<SessionFolderListing> SessionFolderListing::read(const fs::path& root) {
  SessionFolderListing listing;
  listing.root_ = root;
  std::error_code ec;
  fs::file_status status = fs::status(root, ec);
  if (ec || !fs::exists(status)) return listing;

  fs::directory_iterator it(root, ec);
  if (ec) return fail(os_error_text(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(os_error_text(ec));
    std::error_code type_ec;
    if (!it->is_directory(type_ec) || type_ec) continue;
    if (!is_valid_utf8(it->path().filename().string())) continue;
    listing.folders_.push_back(it->path());
  }
  if (ec) return fail(os_error_text(ec));
  std::sort(listing.folders_.begin(), listing.folders_.end());

  for (std::size_t i = 0; i < listing.folders_.size(); ++i) {
    const std::string name = listing.folders_[i].filename().string();
    listing.by_tail_[name].push_back(i);
    for (std::size_t pos = name.find('_'); pos != std::string::npos; pos = name.find('_', pos + 1)) {
      listing.by_tail_[name.substr(pos + 1)].push_back(i);
    }
  }
  return listing;
}

namespace {

// Indexes of the folders whose name matches the trimmed id or its sanitized form, sorted.
std::vector<std::size_t> name_matches(const std::unordered_map<std::string, std::vector<std::size_t>>& by_tail,
                                      std::string_view trimmed_id, const std::string& sanitized) {
  std::vector<std::size_t> hits;
  for (const std::string& key : {std::string(trimmed_id), sanitized}) {
    if (auto it = by_tail.find(key); it != by_tail.end()) hits.insert(hits.end(), it->second.begin(), it->second.end());
  }
  std::sort(hits.begin(), hits.end());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());
  return hits;
}

}  // namespace

std::vector<fs::path> SessionFolderListing::matching(std::string_view id) const {
  const std::string_view t = trim(id);
  std::vector<fs::path> out;
  if (t.empty()) return out;
  for (std::size_t i : name_matches(by_tail_, t, sanitize_session_id(id))) {
    if (!owned_by_other(probe_folder(folders_[i]), t)) out.push_back(folders_[i]);
  }
  return out;
}

std::optional<fs::path> SessionFolderListing::best(std::string_view id) const {
  const std::string_view t = trim(id);
  if (t.empty()) return std::nullopt;
  std::optional<fs::path> best;
  SessionFolderRank best_rank;
  for (std::size_t i : name_matches(by_tail_, t, sanitize_session_id(id))) {
    FolderProbe probe = probe_folder(folders_[i]);
    if (owned_by_other(probe, t)) continue;
    if (!best || best_rank < probe.rank) {
      best = folders_[i];
      best_rank = std::move(probe.rank);
    }
  }
  return best;
}

Result<std::vector<fs::path>> find_session_folders(const fs::path& root, std::string_view id) {
  Result<SessionFolderListing> listing = SessionFolderListing::read(root);
  if (!listing) return fail(std::move(listing.error()));
  return listing->matching(id);
}

std::optional<fs::path> best_ranked_session_folder(const std::vector<fs::path>& folders) {
  std::optional<fs::path> best;
  SessionFolderRank best_rank;
  for (const fs::path& folder : folders) {
    SessionFolderRank rank = session_folder_rank(folder);
    if (!best || best_rank < rank) {
      best = folder;
      best_rank = std::move(rank);
    }
  }
  return best;
}

Result<std::optional<fs::path>> find_session_dir(std::string_view id) {
  Result<fs::path> root = sessions_dir();
  if (!root) return fail(std::move(root.error()));
  Result<SessionFolderListing> listing = SessionFolderListing::read(*root);
  if (!listing) return fail(std::move(listing.error()));
  return listing->best(id);
}

// ---- Creation ---------------------------------------------------------------------------

Result<SessionFolderRef> find_or_create_session_folder(const fs::path& root, std::string_view id,
                                                       std::optional<std::string_view> title) {
  Result<SessionFolderListing> listing = SessionFolderListing::read(root);
  if (!listing) return fail(std::move(listing.error()));
  if (std::optional<fs::path> best = listing->best(id)) {
    std::string name = best->filename().string();
    if (!is_valid_utf8(name)) name = std::string(id);
    return SessionFolderRef{std::move(*best), std::move(name)};
  }

  if (Status made = create_dir_all(root); !made) return fail(std::move(made.error()));
  const std::string name = sanitize_session_id(id);
  if (name.empty() || name == "." || name == "..") return fail(std::string(kEmptySessionIdError));
  const fs::path folder = root / name;

  auto existing = [&]() -> Result<SessionFolderRef> {
    std::error_code ec;
    if (fs::is_directory(folder, ec) && owned_by_other(probe_folder(folder), trim(id))) {
      return fail("Session folder " + folder.string() + " belongs to another session");
    }
    return SessionFolderRef{folder, name};
  };
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return existing();
  // Not recursive: the root exists, and a folder made meanwhile by another thread is
  // taken as it is instead of getting a second header.
  Result<bool> made = create_dir_new(folder);
  if (!made) return fail(std::move(made.error()));
  if (!*made) return existing();

  const std::string time = chat_markdown_time_now();
  const std::string header =
      chat_markdown_header(title ? *title : std::string_view("Chat Session"), id, std::nullopt, time, time);
  if (Status written = write_file_atomic(folder / kChatMarkdownFileName, header); !written) {
    return fail(std::move(written.error()));
  }
  write_log_line(kLogInfo, "[session] Created session folder (session=" + short_sha256_hex(id) + ")");
  return SessionFolderRef{folder, name};
}

LiveSessionRuntime ensure_session_folder(SessionTable& table, const std::string& id) {
  std::lock_guard lock(table.mutex);
  auto it = table.sessions.find(id);
  if (it == table.sessions.end()) {
    Result<SessionFolderRef> ref = [&]() -> Result<SessionFolderRef> {
      Result<fs::path> root = sessions_dir();
      if (!root) return fail(std::move(root.error()));
      return find_or_create_session_folder(*root, id, std::nullopt);
    }();
    if (!ref) {
      write_log_line(kLogInfo, "[session] Failed to create session folder: " + ref.error());
      ref = SessionFolderRef{fallback_session_folder(), std::string(kFallbackSessionFolderName)};
    }
    it = table.sessions.emplace(id, build_live_session_runtime(id, ref->name, ref->folder, std::nullopt)).first;
  }
  register_session_workspace_handles(it->second);
  return copy_live_session_runtime(it->second);
}

}  // namespace halvet
