#pragma once
// `turn_context_index.json` in the session folder: the session's recent tool steps (one
// record per executed tool call, at most 24), the references they touched (at most 12)
// and the diagnostics of the latest turns (at most 16, one per request). Best effort:
// loading never fails and never logs (a missing, unreadable, unparsable or outdated file
// gives no index); a write returns the OS or serialiser text and leaves the previous file
// whole, since it replaces the file through the shared atomic write.
//
// Written pretty with two spaces, keys in declared order, no final line feed; `input` and
// `result_digest` keep their keys sorted. Read with the shared record rules (object or
// positional array, unknown keys skipped, a repeated key fails); a tool record or a
// diagnostic that does not read is left out and the rest of the index loads.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "chat/progress_pack/turn_diagnostics.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

inline constexpr std::uint32_t kTurnContextIndexSchemaVersion = 4;
inline constexpr std::size_t kTurnContextMaxRecords = 24;
inline constexpr std::size_t kTurnContextMaxKeyRefs = 12;
inline constexpr std::size_t kTurnContextMaxDiagnostics = 16;
inline constexpr std::string_view kTurnContextIndexFile = "turn_context_index.json";

// One executed tool call.
struct ToolContinuityRecord {
  std::string request_id;
  std::uint32_t step = 0;  // 0 for the explicit skill preload before the first step
  std::string tool_call_id;
  std::string tool_name;
  std::string status;  // "completed", "partial" or "failed"
  Json input;
  Json result_digest;
  std::vector<std::string> key_refs;
  std::string created_at;

  static Result<ToolContinuityRecord> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const ToolContinuityRecord&) const = default;
};

struct TurnContextIndex {
  std::uint32_t schema_version = kTurnContextIndexSchemaVersion;
  std::string session_id;
  std::string updated_at;
  std::vector<ToolContinuityRecord> records;       // oldest first
  std::vector<std::string> key_refs;               // oldest first
  std::vector<TurnDiagnosticRecord> turn_diagnostics;  // oldest first

  static Result<TurnContextIndex> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnContextIndex&) const = default;
};

std::filesystem::path turn_context_index_path(const LiveSessionRuntime& runtime);

// The session's index with every record passed through ensure_display_ref; none for a
// missing, unreadable (invalid UTF-8 included), unparsable or other-version file.
std::optional<TurnContextIndex> load_turn_context_index(const LiveSessionRuntime& runtime);

// Adds one tool step: cleaned key refs joined to the index's recent refs, an earlier
// record with the same non-blank call id replaced, the oldest records beyond 24 dropped.
Status record_turn_context_step(const LiveSessionRuntime& runtime, ToolContinuityRecord record);

// Stores the diagnostic of its request (replacing and moving an earlier one to the end), a
// blank `updated_at` stamped with the index's, the oldest beyond 16 dropped.
Status upsert_turn_diagnostic(const LiveSessionRuntime& runtime, TurnDiagnosticRecord diagnostic);

// A tool call's record_turn_context_step (when it has a record), then its
// upsert_turn_diagnostic, with one read and one write of the index: the file left is the
// one the two calls leave. When that write fails, the two calls run as they are, so each
// status is that call's own.
struct TurnIndexUpdate {
  Status record = ok();
  Status diagnostic = ok();
};
TurnIndexUpdate record_turn_step_and_diagnostic(const LiveSessionRuntime& runtime,
                                                const std::optional<ToolContinuityRecord>& record,
                                                const TurnDiagnosticRecord& diagnostic);

// Writes the index (pretty, no final line feed) through the atomic write.
Status save_turn_context_index(const std::filesystem::path& path, const TurnContextIndex& index);

// The record with `display_ref` in its object `result_digest` set to the handle of its
// first candidate path that maps to one (see display_ref_for).
ToolContinuityRecord ensure_display_ref(const LiveSessionRuntime& runtime, ToolContinuityRecord record);

// A handle for a trimmed non-blank text: an "@" handle as it is (but "@tool:" is mapped),
// else the session handle of the path; none outside every registered root.
std::optional<std::string> display_ref_for(const LiveSessionRuntime& runtime, std::string_view text);

// The files and handles a record names, oldest first, at most 16, no repeats.
std::vector<std::string> record_key_local_files(const ToolContinuityRecord& record);

// True when a trimmed key local file of the record is in `refs`.
bool record_touches_refs(const ToolContinuityRecord& record, const std::unordered_set<std::string>& refs);

// A count in `matched_total` or `returned_count` and an array in `doc_identities` or
// `top_patent_numbers` of the digest.
bool is_document_search_record(const ToolContinuityRecord& record);

// The first of `keys` whose value in the object is a string decides: its trimmed text, or
// none when blank (later keys are then not tried). None when no key holds a string.
std::optional<std::string> first_input_string(const Json& value, std::initializer_list<std::string_view> keys);
std::optional<std::string> first_digest_string(const ToolContinuityRecord& record,
                                               std::initializer_list<std::string_view> keys);

// Removes an equal entry, appends the text as newest, drops the oldest beyond `cap`.
void push_recent_unique(std::vector<std::string>& list, std::string text, std::size_t cap);

}  // namespace halvet
