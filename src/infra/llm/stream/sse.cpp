#include "infra/llm/stream/sse.h"

#include <algorithm>

namespace halvet {

std::optional<Utf8Fault> find_utf8_fault(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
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

Result<std::vector<std::string>> push_sse_chunk(std::string& buffer, std::string_view chunk) {
  // Only the new bytes can hold a line feed; the buffer never does.
  std::size_t search_from = buffer.size();
  buffer.append(chunk);
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t lf = buffer.find('\n', search_from);
    if (lf == std::string::npos) break;
    std::size_t end = lf;
    if (end > start && buffer[end - 1] == '\r') --end;
    std::string_view line(buffer.data() + start, end - start);
    if (auto fault = find_utf8_fault(line)) {
      buffer.erase(0, lf + 1);
      return fail("Stream contains invalid UTF-8 data: " + fault->description);
    }
    lines.emplace_back(line);
    start = lf + 1;
    search_from = start;
  }
  buffer.erase(0, start);
  return lines;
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

Status check_request_cancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) return fail(std::string(kRequestCancelled));
  return ok();
}

void ProviderUsage::raise_to(const ProviderUsage& seen) {
  input_tokens = std::max(input_tokens, seen.input_tokens);
  output_tokens = std::max(output_tokens, seen.output_tokens);
  cache_read_input_tokens = std::max(cache_read_input_tokens, seen.cache_read_input_tokens);
  cache_creation_input_tokens = std::max(cache_creation_input_tokens, seen.cache_creation_input_tokens);
  observed = observed || seen.observed;
}

}  // namespace halvet
