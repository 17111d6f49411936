/*
 * Cuts stream text down to bounded tails and turns them into log output. While a call runs,
 * remember_stream_excerpt fills a small ring in StreamDiagnostics; on a stall, log_stream_stall
 * copies that ring, appends whatever was only half received, and reports the result as one event
 * plus, in the debug profile, text lines. log_empty_response does not use the ring: it builds a
 * report from the counts it is given, logs it as an event and as a line, and returns it. Cuts are
 * counted in characters, so they do not split a well-formed UTF-8 sequence.
 */
#include "infra/llm/stream/stream_diagnostics.h"

#include <concepts>
#include <limits>
#include <vector>

#include "infra/file_hash.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Budget for the joined excerpts of one stall. Six full excerpts hold 4200 characters before their
// labels, so the oldest text can still drop out at this second cut.
constexpr std::size_t kStallExcerptChars = 1800;
constexpr std::size_t kStallReasonChars = 160;
constexpr std::size_t kEmptyErrorChars = 240;

// Number of characters and the byte offset where the last `max_chars` of them begin.
struct TailSplit {
  std::uint64_t chars = 0;
  // Stays 0 when nothing was cut; a cut skips at least one character, so a value above 0 is also
  // the sign that the marker is due.
  std::size_t tail_start = 0;
};

// Moves past one character; ASCII bytes, the bulk of a stream, skip the decoder.
void skip_scalar(std::string_view text, std::size_t& pos) {
  // The cast matters: where char is signed, a byte from 0x80 up would be negative and pass for
  // ASCII. pos must be below text.size().
  if (static_cast<unsigned char>(text[pos]) < 0x80) {
    ++pos;
  } else {
    next_scalar(text, pos);
  }
}

// Walks the text twice, once to count and once to step over the surplus, because the number to
// skip is known only after the count. For "aébc" and a limit of 2 it counts 4 characters, skips 2
// and returns byte offset 3.
TailSplit split_tail(std::string_view text, std::size_t max_chars) {
  TailSplit split;
  for (std::size_t pos = 0; pos < text.size();) {
    skip_scalar(text, pos);
    ++split.chars;
  }
  // Also guards the unsigned subtraction below, which would wrap for a text shorter than the
  // limit.
  if (split.chars <= max_chars) return split;
  std::uint64_t skip = split.chars - max_chars;
  std::size_t pos = 0;
  while (skip-- > 0) skip_scalar(text, pos);
  split.tail_start = pos;
  return split;
}

// bytes is taken from the caller rather than from text.size(), so the received length is kept even
// if text differs from the raw input. chars covers the whole text, while data holds only its tail.
StreamExcerpt make_excerpt(std::string_view kind, std::optional<std::string> event, std::uint64_t bytes,
                           std::string_view text) {
  const TailSplit split = split_tail(text, kStreamExcerptChars);
  // Splitting first means only the kept tail is repaired and copied. A text of 1000 ASCII
  // characters starts at offset 300, and its last 700 follow the marker.
  std::string data = sanitize_utf8(text.substr(split.tail_start));
  if (split.tail_start > 0) data.insert(0, kTruncationMarker);
  return StreamExcerpt{.kind = std::string(kind), .event = std::move(event), .bytes = bytes, .chars = split.chars,
                       .data = std::move(data)};
}

// A blank name becomes absent, so the reports print "-" for it instead of nothing.
std::optional<std::string> event_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The view points into the given optional, so it must be used while that entry lives; the callers
// consume it within one concat expression.
std::string_view event_or_dash(const std::optional<std::string>& event) {
  return event ? std::string_view(*event) : std::string_view("-");
}


}  // namespace

// Unlike make_excerpt, this leaves ill-formed bytes as they are. The marker comes on top of
// max_chars, so a cut result is longer than the limit.
std::string tail_with_marker(std::string_view text, std::size_t max_chars) {
  const TailSplit split = split_tail(text, max_chars);
  if (split.chars <= max_chars) return std::string(text);
  std::string out(kTruncationMarker);
  out += text.substr(split.tail_start);
  return out;
}

