#include "infra/llm/stream/sse.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace halvet {

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Runs of ASCII, the bulk of any stream, are skipped eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;   // no overlong forms
      if (c == 0xED) hi = 0x9F;   // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    }
    // Length of the broken sequence: the bytes that were still a valid prefix.
    std::size_t good = 1;
    bool valid = len != 0;
    for (std::size_t k = 1; valid && k < len; ++k) {
      if (i + k >= n) {
        return Utf8Fault{i, "incomplete utf-8 byte sequence from index " + std::to_string(i)};
      }
      const unsigned char b = p[i + k];
      const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) valid = false;
      else ++good;
    }
    if (!valid) {
      return Utf8Fault{i, "invalid utf-8 sequence of " + std::to_string(good) + " bytes from index " +
                              std::to_string(i)};
    }
    i += len;
  }
  return std::nullopt;
}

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
  std::size_t from = search_from;
  while (start < completed.size()) {
    const std::size_t lf = completed.find('\n', from);
    std::size_t end = lf;
    if (end > start && completed[end - 1] == '\r') --end;
    const std::string_view line(completed.data() + start, end - start);
    if (auto fault = find_utf8_fault(line)) {
      lines.clear();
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

void ProviderUsage::raise_to(const ProviderUsage& seen) {
  input_tokens = std::max(input_tokens, seen.input_tokens);
  output_tokens = std::max(output_tokens, seen.output_tokens);
  cache_read_input_tokens = std::max(cache_read_input_tokens, seen.cache_read_input_tokens);
  cache_creation_input_tokens = std::max(cache_creation_input_tokens, seen.cache_creation_input_tokens);
  observed = observed || seen.observed;
}

}  // namespace halvet
