/*
 * Keeps a per-session JSON index of recent tool steps, the references they touched and the
 * diagnostics of recent turns. A write goes one way: the folder is created, the stored index is
 * loaded or a fresh one begun, its header fields are stamped, the new entry is merged in memory,
 * and the result replaces the file. Merging removes an earlier equal entry, appends the new one as
 * newest and drops the oldest beyond a cap, so the lists stay oldest first. Records pass through
 * the display-ref step both on loading and on adding, which lets readers find a session handle in
 * the digest. The remaining functions answer questions about a single record, such as which files
 * it names.
 */
#include "chat/progress_pack/turn_context_index.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "chat/progress_pack/ledger_text.h"
#include "chat/progress_pack/receipt_lines.h"
#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"
#include "tools/results/summary_values.h"
#include "tools/results/session_path_handle.h"

namespace halvet {
namespace {

constexpr std::size_t kDisplayRefCandidates = 24;
constexpr std::size_t kKeyLocalFilesCap = 16;

// An absent text is a no-op, so callers can chain lookups without testing each one; the call order
// then sets the list order.
void push_index_candidate(std::vector<std::string>& list, std::optional<std::string> text, std::size_t cap) {
  if (text) push_recent_unique(list, std::move(*text), cap);
}

// The trimmed non-blank string values of the digest's `result_files` object, in key order.
void push_result_files(std::vector<std::string>& list, const ToolContinuityRecord& record, std::size_t cap) {
  const Json* files = json_member(record.result_digest, "result_files");
  if (!files || !files->is_object()) return;
  for (const auto& [kind, value] : files->items()) {
    push_index_candidate(list, summary::text_value(value), cap);
  }
}

void push_record_key_refs(std::vector<std::string>& list, const ToolContinuityRecord& record, std::size_t cap) {
  for (const std::string& ref : record.key_refs) {
    const std::string_view trimmed = trim(ref);
    if (!trimmed.empty()) push_recent_unique(list, std::string(trimmed), cap);
  }
}

// An array of entries of which those that do not read as a T are left out, so that one
// unreadable entry never costs the rest of the index. A value that is no array fails.
template <class T>
struct ReadableEntries {
  std::vector<T> items;
  static Result<ReadableEntries> from_json(const Json& value) {
    if (!value.is_array()) return fail(json_invalid_type(value, "a sequence"));
    ReadableEntries out;
    out.items.reserve(value.size());
    for (const Json& entry : value) {
      // A failed read is dropped here without a trace, so `items` can be shorter than the array
      // and its positions need not match those in the file.
      if (Result<T> item = read_json<T>(entry)) out.items.push_back(std::move(*item));
    }
    return out;
  }
};

// Steps shared by both writers: the folder, the loaded or fresh index, its header fields.
Result<TurnContextIndex> open_index_for_write(const LiveSessionRuntime& runtime) {
  std::error_code ec;
  std::filesystem::create_directories(runtime.folder, ec);
  if (ec) return fail(os_error_text(ec));
  // A load that gives nothing, for whatever reason, starts an empty index, so the next successful
  // save replaces a file that could not be read or has another schema version.
  TurnContextIndex index = load_turn_context_index(runtime).value_or(TurnContextIndex{});
  index.schema_version = kTurnContextIndexSchemaVersion;
  index.session_id = runtime.session_id;
  // Stamped before the entry is merged, because put_index_diagnostic copies this time into a
  // diagnostic that has none of its own.
  index.updated_at = rfc3339_utc_offset(now());
  return index;
}

}  // namespace

Result<ToolContinuityRecord> ToolContinuityRecord::from_json(const Json& value) {
  ToolContinuityRecord r;
  JsonObjectReader in(value, "struct ToolContinuityRecord", kPositional);
  // The record may also come as a positional array, so the order of these reads matters; it is the
  // same as the key order in to_json, and the two must change together.
  in.optional_not_null("request_id", r.request_id)
      .optional_not_null("step", r.step)
      .optional_not_null("tool_call_id", r.tool_call_id)
      .optional_not_null("tool_name", r.tool_name)
      .optional_not_null("status", r.status)
      .optional("input", r.input)
      .optional("result_digest", r.result_digest)
      .optional_not_null("key_refs", r.key_refs)
      .optional_not_null("created_at", r.created_at);
  return in.finish(std::move(r));
}

OrderedJson ToolContinuityRecord::to_json() const {
  // The ordered type keeps insertion order, so these assignments fix the key order in the file.
  OrderedJson out = OrderedJson::object();
  out["request_id"] = request_id;
  out["step"] = step;
  out["tool_call_id"] = tool_call_id;
  out["tool_name"] = tool_name;
  out["status"] = status;
  out["input"] = to_ordered_json(input);
  out["result_digest"] = to_ordered_json(result_digest);
  out["key_refs"] = json_text_array<OrderedJson>(key_refs);
  out["created_at"] = created_at;
  return out;
}

Result<TurnContextIndex> TurnContextIndex::from_json(const Json& value) {
  TurnContextIndex x;
  ReadableEntries<ToolContinuityRecord> records;
  ReadableEntries<TurnDiagnosticRecord> diagnostics;
  JsonObjectReader in(value, "struct TurnContextIndex", kPositional);
  in.optional_not_null("schema_version", x.schema_version)
      .optional_not_null("session_id", x.session_id)
      .optional_not_null("updated_at", x.updated_at)
      .optional_not_null("records", records)
      .optional_not_null("key_refs", x.key_refs)
      .optional_not_null("turn_diagnostics", diagnostics);
  // The wrappers only serve the reading; their surviving entries must be moved into `x` before
  // finish hands it over. On a failed read finish returns the error and the moved entries are lost
  // with `x`.
  x.records = std::move(records.items);
  x.turn_diagnostics = std::move(diagnostics.items);
  return in.finish(std::move(x));
}

OrderedJson TurnContextIndex::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["schema_version"] = schema_version;
  out["session_id"] = session_id;
  out["updated_at"] = updated_at;
  OrderedJson list = OrderedJson::array();
  for (const ToolContinuityRecord& r : records) list.push_back(r.to_json());
  out["records"] = std::move(list);
  out["key_refs"] = json_text_array<OrderedJson>(key_refs);
  OrderedJson diagnostics = OrderedJson::array();
  for (const TurnDiagnosticRecord& d : turn_diagnostics) diagnostics.push_back(d.to_json());
  out["turn_diagnostics"] = std::move(diagnostics);
  return out;
}