// Eviction comes before the append, so a full ring goes from six to five and back to six and never
// exceeds its size. The counters in diagnostics are left to the caller.
void remember_stream_excerpt(StreamDiagnostics& diagnostics, std::string_view kind, std::optional<std::string> event,
                             std::uint64_t bytes, std::string_view text) {
  while (diagnostics.excerpts.size() >= kStreamExcerptRing) diagnostics.excerpts.pop_front();
  diagnostics.excerpts.push_back(make_excerpt(kind, std::move(event), bytes, text));
}

void log_stream_stall(const StreamCallIdentity& call, std::uint64_t dur_ms, std::string_view status,
                      std::string_view reason, bool saw_stream_payload, const StreamDiagnostics& diagnostics,
                      std::string_view line_buffer, std::string_view open_event, std::string_view open_data) {
  const std::string& provider = call.provider;
  const std::string& endpoint_group = call.route;
  const std::string& request_id = call.request_id;
  const std::uint32_t step = call.step;
  const std::uint64_t attempt = call.attempt;
  // Works on a copy, so the partial entries below never enter the caller's ring.
  std::vector<StreamExcerpt> entries(diagnostics.excerpts.begin(), diagnostics.excerpts.end());
  // Only the test ignores whitespace; the size and the excerpt are taken from the untrimmed data.
  if (!trim(open_data).empty()) {
    entries.push_back(make_excerpt("open_frame", event_name(open_event), open_data.size(), open_data));
  }
  if (!line_buffer.empty()) {
    entries.push_back(make_excerpt("trailing_buffer", std::nullopt, line_buffer.size(), line_buffer));
  }
  // Six remembered excerpts plus both partial ones make eight, so the first two go. The partial
  // entries sit at the end and survive, which keeps the text closest to the stall.
  if (entries.size() > kStreamExcerptRing) {
    entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(entries.size() - kStreamExcerptRing));
  }

  std::string joined;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StreamExcerpt& e = entries[i];
    if (i > 0) joined += '\n';
    // Numbering starts after the cut above, so #1 is the oldest entry that was kept, not the first
    // of the stream.
    joined += concat("#", i + 1, " kind=", e.kind, " event=", event_or_dash(e.event), " bytes=", e.bytes,
                  " chars=", e.chars, " data=", e.data);
  }
  // Keeps the end of the joined text, so the newest entries survive and the result may begin in
  // the middle of an older one.
  const std::string excerpt = tail_with_marker(joined, kStallExcerptChars);
  // Read once, so the event and the lines below follow the same profile even if it changes
  // meanwhile.
  const bool debug = current_log_profile() == LogProfile::debug;

  // Length and hash are sent in every profile, so stalls can be compared without exposing their
  // text. Both describe the cut excerpt with its marker: a cut one counts 1800 plus 14 characters.
  nlohmann::json fields = {
      {"provider", provider},
      {"endpoint_group", endpoint_group},
      {"request_id", request_id},
      {"step", step},
      {"attempt", attempt},
      {"dur_ms", dur_ms},
      {"status", status},
      {"reason", truncate_with_marker(reason, kStallReasonChars)},
      {"saw_stream_payload", saw_stream_payload},
      {"gateway_response_chunk_count", diagnostics.chunk_count},
      {"gateway_response_frame_count", diagnostics.frame_count},
      {"gateway_response_bytes", diagnostics.byte_count},
      {"gateway_response_trailing_bytes", static_cast<std::uint64_t>(line_buffer.size())},
      {"gateway_response_excerpt_chars", static_cast<std::uint64_t>(scalar_count(excerpt))},
      {"gateway_response_hash", short_sha256_hex(excerpt)},
  };
  // Must be added before the next statement, which moves fields away.
  if (debug) fields["gateway_response_excerpt"] = excerpt;
  emit_log_event(kLogWarn, "api.stream_stall", std::move(fields));

  if (!debug) return;
  // Reached when the ring was empty and no partial data was left. One line then records that
  // nothing had arrived, with the reason uncut.
  if (entries.empty()) {
    write_log_line(kLogWarn, concat("[llm] stream_gateway_response_empty provider=", provider,
                                 " endpoint_group=", endpoint_group, " request=", request_id, " step=", step,
                                 " attempt=", attempt, " reason=", reason));
    return;
  }
  // seq matches the # numbers of the joined excerpt. These lines are not subject to the 1800
  // character limit, so entries cut there appear here with all their kept data.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const StreamExcerpt& e = entries[i];
    write_log_line(kLogWarn, concat("[llm] stream_gateway_response provider=", provider, " endpoint_group=",
                                 endpoint_group, " request=", request_id, " step=", step, " attempt=", attempt,
                                 " seq=", i + 1, " kind=", e.kind, " event=", event_or_dash(e.event),
                                 " bytes=", e.bytes, " chars=", e.chars, " data=", e.data));
  }
}

