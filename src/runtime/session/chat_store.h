#pragma once
// Saving and opening a session's stored chat, rewriting its chat.md mirror, and deleting
// a session with everything the store keeps for it.
//
// A save writes chat.session.json into the session's best folder (creating one for a new
// session), tells the live record its folder and title, and updates the session's index
// row under the index lock. Opening looks in the best folder first and falls back to a
// scan of every folder of the id. A folder whose stored chat names another session is
// never opened, written into or deleted for this id.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "runtime/session/stored_chat.h"

namespace halvet {

// ---- Requests of the chat history and title commands ------------------------------------

struct ChatHistoryMessage {
  std::string role;
  std::string content;

  static Result<ChatHistoryMessage> from_json(const Json& value);
  bool operator==(const ChatHistoryMessage&) const = default;
};

// The argument `request` of sync_chat_history.
struct SyncChatHistoryRequest {
  std::string session_id;
  std::optional<std::string> session_title;
  std::vector<ChatHistoryMessage> messages;

  static Result<SyncChatHistoryRequest> from_json(const Json& value);
  bool operator==(const SyncChatHistoryRequest&) const = default;
};

struct GenerateSessionTitleAttachmentRequest {
  std::string name;
  std::optional<std::string> mime_type;

  static Result<GenerateSessionTitleAttachmentRequest> from_json(const Json& value);
  bool operator==(const GenerateSessionTitleAttachmentRequest&) const = default;
};

// The argument `request` of generate_chat_session_title.
struct GenerateSessionTitleRequest {
  std::string session_id;
  std::string content;
  std::optional<std::string> ui_language;
  std::vector<GenerateSessionTitleAttachmentRequest> attachments;

  static Result<GenerateSessionTitleRequest> from_json(const Json& value);
  bool operator==(const GenerateSessionTitleRequest&) const = default;
};

// {"title":"<title>"} on one line.
std::string serialize_session_title(std::string_view title);

// ---- Save and open ----------------------------------------------------------------------

// Saves the session (normalised; a placeholder title gives way to a real title already
// stored in the session's best folder) and returns its index row. The reply's usage is
// the one the usage rule gave now, even when the stored row kept an older one.
Result<SessionIndexEntry> save_chat_session_files(SessionTable& table, StoredChatSession session);

// The stored chat of the id: from its best folder, else the newest readable one among
// every folder of the id (logging why the best folder failed); none when there is none.
Result<std::optional<StoredChatSession>> get_chat_session(std::string_view session_id);

// ---- chat.md sync -----------------------------------------------------------------------

// The record's loaded skill names trimmed, blank ones dropped, sorted in byte order,
// de-duplicated and joined with ", "; none when nothing is left.
std::optional<std::string> loaded_skill_names_text(const LiveSessionRuntime& runtime);

// What long-term memory needs to index a session's chat.md after a sync.
struct SessionMemoryIndexRequest {
  std::string session_id;
  std::filesystem::path folder;
  std::optional<std::string> title;
  std::optional<std::string> loaded_skills;
};
// Hands a synced session to long-term memory; must return at once. Until long-term
// memory registers one, none is set and the hand-over does nothing.
using SessionMemoryIndexScheduler = std::function<void(const SessionMemoryIndexRequest&)>;
// Replaces the scheduler; an empty function removes it.
void set_session_memory_index_scheduler(SessionMemoryIndexScheduler scheduler);
void schedule_session_memory_index(const SessionMemoryIndexRequest& request);

// Rewrites the session's chat.md from the request (header, then one section per message)
// and returns its path as text. A request title is taken only when the live record has
// none. Logs "[session] Synced chat history (session=<short hash>, messages=<n>)".
Result<std::string> write_chat_markdown(SessionTable& table, const SyncChatHistoryRequest& request);

// write_chat_markdown, then the hand-over to long-term memory.
Result<std::string> sync_chat_history_file(SessionTable& table, const SyncChatHistoryRequest& request);

// ---- Deletion ---------------------------------------------------------------------------

// Removes every folder of the id in ascending path order, returning their paths as text.
// Symbolic links are removed, never followed. The first failure ends the deletion with
// "Failed to delete session folder <path>: <error>".
Result<std::vector<std::string>> delete_session_folders(const std::filesystem::path& root, std::string_view session_id);

// The folders, then the live record, then `after_record` (what the caller keeps of the
// session), then the index rows of the id.
Result<std::vector<std::string>> delete_session(SessionTable& table, std::string_view session_id,
                                                const std::function<void()>& after_record = {});

// {"removed_count":N,"removed_paths":[...]} on one line.
std::string serialize_removal_result(const std::vector<std::string>& removed_paths);

}  // namespace halvet
