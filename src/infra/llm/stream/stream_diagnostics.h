#pragma once
// Bounded diagnostics of one streamed model call: a ring of the last excerpts the stream
// delivered, the stall report built from it, and the empty-answer report.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "infra/llm/stream/empty_response.h"
#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/stream_call_identity.h"
#include "infra/llm/token_estimate.h"

namespace halvet {

inline constexpr std::size_t kStreamExcerptRing = 6;
inline constexpr std::size_t kStreamExcerptChars = 700;

// One remembered excerpt of the stream.
struct StreamExcerpt {
  std::string kind;                  // "chunk" or "frame"; the stall report adds "open_frame", "trailing_buffer"
  std::optional<std::string> event;  // the frame's event name; absent for chunks
  std::uint64_t bytes = 0;           // byte length as received
  std::uint64_t chars = 0;           // characters of the whole text before cutting
  std::string data;                  // tail_with_marker(text, 700)
};

// Per-call state; the route raises the counters (saturating_add) as chunks and frames arrive.
struct StreamDiagnostics {
  std::deque<StreamExcerpt> excerpts;  // oldest first, at most kStreamExcerptRing
  std::uint64_t chunk_count = 0;
  std::uint64_t frame_count = 0;
  std::uint64_t byte_count = 0;
};

// The text when it has at most `max_chars` characters, else "...[truncated]" followed by
// its last `max_chars` characters. Ill-formed UTF-8 sequences count one character each.
std::string tail_with_marker(std::string_view text, std::size_t max_chars);

// Appends an excerpt, dropping the oldest when the ring is full. `text` is decoded as
// UTF-8 with ill-formed sequences replaced by U+FFFD; `bytes` is the length as received.
void remember_stream_excerpt(StreamDiagnostics& diagnostics, std::string_view kind, std::optional<std::string> event,
                             std::uint64_t bytes, std::string_view text);

// Logs the `api.stream_stall` event of the call (its session id is not part of it; the
// excerpt itself only in the debug profile, where every excerpt also gets a line).
// `line_buffer` is the unterminated rest of the SSE line buffer; `open_event` /
// `open_data` the frame still being assembled. Never fails and never changes the
// diagnostics.
void log_stream_stall(const StreamCallIdentity& call, std::uint64_t dur_ms, std::string_view status,
                      std::string_view reason, bool saw_stream_payload, const StreamDiagnostics& diagnostics,
                      std::string_view line_buffer, std::string_view open_event, std::string_view open_data);

// The counts an empty answer is reported with.
struct EmptyResponseCounts {
  std::uint64_t assistant_text_chars = 0;
  std::uint64_t thinking_chars = 0;
  std::uint64_t reasoning_replay_chars = 0;
  std::uint64_t block_count = 0;
  std::uint64_t tool_calls = 0;
};

// Builds the report of the call (error cut to 240 characters plus "...[truncated]"),
// emits `api.empty_response` and writes the "[llm] empty chat model response ..." line at
// WARN. The session id is not part of them.
EmptyResponseReport log_empty_response(const StreamCallIdentity& call, std::string_view status,
                                       std::optional<std::string> finish_reason,
                                       const EmptyResponseCounts& counts, bool saw_stream_payload,
                                       const ProviderUsage& usage, std::optional<std::string> error);

}  // namespace halvet