// The report is filled first and both outputs are written from it, so the returned value and the
// logs agree on status, counts and the shortened error.
EmptyResponseReport log_empty_response(const StreamCallIdentity& call, std::string_view status,
                                       std::optional<std::string> finish_reason, const EmptyResponseCounts& counts,
                                       bool saw_stream_payload, const ProviderUsage& usage,
                                       std::optional<std::string> error) {
  EmptyResponseReport report{
      .provider = call.provider,
      .endpoint_group = call.route,
      .request_id = call.request_id,
      .step = call.step,
      .attempt = call.attempt,
      .status = std::string(status),
      .provider_finish_reason = std::move(finish_reason),
      .assistant_text_chars = counts.assistant_text_chars,
      .thinking_chars = counts.thinking_chars,
      .reasoning_replay_chars = counts.reasoning_replay_chars,
      .block_count = counts.block_count,
      .tool_calls = counts.tool_calls,
      .saw_stream_payload = saw_stream_payload,
      .usage = usage,
      .error = std::nullopt,
  };
  // Cut before anything is logged, so the event, the line and the caller all get the short text.
  if (error) report.error = truncate_with_marker(*error, kEmptyErrorChars);
  // The placeholders serve the logs only; in the returned report a missing finish reason or error
  // stays absent.
  const std::string finish = report.provider_finish_reason.value_or("none");
  const std::string error_code = report.error.value_or("");

  emit_log_event(kLogWarn, "api.empty_response",
                 nlohmann::json{
                     {"provider", report.provider},
                     {"endpoint_group", report.endpoint_group},
                     {"request_id", report.request_id},
                     {"step", report.step},
                     {"attempt", report.attempt},
                     {"status", report.status},
                     {"provider_finish_reason", finish},
                     {"assistant_text_chars", report.assistant_text_chars},
                     {"thinking_chars", report.thinking_chars},
                     {"reasoning_replay_chars", report.reasoning_replay_chars},
                     {"block_count", report.block_count},
                     {"tool_calls", report.tool_calls},
                     {"saw_stream_payload", report.saw_stream_payload},
                     {"provider_usage_observed", usage.observed},
                     {"provider_input_tokens", usage.input_tokens},
                     {"provider_output_tokens", usage.output_tokens},
                     {"provider_cache_read_input_tokens", usage.cache_read_input_tokens},
                     {"provider_cache_creation_input_tokens", usage.cache_creation_input_tokens},
                     {"error_code", error_code},
                 });
  // Carries the same values as the event under partly different keys: request for request_id,
  // finish_reason for provider_finish_reason, error for error_code. A search across both outputs
  // needs both spellings.
  write_log_line(
      kLogWarn,
      concat("[llm] empty chat model response provider=", report.provider, " endpoint_group=", report.endpoint_group,
          " request=", report.request_id, " step=", report.step, " attempt=", report.attempt,
          " status=", report.status, " finish_reason=", finish,
          " assistant_text_chars=", report.assistant_text_chars, " thinking_chars=", report.thinking_chars,
          " reasoning_replay_chars=", report.reasoning_replay_chars, " block_count=", report.block_count,
          " tool_calls=", report.tool_calls, " saw_stream_payload=", bool_text(report.saw_stream_payload),
          " provider_usage_observed=", bool_text(usage.observed), " provider_input_tokens=", usage.input_tokens,
          " provider_output_tokens=", usage.output_tokens,
          " provider_cache_read_input_tokens=", usage.cache_read_input_tokens,
          " provider_cache_creation_input_tokens=", usage.cache_creation_input_tokens, " error=", error_code));
  return report;
}

}  // namespace halvet