std::filesystem::path turn_context_index_path(const LiveSessionRuntime& runtime) {
  return runtime.folder / kTurnContextIndexFile;
}

std::optional<TurnContextIndex> load_turn_context_index(const LiveSessionRuntime& runtime) {
  Result<std::string> text = read_file_text(turn_context_index_path(runtime));
  if (!text) return std::nullopt;
  Result<TurnContextIndex> index = parse_json_as<TurnContextIndex>(*text);
  // The error test comes first, since the version may be looked at only when parsing gave an
  // index.
  if (!index || index->schema_version != kTurnContextIndexSchemaVersion) return std::nullopt;
  // This changes only the copy in memory; the refreshed refs reach the file when a later write
  // saves the index.
  for (ToolContinuityRecord& record : index->records) record = ensure_display_ref(runtime, std::move(record));
  return std::move(*index);
}

namespace {

// The step joined to an opened index, as record_turn_context_step stores it.
void add_index_step(const LiveSessionRuntime& runtime, TurnContextIndex& index, ToolContinuityRecord record) {
  // Done before the record is stored, so that it goes in with its `display_ref` where a candidate
  // maps to a handle.
  record = ensure_display_ref(runtime, std::move(record));
  for (const std::string& ref : record.key_refs) {
    // A ref that cleans to nothing is left out of the index's list, but the record keeps its own
    // `key_refs` as given. This loop has to run before the record is moved into `records`.
    if (std::optional<std::string> cleaned = clean_ledger_text(ref)) {
      push_recent_unique(index.key_refs, std::move(*cleaned), kTurnContextMaxKeyRefs);
    }
  }
  // Records with a blank call id are never taken for one another, so several can stand side by
  // side. The blank test trims, but the comparison below is on the exact text.
  if (!trim(record.tool_call_id).empty()) {
    for (auto it = index.records.begin(); it != index.records.end(); ++it) {
      if (it->tool_call_id == record.tool_call_id) {
        index.records.erase(it);
        break;
      }
    }
  }
  index.records.push_back(std::move(record));
  // The removal comes before this test, so replacing a record in a full list drops nothing: 24
  // becomes 23, then 24 again. A new call id gives 25, and 25 - 24 = 1 record goes from the front.
  if (index.records.size() > kTurnContextMaxRecords) {
    index.records.erase(index.records.begin(),
                        index.records.begin() + static_cast<std::ptrdiff_t>(index.records.size() - kTurnContextMaxRecords));
  }
}

// The diagnostic put in an opened index, as upsert_turn_diagnostic stores it.
void put_index_diagnostic(TurnContextIndex& index, TurnDiagnosticRecord diagnostic) {
  // In the combined write the index is stamped anew after the step, so a blank time takes that
  // later stamp, as it would from two separate calls.
  if (trim(diagnostic.updated_at).empty()) diagnostic.updated_at = index.updated_at;
  for (auto it = index.turn_diagnostics.begin(); it != index.turn_diagnostics.end(); ++it) {
    // Unlike call ids, request ids get no blank test: two diagnostics with an empty id count as
    // the same request, and the later one stays.
    if (it->request_id == diagnostic.request_id) {
      index.turn_diagnostics.erase(it);
      break;
    }
  }
  index.turn_diagnostics.push_back(std::move(diagnostic));
  if (index.turn_diagnostics.size() > kTurnContextMaxDiagnostics) {
    index.turn_diagnostics.erase(
        index.turn_diagnostics.begin(),
        index.turn_diagnostics.begin() +
            static_cast<std::ptrdiff_t>(index.turn_diagnostics.size() - kTurnContextMaxDiagnostics));
  }
}

}  // namespace

