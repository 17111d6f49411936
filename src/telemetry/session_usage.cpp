/*
 * Records the token usage of model requests in a log of JSON lines in the session folder and keeps
 * a summary of the totals beside it. Recording an event appends it to the log, rebuilds the
 * summary from the whole log and passes the result to the sessions index. The log is the source of
 * truth: the summary carries the size and modification time of the log it was built from, and
 * load_session_usage_summary rebuilds it when these no longer match. Log lines are read by a
 * strict fast reader first and by the full JSON reader when that one declines.
 */
#include "telemetry/session_usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/saturating.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/unique_fd.h"
#include "runtime/session/sessions_index.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Indexed by the numeric value of SessionUsageEvent::Type in both directions: to_json_line looks
// the name up and from_json casts the found position back. The order here must match the enum, or
// events are stored and read under the wrong type.
constexpr std::string_view kEventNames[] = {"payload_sent", "response_completed"};

// A count member of a completed response: absent gives 0, null fails like any non-number.
void read_count(JsonObjectReader& in, std::string_view key, std::uint64_t& out) {
  if (const Json* v = in.find(key); v && v->is_null()) {
    in.fail_with(json_invalid_type(*v, "u64"));
    return;
  }
  in.optional(key, out, std::uint64_t{0});
}

// Combines seconds and nanoseconds into whole milliseconds: 12 s and 345678901 ns give 12345.
// Times before 1970 give 0, and a value too large for the type gives its maximum instead of
// wrapping.
std::uint64_t mtime_ms(const struct stat& st) {
  const auto sec = st.st_mtim.tv_sec;
  if (sec < 0) return 0;
  const auto s = static_cast<std::uint64_t>(sec);
  if (s > std::numeric_limits<std::uint64_t>::max() / 1000) return std::numeric_limits<std::uint64_t>::max();
  return saturating_add(s * 1000, static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000);
}

// The legacy cache-read count of an old summary, when it is a non-zero whole number.
std::uint64_t legacy_cached_input(const Json& doc) {
  auto tokens = doc.find("tokens");
  if (tokens == doc.end() || !tokens->is_object()) return 0;
  auto it = tokens->find("cached_input");
  // The camel-case spelling is consulted only when the snake-case key is absent, so the latter
  // wins when both exist.
  if (it == tokens->end()) it = tokens->find("cachedInput");
  if (it == tokens->end()) return 0;
  // Negative numbers, fractions and other JSON types fall through to 0, which the caller takes as
  // nothing to carry over.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() > 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return 0;
}

}  // namespace

// ---- Events -------------------------------------------------------------------------------

void add_usage_event_counts(ProviderTokenUsageSummary& t, const SessionUsageEvent& e) {
  // A payload event carries no counts, so only completed responses add to the totals. The
  // additions saturate, so an extreme count leaves a total at its maximum and does not wrap it to
  // a small number.
  if (e.type != SessionUsageEvent::Type::response_completed) return;
  t.input = saturating_add(t.input, e.provider_input_tokens);
  t.output = saturating_add(t.output, e.provider_output_tokens);
  t.cache_read_input = saturating_add(t.cache_read_input, e.provider_cache_read_input_tokens);
  t.cache_creation_input = saturating_add(t.cache_creation_input, e.provider_cache_creation_input_tokens);
  // The flag tells a provider that reported zero usage from one that reported nothing. A line
  // without the flag still counts as observed when any of its four counts is non-zero. Once set,
  // the flag is not cleared by later events.
  if (e.provider_usage_observed || e.provider_input_tokens || e.provider_output_tokens ||
      e.provider_cache_read_input_tokens || e.provider_cache_creation_input_tokens) {
    t.observed = true;
  }
}

