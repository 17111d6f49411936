/*
 * Converts stored chats, usage summaries and index rows between JSON and their structs, and holds
 * the rules for their defaults and order. Reading a chat goes from file text through the
 * depth-limited parser and from_json to normalisation, and saving turns to_json into indented text
 * for the atomic writer. Messages, progress lists, snapshots and context usage stay as raw JSON,
 * so their content passes through uninterpreted. An index row is derived from a chat by
 * session_index_entry_of, and the comparison at the end defines the index order. Pretty and
 * compact texts come from the same to_json, so they differ only in layout.
 */
#include "runtime/session/stored_chat.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "runtime/session/image_assets.h"

namespace halvet {
namespace {

// Containers nested in a value, the value counted: a scalar is 0, [] and [1] are 1.
int container_depth(const Json& value) {
  if (!value.is_structured()) return 0;
  // An empty container skips the loop and yields 0 + 1 = 1. For [[1], 2] the items give 1 and 0,
  // so the result is 2.
  int deepest = 0;
  for (const Json& item : value) deepest = std::max(deepest, container_depth(item));
  return deepest + 1;
}

OrderedJson opaque_list(const std::vector<Json>& items) {
  OrderedJson out = OrderedJson::array();
  for (const Json& item : items) out.push_back(to_ordered_json(item));
  return out;
}

OrderedJson opaque_map(const std::map<std::string, std::vector<Json>>& items) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, list] : items) out.emplace(key, opaque_list(list));
  return out;
}

}  // namespace

// ---- Stored chat ------------------------------------------------------------------------

Result<StoredChatSession> StoredChatSession::from_json(const Json& value) {
  StoredChatSession s;
  JsonObjectReader in(value, "struct StoredChatSession", kPositional);
  // These four have no fallback, so a chat lacking one of them is an error. The remaining members
  // keep their struct defaults when absent.
  in.required("id", s.id).required("title", s.title).required("createdAt", s.created_at)
      .required("updatedAt", s.updated_at).optional("selectedModelId", s.selected_model_id);
  in.optional_not_null("messages", s.messages);
  // A message id given twice in one map keeps its later list.
  in.later_value_wins().optional_not_null("progressByMessageId", s.progress_by_message_id);
  in.later_value_wins().optional_not_null("operationSnapshotsByMessageId", s.operation_snapshots_by_message_id);
  in.optional("contextUsage", s.context_usage);
  in.optional_not_null("starred", s.starred);
  // An explicit null is treated like a missing key, so a session read from either form compares
  // equal and is written the same way.
  if (s.context_usage && s.context_usage->is_null()) s.context_usage.reset();
  return in.finish(std::move(s));
}

// The assignment order is the key order in the file. Unset selectedModelId and contextUsage are
// left out, while empty lists and maps are still written.
OrderedJson StoredChatSession::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["title"] = title;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  if (selected_model_id) out["selectedModelId"] = *selected_model_id;
  out["messages"] = opaque_list(messages);
  out["progressByMessageId"] = opaque_map(progress_by_message_id);
  out["operationSnapshotsByMessageId"] = opaque_map(operation_snapshots_by_message_id);
  // The null test also covers a session built in memory, where from_json has not turned a null
  // into an unset value.
  if (context_usage && !context_usage->is_null()) out["contextUsage"] = to_ordered_json(*context_usage);
  out["starred"] = starred;
  return out;
}

Result<SaveChatSessionRequest> SaveChatSessionRequest::from_json(const Json& value) {
  SaveChatSessionRequest r;
  JsonObjectReader in(value, "struct SaveChatSessionRequest", kPositional);
  in.required("session", r.session);
  return in.finish(std::move(r));
}

Result<StoredChatSession> parse_stored_chat_session(std::string_view text) {
  // The limit is the same constant that check_stored_chat_depth tests against. The two must stay
  // together, or a chat could be saved that cannot be read back.
  return parse_json_as<StoredChatSession>(
      text, JsonParseOptions{.max_depth = kStoredChatMaxDepth, .position_in_errors = true});
}

Result<StoredChatSession> stored_chat_session_from_value(const Json& value) {
  return StoredChatSession::from_json(value);
}

Result<SaveChatSessionRequest> save_chat_session_request_from_value(const Json& value) {
  return SaveChatSessionRequest::from_json(value);
}

