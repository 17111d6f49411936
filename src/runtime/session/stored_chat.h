#pragma once
// The stored chat of a session (chat.session.json), the usage digest of a session and the
// row of the sessions index (sessions.index.json), with their readers and writers.
//
// Readers are strict: keys matched exactly, unknown keys skipped, a key given twice or a
// value of the wrong type fails the whole record, nothing half-read is returned. The
// text readers refuse a byte order mark and anything but white space after the value,
// and end their errors with " at line L column C".
#include <compare>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kStoredChatFileName = "chat.session.json";
// Deepest nesting a stored chat may hold, its own object counted.
inline constexpr int kStoredChatMaxDepth = 127;
// The title a blank title becomes.
inline constexpr std::string_view kDefaultChatTitle = "New Task";

// ---- Stored chat ------------------------------------------------------------------------

// The session's chat as the front end saves it. Messages, progress items, operation
// snapshots and the context-usage figure are opaque values kept as read.
struct StoredChatSession {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;  // createdAt
  std::uint64_t updated_at = 0;  // updatedAt
  std::optional<std::string> selected_model_id;
  std::vector<Json> messages;
  std::map<std::string, std::vector<Json>> progress_by_message_id;
  std::map<std::string, std::vector<Json>> operation_snapshots_by_message_id;
  std::optional<Json> context_usage;  // never holds a JSON null
  bool starred = false;

  // Object form, or an array of the ten fields in this order (the first four required).
  // `id`, `title`, `createdAt`, `updatedAt` are required; `selectedModelId` and
  // `contextUsage` read null as none; the other optional keys refuse null.
  static Result<StoredChatSession> from_json(const Json& value);
  // Keys in the written order; `selectedModelId` and `contextUsage` left out when none.
  OrderedJson to_json() const;
  bool operator==(const StoredChatSession&) const = default;
};

// The argument of save_chat_session: {"session": StoredChatSession} (or a one-element
// array holding the session); other members are ignored.
struct SaveChatSessionRequest {
  StoredChatSession session;
  static Result<SaveChatSessionRequest> from_json(const Json& value);
};

// Reads the whole text of a chat.session.json (not normalised).
Result<StoredChatSession> parse_stored_chat_session(std::string_view text);
Result<StoredChatSession> stored_chat_session_from_value(const Json& value);
Result<SaveChatSessionRequest> save_chat_session_request_from_value(const Json& value);

// A blank title becomes "New Task"; createdAt 0 becomes updatedAt (or 1 when that is 0
// too); then updatedAt 0 becomes createdAt.
StoredChatSession normalize_stored_chat_session(StoredChatSession session);

// True for a title that, trimmed, is empty or exactly "New session", "New Task" or
// "New Chat".
bool is_placeholder_chat_title(std::string_view title);

// The file's text: two-space indent, fixed key order, UTF-8, no trailing newline.
std::string serialize_stored_chat_session(const StoredChatSession& session);

// Fails when the chat's document would nest deeper than kStoredChatMaxDepth, which its
// reader refuses: such a chat is not saved rather than saved unreadable.
Status check_stored_chat_depth(const StoredChatSession& session);
// The same record on one line (the reply of get_chat_session).
std::string stored_chat_session_compact_json(const StoredChatSession& session);

// Reads and normalises the file. Errors: the read error's text, or
// "Failed to parse <path>: <error>".
Result<StoredChatSession> read_stored_chat_session(const std::filesystem::path& file);

// Writes serialize_stored_chat_session's text to `file` atomically (the old file stays
// whole on failure). The session is written as given; callers normalise first.
Status write_stored_chat_session(const std::filesystem::path& file, const StoredChatSession& session);

// ---- Session usage digest ---------------------------------------------------------------

inline constexpr std::uint32_t kSessionUsageSchemaVersion = 4;

struct ProviderTokenUsageSummary {
  bool observed = false;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read_input = 0;
  std::uint64_t cache_creation_input = 0;

  static Result<ProviderTokenUsageSummary> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const ProviderTokenUsageSummary&) const = default;
};

// Length and last-write time (ms since the epoch) of a session's usage event log.
struct UsageEventsFingerprint {
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;

  static Result<UsageEventsFingerprint> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const UsageEventsFingerprint&) const = default;
};

// session_usage_summary.json, and the `usage` of an index row. No key is required;
// snake_case keys; `source_events` null reads as none and is left out when none.
struct SessionUsageSummary {
  std::uint32_t schema_version = kSessionUsageSchemaVersion;
  ProviderTokenUsageSummary provider_tokens;
  std::uint64_t updated_at_ms = 0;
  std::optional<UsageEventsFingerprint> source_events;

  static Result<SessionUsageSummary> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const SessionUsageSummary&) const = default;
};

// ---- Sessions index row -----------------------------------------------------------------

inline constexpr std::string_view kSessionsIndexFileName = "sessions.index.json";

struct SessionIndexEntry {
  std::string id;
  std::string title;
  std::uint64_t created_at = 0;     // createdAt
  std::uint64_t updated_at = 0;     // updatedAt
  std::uint64_t message_count = 0;  // messageCount
  bool starred = false;
  std::optional<SessionUsageSummary> usage;

  // Object form, or an array of the seven fields in this order (the first six required).
  // Every key but `usage` is required; `usage` null reads as none.
  static Result<SessionIndexEntry> from_json(const Json& value);
  // Keys in this order; `usage` left out when none.
  OrderedJson to_json() const;
  bool operator==(const SessionIndexEntry&) const = default;
};

// The whole text of sessions.index.json: one array of rows, in file order.
Result<std::vector<SessionIndexEntry>> parse_sessions_index(std::string_view text);
// One row (a value already parsed).
Result<SessionIndexEntry> parse_session_index_entry(const Json& value);

// The file's text: two-space indent, rows in the given order, "[]" when empty, no
// trailing newline.
std::string serialize_sessions_index(const std::vector<SessionIndexEntry>& entries);
// The compact forms the commands answer with.
std::string session_index_entry_compact_json(const SessionIndexEntry& entry);
std::string session_index_compact_json(const std::vector<SessionIndexEntry>& entries);

// The row of a stored session: id, title, times and starred copied, messageCount the
// number of messages, no usage.
SessionIndexEntry session_index_entry_of(const StoredChatSession& session);

// Index order, stable: greater updatedAt first, then greater createdAt, then id in
// ascending byte order (a prefix first).
bool session_index_entry_before(const SessionIndexEntry& a, const SessionIndexEntry& b);
void sort_session_index_entries(std::vector<SessionIndexEntry>& entries);

}  // namespace halvet