// Merges two totals. Either side being observed is enough, so adding an empty total does not lose
// the flag.
void add_token_usage(ProviderTokenUsageSummary& t, const ProviderTokenUsageSummary& more) {
  t.input = saturating_add(t.input, more.input);
  t.output = saturating_add(t.output, more.output);
  t.cache_read_input = saturating_add(t.cache_read_input, more.cache_read_input);
  t.cache_creation_input = saturating_add(t.cache_creation_input, more.cache_creation_input);
  t.observed = t.observed || more.observed;
}

// The keys, their order and the absence of white space form a contract with WrittenLine below. A
// change here without the same change there sends each new line through the slower full reader.
Result<std::string> SessionUsageEvent::to_json_line() const {
  OrderedJson o = OrderedJson::object();
  o["type"] = kEventNames[static_cast<int>(type)];
  o["session_id"] = session_id;
  o["request_id"] = request_id;
  o["step"] = step;
  o["attempt"] = attempt;
  o["timestamp_ms"] = timestamp_ms;
  o["provider"] = provider;
  o["model"] = model;
  // All four counts and the flag are written for a response, even when they are zero; a payload
  // line leaves them out altogether.
  if (type == Type::response_completed) {
    o["provider_input_tokens"] = provider_input_tokens;
    o["provider_output_tokens"] = provider_output_tokens;
    o["provider_cache_read_input_tokens"] = provider_cache_read_input_tokens;
    o["provider_cache_creation_input_tokens"] = provider_cache_creation_input_tokens;
    o["provider_usage_observed"] = provider_usage_observed;
  }
  return checked_json_text(o);
}

// The tolerant reader: it takes what WrittenLine declines, such as keys in another order, missing
// counts and the legacy cache key. Problems with members gather in the reader and are reported by
// finish at the end, so the event must not be used before that check.
Result<SessionUsageEvent> SessionUsageEvent::from_json(const Json& value) {
  SessionUsageEvent e;
  JsonVariantReader in(value, "internally tagged enum SessionUsageEvent", {.tag_key = "type", .positional = true});
  const int variant = in.select(kEventNames);
  if (variant < 0) return fail(in.error());
  e.type = static_cast<Type>(variant);
  in.required("session_id", e.session_id)
      .required("request_id", e.request_id)
      .required("step", e.step)
      .required("attempt", e.attempt)
      .required("timestamp_ms", e.timestamp_ms)
      .required("provider", e.provider)
      .required("model", e.model);
  if (e.type == Type::response_completed) {
    read_count(in, "provider_input_tokens", e.provider_input_tokens);
    read_count(in, "provider_output_tokens", e.provider_output_tokens);
    // The cache-read count may stand under its legacy key, cached_input_tokens; aliased picks the
    // name that read_count then looks up.
    read_count(in, in.aliased("provider_cache_read_input_tokens", "cached_input_tokens"),
               e.provider_cache_read_input_tokens);
    read_count(in, "provider_cache_creation_input_tokens", e.provider_cache_creation_input_tokens);
    // An explicit null is an error, while an absent flag reads as false.
    if (const Json* v = in.find("provider_usage_observed"); v && v->is_null()) {
      in.fail_with(json_invalid_type(*v, "a boolean"));
    }
    in.optional("provider_usage_observed", e.provider_usage_observed, false);
  }
  if (Status s = in.finish(); !s) {
    // The suffix names the event type, so a log message shows which set of members was expected.
    const char* what = e.type == Type::response_completed ? "struct variant SessionUsageEvent::ResponseCompleted"
                                                          : "struct variant SessionUsageEvent::PayloadSent";
    return fail(s.error() + " in " + what);
  }
  return e;
}

namespace {

// The line exactly as to_json_line writes it, read without a JSON parse: the keys in write
// order, no white space, strings without escapes or control characters, numbers without
// sign or leading zero. Any other text gives none and is read by the full reader, so the
// result never differs from the full reader's.
class WrittenLine {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit WrittenLine(std::string_view text) : s_(text) {}

