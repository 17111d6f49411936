#include "runtime/session/chat_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <system_error>

#include "infra/file_hash.h"
#include "infra/files.h"
#include "infra/hook_slot.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "runtime/session/chat_transcript.h"
#include "runtime/session/session_folders.h"
#include "runtime/session/sessions_index.h"

namespace halvet {

namespace fs = std::filesystem;

// ---- Requests ---------------------------------------------------------------------------

Result<ChatHistoryMessage> ChatHistoryMessage::from_json(const Json& value) {
  ChatHistoryMessage m;
  JsonObjectReader in(value, "struct ChatHistoryMessage", kPositional);
  in.required("role", m.role).required("content", m.content);
  return in.finish(std::move(m));
}

Result<SyncChatHistoryRequest> SyncChatHistoryRequest::from_json(const Json& value) {
  SyncChatHistoryRequest r;
  JsonObjectReader in(value, "struct SyncChatHistoryRequest", kPositional);
  in.required("session_id", r.session_id).optional("session_title", r.session_title).required("messages", r.messages);
  return in.finish(std::move(r));
}

Result<GenerateSessionTitleAttachmentRequest> GenerateSessionTitleAttachmentRequest::from_json(const Json& value) {
  GenerateSessionTitleAttachmentRequest a;
  JsonObjectReader in(value, "struct GenerateSessionTitleAttachmentRequest", kPositional);
  in.required("name", a.name).optional("mime_type", a.mime_type);
  return in.finish(std::move(a));
}

Result<GenerateSessionTitleRequest> GenerateSessionTitleRequest::from_json(const Json& value) {
  GenerateSessionTitleRequest r;
  JsonObjectReader in(value, "struct GenerateSessionTitleRequest", kPositional);
  in.required("session_id", r.session_id).required("content", r.content).optional("ui_language", r.ui_language);
  in.optional_not_null("attachments", r.attachments);
  return in.finish(std::move(r));
}

std::string serialize_session_title(std::string_view title) {
  return to_json_text(Json{{"title", std::string(title)}});
}

// ---- Save and open ----------------------------------------------------------------------

Result<SessionIndexEntry> save_chat_session_files(SessionTable& table, StoredChatSession session) {
  Result<fs::path> root = sessions_dir();
  if (!root) return fail(std::move(root.error()));
  session = normalize_stored_chat_session(std::move(session));
  if (Status deep = check_stored_chat_depth(session); !deep) return fail(std::move(deep.error()));

  // A placeholder title never replaces a real one already stored; any failure here only
  // keeps the placeholder.
  if (is_placeholder_chat_title(session.title)) {
    if (Result<SessionFolderListing> listing = SessionFolderListing::read(*root)) {
      if (std::optional<fs::path> best = listing->best(session.id)) {
        Result<StoredChatSession> stored = read_stored_chat_session(*best / kStoredChatFileName);
        if (stored && !is_placeholder_chat_title(stored->title)) session.title = stored->title;
      }
    }
  }

  Result<SessionFolderRef> ref = find_or_create_session_folder(*root, session.id, session.title);
  if (!ref) return fail(std::move(ref.error()));
  std::string folder_name = ref->folder.filename().string();
  if (!is_valid_utf8(folder_name)) folder_name = ref->name;

  {
    std::lock_guard lock(table.mutex);
    if (auto it = table.sessions.find(session.id); it != table.sessions.end()) {
      it->second.folder = ref->folder;
      it->second.folder_name = folder_name;
      it->second.title = session.title;
    } else {
      table.sessions.emplace(session.id,
                             build_live_session_runtime(session.id, folder_name, ref->folder, session.title));
    }
  }

  if (Status made = create_dir_all(ref->folder); !made) return fail(std::move(made.error()));
  if (Status written = write_stored_chat_session(ref->folder / kStoredChatFileName, session); !written) {
    return fail(std::move(written.error()));
  }

  SessionIndexEntry entry = session_index_entry_of(session);
  session_usage_for_index(ref->folder, entry);
  if (auto rows = upsert_session_index_entry(entry); !rows) return fail(std::move(rows.error()));
  return entry;
}

Result<std::optional<StoredChatSession>> get_chat_session(std::string_view session_id) {
  Result<std::optional<fs::path>> best = find_session_dir(session_id);
  if (!best) return fail(std::move(best.error()));
  if (*best) {
    const fs::path file = **best / kStoredChatFileName;
    const std::string shown = path_to_string_lossy(file);
    if (!path_exists(file)) {
      write_log_line(kLogInfo, "[session] Canonical session file missing " + shown + "; falling back to full scan");
    } else {
      Result<StoredChatSession> stored = read_stored_chat_session(file);
      if (stored) return std::optional<StoredChatSession>(std::move(*stored));
      write_log_line(kLogInfo,
                     "[session] Failed to parse canonical stored session " + shown + "; falling back: " + stored.error());
    }
  }

  Result<fs::path> root = sessions_dir();
  if (!root) return fail(std::move(root.error()));
  Result<std::vector<fs::path>> folders = find_session_folders(*root, session_id);
  if (!folders) return fail(std::move(folders.error()));
  std::optional<StoredChatSession> kept;
  for (const fs::path& folder : *folders) {
    const fs::path file = folder / kStoredChatFileName;
    if (!path_exists(file)) continue;
    Result<StoredChatSession> stored = read_stored_chat_session(file);
    if (!stored) {
      write_log_line(kLogInfo,
                     "[session] Failed to parse stored session " + path_to_string_lossy(file) + ": " + stored.error());
      continue;
    }
    if (!kept || stored->updated_at > kept->updated_at) kept = std::move(*stored);
  }
  return kept;
}

// ---- chat.md sync -----------------------------------------------------------------------

std::optional<std::string> loaded_skill_names_text(const LiveSessionRuntime& runtime) {
  std::set<std::string> names;
  for (const std::string& name : runtime.loaded_skills) {
    std::string_view trimmed = trim(name);
    if (!trimmed.empty()) names.emplace(trimmed);
  }
  if (names.empty()) return std::nullopt;
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += name;
  }
  return joined;
}