Status record_turn_context_step(const LiveSessionRuntime& runtime, ToolContinuityRecord record) {
  Result<TurnContextIndex> opened = open_index_for_write(runtime);
  if (!opened) return fail(std::move(opened.error()));
  add_index_step(runtime, *opened, std::move(record));
  return save_turn_context_index(turn_context_index_path(runtime), *opened);
}

Status upsert_turn_diagnostic(const LiveSessionRuntime& runtime, TurnDiagnosticRecord diagnostic) {
  Result<TurnContextIndex> opened = open_index_for_write(runtime);
  if (!opened) return fail(std::move(opened.error()));
  put_index_diagnostic(*opened, std::move(diagnostic));
  return save_turn_context_index(turn_context_index_path(runtime), *opened);
}

TurnIndexUpdate record_turn_step_and_diagnostic(const LiveSessionRuntime& runtime,
                                                const std::optional<ToolContinuityRecord>& record,
                                                const TurnDiagnosticRecord& diagnostic) {
  Result<TurnContextIndex> opened = open_index_for_write(runtime);
  if (opened) {
    TurnContextIndex& index = *opened;
    if (record) {
      // Passes a copy, because the fallback below needs the caller's record again if the save
      // fails.
      add_index_step(runtime, index, *record);
      // The second call would read the step's file back, which passes every record
      // through ensure_display_ref again, and stamp the index anew.
      for (ToolContinuityRecord& stored : index.records) stored = ensure_display_ref(runtime, std::move(stored));
      index.updated_at = rfc3339_utc_offset(now());
    }
    put_index_diagnostic(index, diagnostic);
    // The empty result leaves both statuses at their default, ok. A failed open or save falls
    // through, and the merged index in memory is discarded.
    if (save_turn_context_index(turn_context_index_path(runtime), index)) return {};
  }
  // Each call again on its own, so that each fails (or not) with its own text.
  TurnIndexUpdate out;
  // The step goes first because the second call reads the index again and so builds on the file
  // this one left. Without a record the status stays ok.
  if (record) out.record = record_turn_context_step(runtime, *record);
  out.diagnostic = upsert_turn_diagnostic(runtime, diagnostic);
  return out;
}

Status save_turn_context_index(const std::filesystem::path& path, const TurnContextIndex& index) {
  // The text is made in full before the file is touched, so a serialiser failure leaves the old
  // file as it was.
  Result<std::string> text = checked_json_text(index.to_json(), 2);
  if (!text) return fail(std::move(text.error()));
  return write_file_replace(path, *text);
}

