#pragma once
// Small pieces shared by the streamed model call and its frame parsers: the line splitter
// of a server-sent-event body, the error text with its chain of causes, the cancellation
// test and the token usage record every provider's usage parser fills.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "infra/cancel.h"
#include "infra/result.h"
#include "infra/text.h"  // find_utf8_fault

namespace halvet {

// Token counts one provider reported for one request; each count is the largest value
// seen during a stream, 0 when not reported.
struct ProviderUsage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  bool observed = false;  // the provider reported usage at all
  bool operator==(const ProviderUsage&) const = default;

  // Raises each count to the larger of the two readings; `seen` marks usage as observed
  // when it was.
  void raise_to(const ProviderUsage& seen);
};

// Appends `chunk` to `buffer` (the bytes after the last line feed) and returns the lines
// completed by it, each without its line feed and one carriage return right before it.
// A line that is not strict UTF-8 fails the whole call with
// "Stream contains invalid UTF-8 data: {description}"; the lines cut before it in this
// call are dropped and the bytes after it stay in the buffer.
Result<std::vector<std::string>> push_sse_chunk(std::string& buffer, std::string_view chunk);

// push_sse_chunk without copying the lines: `completed` receives the text of the completed
// lines and `lines` views into it (both replaced on every call; `completed` may hand its
// capacity to `buffer`). The same checks, error and buffer contents.
Status take_sse_lines(std::string& buffer, std::string_view chunk, std::string& completed,
                      std::vector<std::string_view>& lines);

// An error's display text and its chain of causes, the direct cause first.
struct ErrorWithCauses {
  std::string text;
  std::vector<std::string> causes;
};

// "{text}; source[1]: {cause 1}; source[2]: {cause 2}..."
std::string error_with_sources(const ErrorWithCauses& error);


}  // namespace halvet