namespace {

HookSlot<SessionMemoryIndexScheduler>& scheduler_slot() {
  static HookSlot<SessionMemoryIndexScheduler> slot;
  return slot;
}

}  // namespace

void set_session_memory_index_scheduler(SessionMemoryIndexScheduler scheduler) {
  scheduler_slot().set(std::move(scheduler));
}

void schedule_session_memory_index(const SessionMemoryIndexRequest& request) {
  const SessionMemoryIndexScheduler scheduler = scheduler_slot().get();
  if (scheduler) scheduler(request);
}

Result<std::string> write_chat_markdown(SessionTable& table, const SyncChatHistoryRequest& request) {
  LiveSessionRuntime record = ensure_session_folder(table, request.session_id);
  if (request.session_title && !record.title) {
    record.title = *request.session_title;
    sync_session_context(table, request.session_id, record);
  }
  if (Status made = create_dir_all(record.folder); !made) return fail(std::move(made.error()));

  const std::string time = chat_markdown_time_now();
  const std::optional<std::string> skills = loaded_skill_names_text(record);
  std::string text = chat_markdown_header(record.title ? std::string_view(*record.title) : "Chat Session",
                                          request.session_id,
                                          skills ? std::optional<std::string_view>(*skills) : std::nullopt, time, time);
  for (const ChatHistoryMessage& message : request.messages) text += chat_markdown_section(message.role, message.content);

  const fs::path file = record.folder / kChatMarkdownFileName;
  if (Status written = write_file_atomic(file, text); !written) return fail(std::move(written.error()));
  write_log_line(kLogInfo, "[session] Synced chat history (session=" + short_sha256_hex(request.session_id) +
                               ", messages=" + std::to_string(request.messages.size()) + ")");
  return path_to_string_lossy(file);
}

Result<std::string> sync_chat_history_file(SessionTable& table, const SyncChatHistoryRequest& request) {
  Result<std::string> path = write_chat_markdown(table, request);
  if (!path) return path;
  LiveSessionRuntime record = ensure_session_folder(table, request.session_id);
  schedule_session_memory_index(SessionMemoryIndexRequest{
      .session_id = request.session_id,
      .folder = record.folder,
      .title = record.title,
      .loaded_skills = loaded_skill_names_text(record),
  });
  return path;
}

// ---- Deletion ---------------------------------------------------------------------------

namespace {

// Removes the item `name` of the open folder `dir_fd` without following links: a folder
// goes with everything in it, any other item (a link included) is unlinked. 0 or errno.
int remove_at(int dir_fd, const char* name) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dir_fd, name, 0) != 0 && errno != ENOENT) return errno;
    return 0;
  }
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  std::vector<std::string> children;
  int error = 0;
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (item == nullptr) {
      error = errno;
      break;
    }
    const std::string_view child = item->d_name;
    if (child != "." && child != "..") children.emplace_back(child);
  }
  for (const std::string& child : children) {
    if (error != 0) break;
    error = remove_at(::dirfd(dir), child.c_str());
  }
  ::closedir(dir);
  if (error != 0) return error;
  if (::unlinkat(dir_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

Status remove_session_tree(const fs::path& path) {
  const fs::path parent = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent_fd < 0) return fail(os_error_text(errno));
  const int error = remove_at(parent_fd, path.filename().c_str());
  ::close(parent_fd);
  if (error != 0) return fail(os_error_text(error));
  return ok();
}

// The folders, then the live record, then `between`, then the index rows.
Result<std::vector<std::string>> delete_session_with(SessionTable& table, std::string_view session_id,
                                                     const std::function<void()>& between) {
  Result<fs::path> root = sessions_dir();
  if (!root) return fail(std::move(root.error()));
  Result<std::vector<std::string>> removed = delete_session_folders(*root, session_id);
  if (!removed) return removed;
  {
    std::lock_guard lock(table.mutex);
    table.sessions.erase(std::string(session_id));
  }
  if (between) between();
  if (auto rows = remove_session_from_index(session_id); !rows) return fail(std::move(rows.error()));
  return removed;
}

}  // namespace

Result<std::vector<std::string>> delete_session_folders(const fs::path& root, std::string_view session_id) {
  Result<std::vector<fs::path>> folders = find_session_folders(root, session_id);
  if (!folders) return fail(std::move(folders.error()));
  std::vector<std::string> removed;
  for (const fs::path& folder : *folders) {
    if (Status gone = remove_session_tree(folder); !gone) {
      return fail("Failed to delete session folder " + path_to_string_lossy(folder) + ": " + gone.error());
    }
    removed.push_back(path_to_string_lossy(folder));
  }
  return removed;
}

Result<std::vector<std::string>> delete_session(SessionTable& table, std::string_view session_id,
                                                const std::function<void()>& after_record) {
  return delete_session_with(table, session_id, after_record);
}

std::string serialize_removal_result(const std::vector<std::string>& removed_paths) {
  OrderedJson out = OrderedJson::object();
  out["removed_count"] = removed_paths.size();
  out["removed_paths"] = removed_paths;
  return to_json_text(out);
}

}  // namespace halvet