// Fills blanks without touching usable values. Times (created 0, updated 50) become 50 and 50,
// (20, 0) becomes 20 and 20, and (0, 0) becomes 1 and 1. A title with visible text keeps its
// surrounding spaces, because trimming is only used for the test.
StoredChatSession normalize_stored_chat_session(StoredChatSession session) {
  if (trim(session.title).empty()) session.title = std::string(kDefaultChatTitle);
  if (session.created_at == 0) session.created_at = session.updated_at != 0 ? session.updated_at : 1;
  // Must follow the created_at step, which guarantees a non-zero value to copy from here.
  if (session.updated_at == 0) session.updated_at = session.created_at;
  return session;
}

// Matching is exact and case-sensitive once outer white space is trimmed: " New Chat " is a
// placeholder, "new chat" is not.
bool is_placeholder_chat_title(std::string_view title) {
  const std::string_view t = trim(title);
  return t.empty() || t == "New session" || t == "New Task" || t == "New Chat";
}

std::string serialize_stored_chat_session(const StoredChatSession& session) {
  return to_json_pretty(session.to_json());
}

// Computes the nesting the saved document would have, without serialising it.
// write_stored_chat_session does not call this, so a save that needs the check has to make it
// first.
Status check_stored_chat_depth(const StoredChatSession& session) {
  // The document object holds the lists and maps (2 levels); a map holds lists (3).
  int depth = 2;
  // The 2 stands for the document object and the messages array. A message {"a":[1]} has depth 2
  // itself, so the document reaches 4.
  for (const Json& message : session.messages) depth = std::max(depth, 2 + container_depth(message));
  for (const auto* map : {&session.progress_by_message_id, &session.operation_snapshots_by_message_id}) {
    for (const auto& [key, items] : *map) {
      // One level more than a message, since the document, the map and the list all enclose the
      // item. The same {"a":[1]} gives 5 here.
      for (const Json& item : items) depth = std::max(depth, 3 + container_depth(item));
    }
  }
  // Context usage sits directly in the document object, so only one level is added. A scalar or
  // null gives 1 and cannot raise the starting 2.
  if (session.context_usage) depth = std::max(depth, 1 + container_depth(*session.context_usage));
  if (depth > kStoredChatMaxDepth) {
    return fail("chat is nested " + std::to_string(depth) + " levels deep, deeper than the " +
                std::to_string(kStoredChatMaxDepth) + " a stored chat may hold; it was not saved");
  }
  return ok();
}

std::string stored_chat_session_compact_json(const StoredChatSession& session) {
  return to_json_text(session.to_json());
}

// Normalisation changes only the returned value; the file keeps its old text until someone saves
// the chat. The parse error names the file, while the read error is passed on as it is.
Result<StoredChatSession> read_stored_chat_session(const std::filesystem::path& file) {
  Result<std::string> text = read_file_text(file);
  if (!text) return fail(std::move(text.error()));
  Result<StoredChatSession> session = parse_stored_chat_session(*text);
  if (!session) return fail("Failed to parse " + file.string() + ": " + session.error());
  return normalize_stored_chat_session(std::move(*session));
}

// Writes the session as given, with neither normalisation nor a depth check.
Status write_stored_chat_session(const std::filesystem::path& file, const StoredChatSession& session) {
  return write_file_atomic(file, serialize_stored_chat_session(session));
}

// ---- Session usage digest ---------------------------------------------------------------

Result<ProviderTokenUsageSummary> ProviderTokenUsageSummary::from_json(const Json& value) {
  // All keys are optional, so an empty object gives the default counts. These usage keys are
  // snake_case, unlike the camelCase keys of chats and index rows.
  ProviderTokenUsageSummary p;
  JsonObjectReader in(value, "struct ProviderTokenUsageSummary", kPositional);
  in.optional_not_null("observed", p.observed);
  in.optional_not_null("input", p.input);
  in.optional_not_null("output", p.output);
  in.optional_not_null("cache_read_input", p.cache_read_input);
  in.optional_not_null("cache_creation_input", p.cache_creation_input);
  return in.finish(std::move(p));
}

OrderedJson ProviderTokenUsageSummary::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["observed"] = observed;
  out["input"] = input;
  out["output"] = output;
  out["cache_read_input"] = cache_read_input;
  out["cache_creation_input"] = cache_creation_input;
  return out;
}

Result<UsageEventsFingerprint> UsageEventsFingerprint::from_json(const Json& value) {
  UsageEventsFingerprint f;
  JsonObjectReader in(value, "struct UsageEventsFingerprint", kPositional);
  in.optional_not_null("bytes", f.bytes);
  in.optional_not_null("modified_ms", f.modified_ms);
  return in.finish(std::move(f));
}

