#pragma once
// The per-session usage ledger: session_usage_events.jsonl (one line per model request
// sent and per response received, with the provider's token counts) and its cached digest
// session_usage_summary.json, rebuilt whenever it no longer matches the log.
//
// No lock is taken here: one request of a session appends at a time; readers that race an
// append see an incomplete last line (skipped) and a changed fingerprint (rebuilt).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/llm_reports.h"
#include "infra/llm/stream/sse.h"
#include "infra/result.h"
#include "runtime/session/stored_chat.h"

namespace halvet {

inline constexpr std::string_view kSessionUsageEventsFile = "session_usage_events.jsonl";
inline constexpr std::string_view kSessionUsageSummaryFile = "session_usage_summary.json";

// One line of the log. The counts and the observed flag belong to response_completed
// events only and are neither written nor read for payload_sent.
struct SessionUsageEvent {
  enum class Type { payload_sent, response_completed };

  Type type = Type::payload_sent;
  std::string session_id;
  std::string request_id;
  std::uint32_t step = 0;
  std::uint64_t attempt = 0;
  std::uint64_t timestamp_ms = 0;
  std::string provider;
  std::string model;
  std::uint64_t provider_input_tokens = 0;
  std::uint64_t provider_output_tokens = 0;
  std::uint64_t provider_cache_read_input_tokens = 0;
  std::uint64_t provider_cache_creation_input_tokens = 0;
  bool provider_usage_observed = false;

  // The compact line without its line feed: `type` first, then the members in order.
  Result<std::string> to_json_line() const;
  // An object (any member order; `cached_input_tokens` read as the cache-read count) or
  // an array of the tag followed by the members in write order.
  static Result<SessionUsageEvent> from_json(const Json& value);
  // One whole JSON value; anything after it fails.
  static Result<SessionUsageEvent> parse_line(std::string_view line);
  bool operator==(const SessionUsageEvent&) const = default;
};

// Appends the event's line and a line feed, creating the folder and the file as needed.
// Errors: the system error text, or "Failed to open <path>: <error>".
Status append_session_usage_event(const std::filesystem::path& session_folder, const SessionUsageEvent& event);

// The events in file order; no log gives an empty list. Blank lines are skipped, a
// malformed line is skipped with "[session_usage] Skipping malformed usage event in
// <path> at line <n>: <error>". A read error or bytes that are not UTF-8 fail the read.
Result<std::vector<SessionUsageEvent>> read_session_usage_events(const std::filesystem::path& session_folder);

// Length and last-write time of the log; zeros when it does not exist.
Result<UsageEventsFingerprint> usage_events_fingerprint(const std::filesystem::path& session_folder);

// Rebuilds the summary from the log (re-reading once when the log changed meanwhile),
// writes it and returns it.
Result<SessionUsageSummary> aggregate_session_usage(const std::filesystem::path& session_folder);

// The stored summary when it matches the log; otherwise the rebuilt one. A legacy
// `tokens.cached_input` (or `tokens.cachedInput`) fills a zero cache-read count and the
// file is rewritten.
Result<SessionUsageSummary> load_session_usage_summary(const std::filesystem::path& session_folder);

// Adds a response_completed event's counts to `totals` (other events add nothing); the
// observed flag is set by the event's flag or any non-zero count.
void add_usage_event_counts(ProviderTokenUsageSummary& totals, const SessionUsageEvent& event);
// Adds the counts of `more` to `totals`, joining the observed flags.
void add_token_usage(ProviderTokenUsageSummary& totals, const ProviderTokenUsageSummary& more);

// Writes the summary (two-space indented, no final line feed) with write_file_replace.
Status write_session_usage_summary(const std::filesystem::path& session_folder, const SessionUsageSummary& summary);

// Appends a payload_sent line to the session folder's ledger, rebuilds the summary and
// stores it in the session's index row; every failure is one "[session_usage] ..." INFO line.
void record_payload_usage_event(const PayloadUsage& usage);

// What one model call that returned a response reports.
struct ResponseUsage {
  std::optional<std::filesystem::path> session_folder;  // none or empty: nothing is recorded
  std::string session_id;
  std::string request_id;
  std::uint32_t step = 0;
  std::uint64_t attempt = 1;
  std::string provider;  // "openai", "anthropic", "gemini", ...
  std::string model;
  ProviderUsage usage;
};

// The input count as recorded: for "openai" and "gemini", which include cached input in it,
// less the cache-read and cache-creation counts when it holds them; as reported otherwise.
std::uint64_t recorded_input_tokens(std::string_view provider, const ProviderUsage& usage);

// Appends a response_completed line, rebuilds the summary and stores it in the session's
// index row; every failure is one "[session_usage] ..." INFO line.
void record_response_usage(const ResponseUsage& response);

// Installs the ledger's hooks: the index's usage loader and the model client's payload
// usage recorder.
void install_session_usage_hooks();

}  // namespace halvet
