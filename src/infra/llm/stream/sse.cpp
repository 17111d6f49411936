/*
 * Cuts a streamed body into lines and holds small helpers for error text and usage counts.
 * take_sse_lines does the cutting and keeps the unfinished tail in the caller's buffer between
 * calls; push_sse_chunk wraps it and copies the lines, because its views would die with the local
 * text.
 */
#include "infra/llm/stream/sse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace halvet {

Status take_sse_lines(std::string& buffer, std::string_view chunk, std::string& completed,
                      std::vector<std::string_view>& lines) {
  lines.clear();
  completed.clear();
  const std::size_t last_lf = chunk.rfind('\n');
  if (last_lf == std::string_view::npos) {
    buffer.append(chunk);
    return ok();
  }
  // Only the new bytes can hold a line feed; the buffer never does.
  const std::size_t search_from = buffer.size();
  buffer.append(chunk.substr(0, last_lf + 1));
  completed.swap(buffer);
  buffer.assign(chunk.substr(last_lf + 1));
  std::size_t start = 0;
  // The first search skips the held bytes: with "da" held and "ta: x\r\nev" arriving, it starts at
  // 2, yields "data: x" and leaves "ev".
  std::size_t from = search_from;
  while (start < completed.size()) {
    const std::size_t lf = completed.find('\n', from);
    std::size_t end = lf;
    if (end > start && completed[end - 1] == '\r') --end;
    const std::string_view line(completed.data() + start, end - start);
    // Checked per whole line, since a chunk may end in the middle of a multi-byte character.
    if (auto fault = find_utf8_fault(line)) {
      lines.clear();
      // The lines not yet read go back in front of the tail, keeping the byte order.
      buffer.insert(0, completed, lf + 1);
      return fail("Stream contains invalid UTF-8 data: " + fault->description);
    }
    lines.push_back(line);
    start = from = lf + 1;
  }
  return ok();
}

Result<std::vector<std::string>> push_sse_chunk(std::string& buffer, std::string_view chunk) {
  std::string completed;
  std::vector<std::string_view> views;
  if (Status taken = take_sse_lines(buffer, chunk, completed, views); !taken) return fail(std::move(taken.error()));
  return std::vector<std::string>(views.begin(), views.end());
}

std::string error_with_sources(const ErrorWithCauses& error) {
  std::string out = error.text;
  for (std::size_t i = 0; i < error.causes.size(); ++i) {
    out += "; source[";
    out += std::to_string(i + 1);
    out += "]: ";
    out += error.causes[i];
  }
  return out;
}

// Takes maxima instead of sums, so repeated readings are not counted twice: 12 in and 1 out, then
// 0 and 30, give 12 and 30.
void ProviderUsage::raise_to(const ProviderUsage& seen) {
  input_tokens = std::max(input_tokens, seen.input_tokens);
  output_tokens = std::max(output_tokens, seen.output_tokens);
  cache_read_input_tokens = std::max(cache_read_input_tokens, seen.cache_read_input_tokens);
  cache_creation_input_tokens = std::max(cache_creation_input_tokens, seen.cache_creation_input_tokens);
  observed = observed || seen.observed;
}

}  // namespace halvet