OrderedJson UsageEventsFingerprint::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["bytes"] = bytes;
  out["modified_ms"] = modified_ms;
  return out;
}

Result<SessionUsageSummary> SessionUsageSummary::from_json(const Json& value) {
  SessionUsageSummary s;
  JsonObjectReader in(value, "struct SessionUsageSummary", kPositional);
  in.optional_not_null("schema_version", s.schema_version);
  in.optional_not_null("provider_tokens", s.provider_tokens);
  in.optional_not_null("updated_at_ms", s.updated_at_ms);
  // Stays unset when the key is absent, and to_json then omits it, so "no fingerprint" remains
  // distinct from a fingerprint of zeros.
  in.optional("source_events", s.source_events);
  return in.finish(std::move(s));
}

OrderedJson SessionUsageSummary::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = schema_version;
  out["provider_tokens"] = provider_tokens.to_json();
  out["updated_at_ms"] = updated_at_ms;
  if (source_events) out["source_events"] = source_events->to_json();
  return out;
}

// ---- Sessions index row -----------------------------------------------------------------

Result<SessionIndexEntry> SessionIndexEntry::from_json(const Json& value) {
  SessionIndexEntry e;
  JsonObjectReader in(value, "struct SessionIndexEntry", kPositional);
  // Everything but usage is required, so a row missing its messageCount, for example, is an error
  // and not a row with a count of 0.
  in.required("id", e.id).required("title", e.title).required("createdAt", e.created_at)
      .required("updatedAt", e.updated_at).required("messageCount", e.message_count).required("starred", e.starred)
      .optional("usage", e.usage);
  return in.finish(std::move(e));
}

OrderedJson SessionIndexEntry::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["id"] = id;
  out["title"] = title;
  out["createdAt"] = created_at;
  out["updatedAt"] = updated_at;
  out["messageCount"] = message_count;
  out["starred"] = starred;
  if (usage) out["usage"] = usage->to_json();
  return out;
}

Result<std::vector<SessionIndexEntry>> parse_sessions_index(std::string_view text) {
  // An error here makes the index loader rebuild the file from the folders, while the fast list
  // answers with no rows.
  return parse_json_as<std::vector<SessionIndexEntry>>(text, JsonParseOptions{.position_in_errors = true});
}

Result<SessionIndexEntry> parse_session_index_entry(const Json& value) { return SessionIndexEntry::from_json(value); }

namespace {
// Keeps the order given. Sorting is up to the caller, through sort_session_index_entries.
OrderedJson index_json(const std::vector<SessionIndexEntry>& entries) {
  OrderedJson out = OrderedJson::array();
  for (const SessionIndexEntry& e : entries) out.push_back(e.to_json());
  return out;
}
}  // namespace

std::string serialize_sessions_index(const std::vector<SessionIndexEntry>& entries) {
  return to_json_pretty(index_json(entries));
}

std::string session_index_entry_compact_json(const SessionIndexEntry& entry) { return to_json_text(entry.to_json()); }

std::string session_index_compact_json(const std::vector<SessionIndexEntry>& entries) {
  return to_json_text(index_json(entries));
}

// Leaves usage unset, since a chat does not carry it. Callers add it afterwards, from the old row
// or from the usage loader.
SessionIndexEntry session_index_entry_of(const StoredChatSession& session) {
  SessionIndexEntry e;
  e.id = session.id;
  e.title = session.title;
  e.created_at = session.created_at;
  e.updated_at = session.updated_at;
  e.message_count = session.messages.size();
  e.starred = session.starred;
  return e;
}

// Newest first by update time, then by creation time, then by ascending id. With (updated,
// created) pairs, (9, 1) comes before (7, 8), and (9, 4) comes before (9, 1).
bool session_index_entry_before(const SessionIndexEntry& a, const SessionIndexEntry& b) {
  if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id < b.id;  // char_traits<char> compares as unsigned bytes
}

void sort_session_index_entries(std::vector<SessionIndexEntry>& entries) {
  // Only rows equal in both times and id tie, and the stable sort keeps those in their incoming
  // order. Rules that act on the first row of an id therefore pick the same one after another
  // sort.
  std::stable_sort(entries.begin(), entries.end(), session_index_entry_before);
}

}  // namespace halvet