  // Runs once per object: the position is not set back after a failure, and a half-filled event is
  // dropped. Each step tests one literal or value at the position and moves past it only on
  // success.
  std::optional<SessionUsageEvent> read() {
    SessionUsageEvent e;
    // The opening quote of the type value is part of this literal and the closing one is part of
    // the next, so a longer name that merely starts with a known one does not match.
    if (!lit(R"({"type":")")) return std::nullopt;
    if (lit(R"(payload_sent")")) {
      e.type = SessionUsageEvent::Type::payload_sent;
    } else if (lit(R"(response_completed")")) {
      e.type = SessionUsageEvent::Type::response_completed;
    } else {
      return std::nullopt;
    }
    if (!(lit(R"(,"session_id":)") && str(e.session_id) && lit(R"(,"request_id":)") && str(e.request_id) &&
          lit(R"(,"step":)") && num(e.step) && lit(R"(,"attempt":)") && num(e.attempt) && lit(R"(,"timestamp_ms":)") &&
          num(e.timestamp_ms) && lit(R"(,"provider":)") && str(e.provider) && lit(R"(,"model":)") && str(e.model))) {
      return std::nullopt;
    }
    if (e.type == SessionUsageEvent::Type::response_completed) {
      if (!(lit(R"(,"provider_input_tokens":)") && num(e.provider_input_tokens) &&
            lit(R"(,"provider_output_tokens":)") && num(e.provider_output_tokens) &&
            lit(R"(,"provider_cache_read_input_tokens":)") && num(e.provider_cache_read_input_tokens) &&
            lit(R"(,"provider_cache_creation_input_tokens":)") && num(e.provider_cache_creation_input_tokens) &&
            lit(R"(,"provider_usage_observed":)"))) {
        return std::nullopt;
      }
      if (lit("true")) {
        e.provider_usage_observed = true;
      } else if (!lit("false")) {
        return std::nullopt;
      }
    }
    // The brace has to be the last byte. An additional key or trailing text ends the fast path and
    // leaves the decision to the full reader.
    if (!lit("}") || p_ != s_.size()) return std::nullopt;
    return e;
  }

 private:
  bool lit(std::string_view t) {
    // The position never passes the end of the text, so substr does not throw. Near the end it
    // returns a shorter piece, which simply compares unequal.
    if (s_.substr(p_, t.size()) != t) return false;
    p_ += t.size();
    return true;
  }
  bool str(std::string& out) {
    if (!lit("\"")) return false;
    // This finds the first quote, even an escaped one. A value holding \" would be cut short here,
    // but the backslash before the quote then makes the loop below reject it.
    const std::size_t end = s_.find('"', p_);
    if (end == std::string_view::npos) return false;
    const std::string_view value = s_.substr(p_, end - p_);
    // The bytes are taken as unsigned so that those of multi-byte UTF-8 characters, 0x80 and
    // above, do not turn negative and pass for control characters.
    for (unsigned char c : value) {
      if (c == '\\' || c < 0x20) return false;
    }
    out.assign(value);
    p_ = end + 1;
    return true;
  }
  template <class T>
  bool num(T& out) {
    const char* first = s_.data() + p_;
    const char* last = s_.data() + s_.size();
    // from_chars would accept leading zeros, which JSON forbids, so "07" is refused here while a
    // lone "0" passes.
    if (first == last || (*first == '0' && last - first > 1 && first[1] >= '0' && first[1] <= '9')) return false;
    // Parsing stops at the first character that does not belong to the number: "1.5" reads as 1,
    // and the literal expected next fails on the point. A value out of range sets ec and is
    // refused.
    auto [ptr, ec] = std::from_chars(first, last, out);
    if (ec != std::errc() || ptr == first) return false;
    p_ += static_cast<std::size_t>(ptr - first);
    return true;
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

// A line the fast reader declines is not yet malformed. The full reader decides that and supplies
// the error text.
Result<SessionUsageEvent> SessionUsageEvent::parse_line(std::string_view line) {
  if (auto written = WrittenLine(line).read()) return std::move(*written);
  return parse_json_as<SessionUsageEvent>(line);
}

Status append_session_usage_event(const fs::path& session_folder, const SessionUsageEvent& event) {
  if (Status s = create_dir_all(session_folder); !s) return s;
  const fs::path file = session_folder / kSessionUsageEventsFile;
  Result<std::string> line = event.to_json_line();
  if (!line) return fail(std::move(line.error()));
  if (auto appended = append_line(file, *line); !appended) {
    AppendLineError& error = appended.error();
    // Only a failure to open gets the path added; a later one is passed on with its own text.
    if (error.at_open) return fail("Failed to open " + file.string() + ": " + error.text);
    return fail(std::move(error.text));
  }
  return ok();
}

Result<std::vector<SessionUsageEvent>> read_session_usage_events(const fs::path& session_folder) {
  const fs::path file = session_folder / kSessionUsageEventsFile;
  struct stat st {};
  // Any stat failure counts as an empty log here. aggregate_session_usage takes the fingerprint
  // first, and that step reports failures other than a missing file.
  if (::stat(file.c_str(), &st) != 0) return std::vector<SessionUsageEvent>{};
  UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("Failed to open " + file.string() + ": " + os_error_text(errno));
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      // A signal that interrupts the read is no error; the same read is tried again.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  // One invalid byte anywhere fails the whole read, unlike a malformed line, which is logged and
  // skipped below.
  if (!is_valid_utf8(bytes)) return fail("stream did not contain valid UTF-8");

  std::vector<SessionUsageEvent> events;
  std::size_t number = 0;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find('\n', pos);
    // A last line without a newline ends at the end of the text. For "a\nb" the first round takes
    // "a" and continues at 2; the second finds no newline, takes "b" and stops at 3.
    const std::size_t next = end == std::string::npos ? bytes.size() : end + 1;
    if (end == std::string::npos) end = bytes.size();
    std::string_view line(bytes.data() + pos, end - pos);
    if (line.ends_with('\r') && end < bytes.size()) line.remove_suffix(1);
    pos = next;
    // Blank lines are counted too, so the number in the log message is the line's real position in
    // the file.
    ++number;
    line = trim(line);
    if (line.empty()) continue;
    Result<SessionUsageEvent> event = SessionUsageEvent::parse_line(line);
    if (!event) {
      write_log_line(kLogInfo, "[session_usage] Skipping malformed usage event in " + file.string() + " at line " +
                                   std::to_string(number) + ": " + event.error());
      continue;
    }
    events.push_back(std::move(*event));
  }
  return events;
}

// ---- Summary ------------------------------------------------------------------------------

Result<UsageEventsFingerprint> usage_events_fingerprint(const fs::path& session_folder) {
  const fs::path file = session_folder / kSessionUsageEventsFile;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // A session without a log is a normal state. It gets the default fingerprint, which equals
    // itself on the next call, so a summary of an empty session can also match.
    if (errno == ENOENT) return UsageEventsFingerprint{};
    return fail("Failed to stat " + file.string() + ": " + os_error_text(errno));
  }
  // Size and time stand in for the content, which spares reading the log to find out whether it
  // changed. An append changes the size even when the clock has not moved on by a millisecond.
  return UsageEventsFingerprint{.bytes = static_cast<std::uint64_t>(st.st_size), .modified_ms = mtime_ms(st)};
}

Status write_session_usage_summary(const fs::path& session_folder, const SessionUsageSummary& summary) {
  if (Status s = create_dir_all(session_folder); !s) return s;
  // The text is complete before the file is touched, so a failure to serialize leaves the previous
  // summary in place.
  Result<std::string> text = checked_json_text(summary.to_json(), 2);
  if (!text) return fail(std::move(text.error()));
  // A digest, rebuilt whenever it no longer matches the log: a power loss that takes the
  // latest write costs a rebuild, so it is not flushed to disk on every model response.
  return write_file_replace(session_folder / kSessionUsageSummaryFile, *text);
}

// Rebuilds the totals from the whole log and stores them. Fingerprints taken before and after the
// read show whether another writer changed the log meanwhile. A failure to store the summary fails
// the call even though the totals are known.
Result<SessionUsageSummary> aggregate_session_usage(const fs::path& session_folder) {
  Result<UsageEventsFingerprint> before = usage_events_fingerprint(session_folder);
  if (!before) return fail(std::move(before.error()));
  Result<std::vector<SessionUsageEvent>> events = read_session_usage_events(session_folder);
  if (!events) return fail(std::move(events.error()));
  Result<UsageEventsFingerprint> after = usage_events_fingerprint(session_folder);
  if (!after) return fail(std::move(after.error()));
  // The log changed during the read, so the events may not belong to the second fingerprint. One
  // more read takes in at least what that fingerprint covers.
  if (*after != *before) {
    events = read_session_usage_events(session_folder);
    if (!events) return fail(std::move(events.error()));
  }

  SessionUsageSummary summary;
  ProviderTokenUsageSummary& t = summary.provider_tokens;
  for (const SessionUsageEvent& e : *events) {
    // The maximum is used because the lines need not be in time order, for example when the clock
    // was set back.
    summary.updated_at_ms = std::max(summary.updated_at_ms, e.timestamp_ms);
    add_usage_event_counts(t, e);
  }
  // If the log grows once more during the second read, this fingerprint is older than the events
  // counted. It then differs from the log's current one, and the next load rebuilds the summary.
  // Taking a fresh fingerprint here instead could hide an event that was not counted.
  summary.source_events = *after;
  if (Status s = write_session_usage_summary(session_folder, summary); !s) return fail(std::move(s.error()));
  return summary;
}

// Returns the stored summary when it still describes the log and rebuilds it otherwise. A summary
// that is missing, is not valid JSON or lacks the expected shape leads to a rebuild; one that
// exists but cannot be read is an error.
Result<SessionUsageSummary> load_session_usage_summary(const fs::path& session_folder) {
  Result<UsageEventsFingerprint> current = usage_events_fingerprint(session_folder);
  if (!current) return fail(std::move(current.error()));
  const fs::path file = session_folder / kSessionUsageSummaryFile;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return aggregate_session_usage(session_folder);
  Result<std::string> text = read_file_text(file);
  if (!text) return fail("Failed to read " + file.string() + ": " + text.error());
  Result<JsonDocument> doc = parse_json_document(*text);
  if (!doc) return aggregate_session_usage(session_folder);
  Result<SessionUsageSummary> stored = read_json<SessionUsageSummary>(*doc);
  if (!stored) return aggregate_session_usage(session_folder);

  bool rewrite = false;
  // A zero may mean that the count stands only under the legacy tokens object. The value found
  // there is kept, and written back below, only if the summary passes the check that follows; a
  // rebuild takes the counts from the log and discards it.
  if (stored->provider_tokens.cache_read_input == 0) {
    if (const std::uint64_t legacy = legacy_cached_input(doc->value())) {
      stored->provider_tokens.cache_read_input = legacy;
      stored->provider_tokens.observed = true;
      rewrite = true;
    }
  }
  // A summary of another schema version, or one without a fingerprint, cannot be matched to the
  // log and is rebuilt like an outdated one.
  const bool trusted = stored->schema_version == kSessionUsageSchemaVersion && stored->source_events &&
                       *stored->source_events == *current;
  if (!trusted) return aggregate_session_usage(session_folder);
  if (rewrite) {
    if (Status s = write_session_usage_summary(session_folder, *stored); !s) return fail(std::move(s.error()));
  }
  return std::move(*stored);
}

namespace {

// Appends the event, rebuilds the summary and puts it in the session's index row; `what`
// names the event in the failure lines ("payload" or "response").
void record_usage_event(const fs::path& folder, const SessionUsageEvent& event, std::string_view what) {
  // Nothing is returned to the caller: recording is a side task, and its failures end as log lines
  // that name the request.
  const std::string record_failed =
      concat("[session_usage] Failed to record ", what, " usage for request ", event.request_id, ": ");
  // Without the appended event there is nothing new to total, so the summary and the index stay as
  // they are.
  if (Status s = append_session_usage_event(folder, event); !s) {
    write_log_line(kLogInfo, record_failed + s.error());
    return;
  }
  Result<SessionUsageSummary> summary = aggregate_session_usage(folder);
  // The event is already in the log at this point, so the next successful rebuild includes it.
  if (!summary) {
    write_log_line(kLogInfo, record_failed + summary.error());
    return;
  }
  if (Status s = update_session_index_usage(event.session_id, *summary); !s) {
    write_log_line(kLogInfo, "[session_usage] Failed to update session index usage for request " + event.request_id +
                                 ": " + s.error());
  }
}

std::uint64_t usage_timestamp_ms() {
  // The event's time is unsigned, so a clock set before 1970 is recorded as 0 and does not wrap to
  // a huge value.
  const std::int64_t ms = now_epoch_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// Records that a request was sent, without any token counts. Each attempt is an event of its own,
// told apart by its step and attempt numbers.
void record_payload_usage_event(const PayloadUsage& usage) {
  record_usage_event(usage.session_folder,
                     SessionUsageEvent{.type = SessionUsageEvent::Type::payload_sent,
                                       .session_id = usage.session_id,
                                       .request_id = usage.request_id,
                                       .step = usage.step,
                                       .attempt = usage.attempt,
                                       .timestamp_ms = usage_timestamp_ms(),
                                       .provider = usage.provider,
                                       .model = usage.model},
                     "payload");
}

// Gives the input tokens that were neither read from nor written to the cache, so that adding the
// separate cache counts does not count them twice. For the two providers named here the cached
// part is subtracted: 1000 input tokens with 600 read and 100 created give 300. For other
// providers the number is taken as it is.
std::uint64_t recorded_input_tokens(std::string_view provider, const ProviderUsage& usage) {
  const std::uint64_t cached = saturating_add(usage.cache_read_input_tokens, usage.cache_creation_input_tokens);
  // When the cached part exceeds the input, the input is kept unchanged, because the unsigned
  // subtraction would wrap.
  if ((provider == "openai" || provider == "gemini") && usage.input_tokens >= cached)
    return usage.input_tokens - cached;
  return usage.input_tokens;
}

void record_response_usage(const ResponseUsage& response) {
  // A response that belongs to no session folder has no log to go to and is left out.
  if (!response.session_folder || response.session_folder->empty()) return;
  record_usage_event(*response.session_folder,
                     SessionUsageEvent{.type = SessionUsageEvent::Type::response_completed,
                                       .session_id = response.session_id,
                                       .request_id = response.request_id,
                                       .step = response.step,
                                       .attempt = response.attempt,
                                       .timestamp_ms = usage_timestamp_ms(),
                                       .provider = response.provider,
                                       .model = response.model,
                                       .provider_input_tokens = recorded_input_tokens(response.provider, response.usage),
                                       .provider_output_tokens = response.usage.output_tokens,
                                       .provider_cache_read_input_tokens = response.usage.cache_read_input_tokens,
                                       .provider_cache_creation_input_tokens = response.usage.cache_creation_input_tokens,
                                       .provider_usage_observed = response.usage.observed},
                     "response");
}

// Hands the summary loader and the payload recorder to the code that calls them through hooks.
// record_response_usage is not registered here, so whoever completes a response has to call it
// directly.
void install_session_usage_hooks() {
  set_session_usage_loader(load_session_usage_summary);
  set_payload_usage_recorder(record_payload_usage_event);
}

}  // namespace halvet
