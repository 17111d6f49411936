#include "infra/robust_json.h"

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t kExcerptChars = 300;

std::optional<Json> try_parse(std::string_view text) {
  Result<Json> value = parse_json_lenient(text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// Drops the first and last line of a reply that opens with a code fence and has more
// than two lines; a carriage return ending a line goes with it.
std::string strip_code_fence(std::string_view text) {
  if (!starts_with(text, "```")) return std::string(text);
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = text.find('\n', start);
    std::string_view line = text.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                                                   : newline - start);
    if (ends_with(line, "\r")) line.remove_suffix(1);
    lines.push_back(line);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  if (lines.size() <= 2) return std::string(text);
  std::string out;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    if (i > 1) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// True when the quote at `quote` ends a string: the next character that is not white
// space is one of , : ] } or there is none.
bool quote_closes_string(std::string_view text, std::size_t quote) {
  std::size_t pos = quote + 1;
  while (pos < text.size()) {
    std::size_t after = pos;
    const char32_t c = next_scalar(text, after);
    if (!is_unicode_whitespace(c)) {
      return c == ',' || c == ':' || c == ']' || c == '}';
    }
    pos = after;
  }
  return true;
}

// Escapes the double quotes inside string values that cannot be a string's end. Only
// ASCII bytes are special, and no byte of a multi-byte character is ASCII, so the walk
// may go byte by byte.
std::string repair_quotes(std::string_view span) {
  std::string out;
  out.reserve(span.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < span.size(); ++i) {
    const char c = span[i];
    if (!in_string) {
      out.push_back(c);
      if (c == '"') in_string = true;
    } else if (c == '\\') {
      out.push_back(c);
      if (i + 1 < span.size()) out.push_back(span[++i]);
    } else if (c == '"') {
      if (quote_closes_string(span, i)) {
        out.push_back(c);
        in_string = false;
      } else {
        out.append("\\\"");
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string RobustJsonError::message() const {
  if (kind == Kind::empty) return "response is empty";
  return "response is not valid JSON: " + excerpt;
}

std::expected<Json, RobustJsonError> parse_robust_json(std::string_view reply) {
  std::string sanitized;
  if (!is_valid_utf8(reply)) {
    sanitized = sanitize_utf8(reply);
    reply = sanitized;
  }
  const std::string unfenced = strip_code_fence(trim(reply));
  const std::string_view cleaned = trim(unfenced);
  if (cleaned.empty()) return std::unexpected(RobustJsonError{RobustJsonError::Kind::empty, {}});

  if (auto value = try_parse(cleaned)) return std::move(*value);

  const std::size_t open = cleaned.find('{');
  const std::size_t close = cleaned.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    const std::string_view span = cleaned.substr(open, close - open + 1);
    if (auto value = try_parse(span)) return std::move(*value);
    if (auto value = try_parse(repair_quotes(span))) return std::move(*value);
  }
  return std::unexpected(
      RobustJsonError{RobustJsonError::Kind::invalid, std::string(first_chars(cleaned, kExcerptChars))});
}

}  // namespace halvet