ToolContinuityRecord ensure_display_ref(const LiveSessionRuntime& runtime, ToolContinuityRecord record) {
  std::vector<std::string> candidates;
  const std::size_t cap = kDisplayRefCandidates;
  push_index_candidate(candidates, first_digest_string(record, {"display_ref"}), cap);
  // Keys are looked up in separate groups because a blank string ends the search of its own group
  // only. With `path_ref` blank, `dest_ref` is not tried, yet `file_path` in the next call still
  // is.
  push_index_candidate(candidates, first_digest_string(record, {"path_ref", "dest_ref", "script_ref", "cwd_ref"}), cap);
  push_index_candidate(candidates, first_digest_string(record, {"file_path", "session_file_path"}), cap);
  push_index_candidate(candidates, first_input_string(record.input, {"path_ref", "dest_ref", "script_ref", "cwd_ref"}), cap);
  push_index_candidate(candidates, first_input_string(record.input, {"file_path", "session_file_path"}), cap);
  push_result_files(candidates, record, cap);
  push_record_key_refs(candidates, record, cap);
  for (const std::string& candidate : candidates) {
    // A candidate without a handle is passed over; the first one that has a handle ends the
    // search. If none has, an existing `display_ref` stays untouched.
    std::optional<std::string> handle = display_ref_for(runtime, candidate);
    if (!handle) continue;
    // A digest that is no object has nowhere to hold the ref, so the record is returned unchanged.
    if (record.result_digest.is_object()) record.result_digest["display_ref"] = std::move(*handle);
    break;
  }
  return record;
}

std::optional<std::string> display_ref_for(const LiveSessionRuntime& runtime, std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  // Texts starting with "@" are taken as handles already and are not checked against the session;
  // "@tool:" texts go on to the path lookup.
  if (starts_with(trimmed, "@") && !starts_with(trimmed, "@tool:")) return std::string(trimmed);
  return session_path_handle_for(runtime, trimmed);
}

// Pushes the input's path first and the record's own key refs last. Beyond 16 entries the earliest
// pushed go first, so the input's path is the first to be lost.
std::vector<std::string> record_key_local_files(const ToolContinuityRecord& record) {
  std::vector<std::string> files;
  const std::size_t cap = kKeyLocalFilesCap;
  push_index_candidate(files, first_input_string(record.input, {"path_ref", "path", "file_path", "session_file_path",
                                                          "script_ref"}),
                 cap);
  for (std::string& ref : collect_result_refs(record.result_digest)) push_recent_unique(files, std::move(ref), cap);
  push_index_candidate(files, first_digest_string(record, {"path_ref", "file_path", "session_file_path"}), cap);
  push_result_files(files, record, cap);
  push_record_key_refs(files, record, cap);
  return files;
}

bool record_touches_refs(const ToolContinuityRecord& record, const std::unordered_set<std::string>& refs) {
  if (refs.empty()) return false;
  for (const std::string& file : record_key_local_files(record)) {
    // Only the record's side is trimmed, so the caller must fill `refs` with trimmed texts for a
    // match.
    if (refs.contains(std::string(trim(file)))) return true;
  }
  return false;
}

bool is_document_search_record(const ToolContinuityRecord& record) {
  const Json& digest = record.result_digest;
  const bool counted = summary::count_at(digest, "matched_total") || summary::count_at(digest, "returned_count");
  if (!counted) return false;
  const Json* ids = json_member(digest, "doc_identities");
  const Json* patents = json_member(digest, "top_patent_numbers");
  // Only the type is tested, so an empty array qualifies too.
  return (ids && ids->is_array()) || (patents && patents->is_array());
}

std::optional<std::string> first_input_string(const Json& value, std::initializer_list<std::string_view> keys) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view key : keys) {
    const Json* v = json_member(value, key);
    if (!v || !v->is_string()) continue;
    const std::string_view trimmed = trim(v->get_ref<const std::string&>());
    // A value of another type is skipped, but a blank string ends the search. For the keys
    // `path_ref`, `file_path`: {5, " a.txt "} gives "a.txt", while {" ", "a.txt"} gives none.
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

std::optional<std::string> first_digest_string(const ToolContinuityRecord& record,
                                               std::initializer_list<std::string_view> keys) {
  return first_input_string(record.result_digest, keys);
}

// With cap 3, pushing "a" on [a, b, c] gives [b, c, a], and then "d" gives [c, a, d]. The text is
// taken by value, so a caller may pass a copy of an entry that the erase below destroys.
void push_recent_unique(std::vector<std::string>& list, std::string text, std::size_t cap) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (*it == text) {
      list.erase(it);
      break;
    }
  }
  // Trimming is a loop because a list loaded from a file can already be over the cap: 15 refs plus
  // a new one make 16, and a cap of 12 drops four.
  list.push_back(std::move(text));
  while (list.size() > cap) list.erase(list.begin());
}

}  // namespace halvet
