/*
 * Turns the loosely formatted results of MCP tools into JSON values and judges whether a result
 * reports a failure. Text items go through parse_lenient_json, which tries a strict parser, then a
 * recursive-descent JSON5 parser, then a rewrite of Python literals into JSON;
 * normalize_embedded_json then unpacks JSON still held inside strings. The error check reads the
 * result itself first and the extracted payload second. clone_json_value stands apart and copies a
 * value with its long base64 strings replaced. No state outlives a call, and unreadable text gives
 * an empty optional.
 */
#include "mcp/mcp_result.h"

#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

namespace {

// Looks anywhere in the text for an opening brace followed by an escaped quote, or for a bracket
// followed by a brace. A quoted string without either, such as "[1,2]", therefore does not count
// as an escaped container.
bool has_escaped_container_mark(std::string_view t) {
  return t.find("{\\\"") != std::string_view::npos || t.find("[{") != std::string_view::npos;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// ---- JSON5 --------------------------------------------------------------------------------

class Json5Parser {
 public:
  explicit Json5Parser(std::string_view text) : s_(text) {}

  // The whole text must be one value with optional space and comments around it, so "1 2" fails
  // because pos_ stops before the end.
  std::optional<Json> parse_document() {
    Json value;
    if (!skip_space() || !parse_value(value, 0) || !skip_space() || pos_ != s_.size()) return std::nullopt;
    return value;
  }

 private:
  // Bounds the recursion, and so the stack use, on deeply nested input. The outermost value has
  // depth 0 and a value at depth 256 is refused, so 256 nested brackets parse when the innermost
  // pair is empty.
  static constexpr int kMaxDepth = 256;
  std::string_view s_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= s_.size(); }
  // Gives a NUL at the end of the text, so callers can compare the next character without a bounds
  // check of their own.
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  // White space and comments; false for an unclosed block comment.
  bool skip_space() {
    while (!at_end()) {
      const char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '/') {
        while (!at_end() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else if (c == '/' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '*') {
        const std::size_t end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) return false;
        pos_ = end + 2;
      } else if (static_cast<unsigned char>(c) >= 0x80) {
        // Decodes into a copy of the position, so a character that is not white space stays unread
        // for the caller.
        std::size_t next = pos_;
        const char32_t scalar = next_scalar(s_, next);
        if (!is_unicode_whitespace(scalar) && scalar != 0xFEFF) break;
        pos_ = next;
      } else {
        break;
      }
    }
    return true;
  }

  // Chooses the parser from the first character. Containers get depth + 1 and hand that same depth
  // to their members, which is how nesting counts towards kMaxDepth. What is neither a container,
  // a string nor a known word must be a number.
  bool parse_value(Json& out, int depth) {
    if (depth >= kMaxDepth || at_end()) return false;
    const char c = peek();
    if (c == '{') return parse_object(out, depth + 1);
    if (c == '[') return parse_array(out, depth + 1);
    if (c == '"' || c == '\'') {
      std::string text;
      if (!parse_string(text)) return false;
      out = std::move(text);
      return true;
    }
    if (consume_word("null")) {
      out = nullptr;
      return true;
    }
    if (consume_word("true")) {
      out = true;
      return true;
    }
    if (consume_word("false")) {
      out = false;
      return true;
    }
    return parse_number(out);
  }

  // Moves on only when the word ends there: "null" is taken from "null," but not from "nullable",
  // where the next character continues an identifier.
  bool consume_word(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    const std::size_t after = pos_ + word.size();
    if (after < s_.size() && is_identifier_char(s_[after])) return false;
    pos_ = after;
    return true;
  }

  // Any non-ASCII byte counts as part of an identifier, so unquoted keys in other scripts are read
  // byte by byte without decoding.
  static bool is_identifier_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool is_identifier_char(char c) { return is_identifier_start(c) || (c >= '0' && c <= '9'); }

  // Keeps whole numbers as exact integers where they fit: signed when a minus sign is present,
  // unsigned otherwise. Those out of range, and numbers with a point or an exponent, become
  // doubles.
  bool parse_number(Json& out) {
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    // The sign has been consumed already and is dropped, so -Infinity also reads as null.
    if (consume_word("Infinity") || consume_word("NaN")) {
      out = nullptr;
      return true;
    }
    if (peek() == '0' && pos_ + 1 < s_.size() && (s_[pos_ + 1] == 'x' || s_[pos_ + 1] == 'X')) {
      pos_ += 2;
      const std::size_t start = pos_;
      std::uint64_t value = 0;
      while (!at_end() && is_hex(peek())) {
        // Tests before shifting whether the top four bits are in use, since the shift would lose
        // them. Sixteen F digits still pass, because after fifteen the value equals UINT64_MAX >>
        // 4; a seventeenth digit is refused.
        if (value > (UINT64_MAX >> 4)) return false;
        value = (value << 4) | static_cast<std::uint64_t>(hex_digit_value(s_[pos_++]));
      }
      if (pos_ == start) return false;
      if (negative) {
        // The magnitude of INT64_MIN is one more than INT64_MAX. It is mapped directly, because
        // negating it as a signed 64-bit value would overflow.
        if (value > static_cast<std::uint64_t>(INT64_MAX) + 1) return false;
        out = value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
      } else {
        out = value;
      }
      return true;
    }
    const std::size_t start = pos_;
    bool digits = false;
    bool fraction = false;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      ++pos_;
      digits = true;
    }
    if (peek() == '.') {
      fraction = true;
      ++pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') {
        ++pos_;
        digits = true;
      }
    }
    // At least one digit is needed on either side of the point: "5." and ".5" pass, while "."
    // alone fails.
    if (!digits) return false;
    if (peek() == 'e' || peek() == 'E') {
      fraction = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      const std::size_t exp_start = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      if (pos_ == exp_start) return false;
    }
    // Refuses a number that runs into a letter, such as "12abc", instead of stopping after 12.
    if (!at_end() && is_identifier_char(peek())) return false;
    std::string text(s_.substr(start, pos_ - start));
    if (!fraction) {
      // strtoll and strtoull set errno on overflow but do not clear it on success, so an old value
      // would look like a failure. On overflow control falls through to the double below:
      // 18446744073709551616, one above UINT64_MAX, becomes about 1.8e19.
      errno = 0;
      char* end = nullptr;
      if (negative) {
        const long long v = std::strtoll(("-" + text).c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::int64_t>(v);
          return true;
        }
      } else {
        const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
        if (errno == 0) {
          out = static_cast<std::uint64_t>(v);
          return true;
        }
      }
    }
    if (text.front() == '.') text.insert(text.begin(), '0');
    const double v = std::strtod(text.c_str(), nullptr);
    // A number too large for a double, such as 1e999, becomes null like Infinity, as JSON has no
    // form for it.
    if (!std::isfinite(v)) {
      out = nullptr;
      return true;
    }
    out = negative ? -v : v;
    return true;
  }

  // Expects pos_ on the opening quote and leaves it after the matching one. The other kind of
  // quote is ordinary text inside. Raw line breaks fail unless a backslash precedes them, in which
  // case they vanish from the result.
  bool parse_string(std::string& out) {
    const char quote = s_[pos_++];
    while (true) {
      if (at_end()) return false;
      const char c = s_[pos_++];
      if (c == quote) return true;
      if (c == '\n' || c == '\r') return false;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (at_end()) return false;
      const char e = s_[pos_++];
      switch (e) {
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'v': out.push_back('\v'); break;
        case '0':
          // Refuses "\0" followed by a digit, so that an octal escape is not misread as a NUL and
          // a digit.
          if (!at_end() && peek() >= '0' && peek() <= '9') return false;
          out.push_back('\0');
          break;
        case '\n': break;  // line continuation
        case '\r':
          if (peek() == '\n') ++pos_;
          break;
        case 'x': {
          if (pos_ + 2 > s_.size() || !is_hex(s_[pos_]) || !is_hex(s_[pos_ + 1])) return false;
          append_utf8(out, static_cast<char32_t>(hex_digit_value(s_[pos_]) * 16 + hex_digit_value(s_[pos_ + 1])));
          pos_ += 2;
          break;
        }
        case 'u': {
          char32_t unit = 0;
          if (!read_hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            char32_t low = 0;
            if (read_hex4(low) && low >= 0xDC00 && low <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          append_utf8(out, (unit >= 0xD800 && unit <= 0xDFFF) ? char32_t{0xFFFD} : unit);
          break;
        }
        default:
          if (e >= '1' && e <= '9') return false;
          out.push_back(e);
      }
    }
  }

  // On success reads exactly four digits and moves past them; on failure pos_ stays where it was,
  // though out may hold a partial value.
  bool read_hex4(char32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (!is_hex(s_[pos_ + i])) return false;
      out = out * 16 + static_cast<char32_t>(hex_digit_value(s_[pos_ + i]));
    }
    pos_ += 4;
    return true;
  }

  bool parse_key(std::string& out) {
    if (peek() == '"' || peek() == '\'') return parse_string(out);
    if (!is_identifier_start(peek())) return false;
    const std::size_t start = pos_;
    while (!at_end() && is_identifier_char(peek())) ++pos_;
    out = std::string(s_.substr(start, pos_ - start));
    return true;
  }

  bool parse_object(Json& out, int depth) {
    ++pos_;
    // Set before any member is read, so "{}" yields an empty object rather than null.
    out = Json::object();
    if (!skip_space()) return false;
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      std::string key;
      if (!parse_key(key) || !skip_space() || peek() != ':') return false;
      ++pos_;
      if (!skip_space()) return false;
      Json value;
      if (!parse_value(value, depth)) return false;
      // Assignment by key means a repeated key keeps its last value.
      out[key] = std::move(value);
      if (!skip_space()) return false;
      if (peek() == ',') {
        ++pos_;
        if (!skip_space()) return false;
        // A closing brace may follow a comma, but a second comma may not, because parse_key
        // refuses it.
        if (peek() == '}') {
          ++pos_;
          return true;
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return false;
    }
  }

  // Works like parse_object with values alone. "[1,]" gives one element, while "[1,,2]" fails
  // since parse_value finds no value at the second comma.
  bool parse_array(Json& out, int depth) {
    ++pos_;
    out = Json::array();
    if (!skip_space()) return false;
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      Json value;
      if (!parse_value(value, depth)) return false;
      out.push_back(std::move(value));
      if (!skip_space()) return false;
      if (peek() == ',') {
        ++pos_;
        if (!skip_space()) return false;
        if (peek() == ']') {
          ++pos_;
          return true;
        }
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return false;
    }
  }
};

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether strict JSON, JSON5 or a Python literal could read a text that opens with this
// byte: white space, a comment, a bracket, a quote, a sign, a point, a digit, the first
// letter of null, true, false, Infinity or NaN, or any non-ASCII byte (JSON5 skips Unicode
// white space and a byte order mark). All three parsers refuse any other first byte.
bool may_open_lenient_value(std::string_view text) {
  if (text.empty()) return false;
  const auto c = static_cast<unsigned char>(text.front());
  if (c >= 0x80 || (c >= '0' && c <= '9')) return true;
  return std::string_view(" \t\n\r\v\f/{[\"'+-.ntfIN").find(static_cast<char>(c)) != std::string_view::npos;
}

void append_u_escape(std::string& out, char32_t cp) {
  char buf[12];  // room for any 32-bit value, though callers pass only control characters
  std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
  out += buf;
}

}  // namespace

std::optional<Json> parse_json5(std::string_view text) {
  // The parser copies string bytes as they stand, so checking the encoding first keeps malformed
  // UTF-8 out of the resulting values.
  if (!is_valid_utf8(text)) return std::nullopt;
  return Json5Parser(text).parse_document();
}

// Rewrites the text in one pass and lets the strict parser judge the outcome, so the brackets,
// commas and numbers are not checked here. For example, {'a': True} becomes {"a": true}. Only a
// text opening with a brace or bracket is tried.
std::optional<Json> python_literal_to_json(std::string_view t) {
  if (t.empty() || (t.front() != '{' && t.front() != '[')) return std::nullopt;
  enum class State { outside, dq, sq };
  State state = State::outside;
  bool escape = false;
  std::string out;
  out.reserve(t.size() + 8);
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (state == State::outside) {
      if (c == '"') {
        out.push_back('"');
        state = State::dq;
      } else if (c == '\'') {
        out.push_back('"');
        state = State::sq;
      } else {
        bool replaced = false;
        for (auto [word, json] : {std::pair<std::string_view, std::string_view>{"True", "true"},
                                  {"False", "false"},
                                  {"None", "null"}}) {
          // The neighbours on both sides must not be word characters, so "None" is replaced but
          // the start of "Nonexistent" is not.
          if (t.substr(i, word.size()) == word && (i == 0 || !is_word_char(t[i - 1])) &&
              (i + word.size() >= t.size() || !is_word_char(t[i + word.size()]))) {
            out += json;
            // Steps to the last letter of the word; the loop's own increment moves past it.
            i += word.size() - 1;
            replaced = true;
            break;
          }
        }
        if (!replaced) out.push_back(c);
      }
      continue;
    }
    if (!escape) {
      if (c == '\n' || c == '\r') return std::nullopt;
      if (c == '\\') {
        escape = true;
      } else if (state == State::dq) {
        out.push_back(c);
        if (c == '"') state = State::outside;
      } else if (c == '"') {
        // A double quote is plain text inside single quotes but would end the JSON string, so it
        // gains a backslash.
        out += "\\\"";
      } else if (c == '\'') {
        out.push_back('"');
        state = State::outside;
      } else {
        out.push_back(c);
      }
      continue;
    }
    escape = false;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\'': out.push_back('\''); break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case 'a': out += "\\u0007"; break;
      case 'b': case 'f': case 'n': case 'r': case 't':
        out.push_back('\\');
        out.push_back(c);
        break;
      case 'v': out += "\\u000b"; break;
      case 'x': {
        if (i + 2 >= t.size() || !is_hex(t[i + 1]) || !is_hex(t[i + 2])) return std::nullopt;
        out += "\\u00";
        out += t.substr(i + 1, 2);
        i += 2;
        break;
      }
      case 'u': {
        if (i + 4 >= t.size()) return std::nullopt;
        for (int k = 1; k <= 4; ++k) {
          if (!is_hex(t[i + k])) return std::nullopt;
        }
        out += "\\u";
        out += t.substr(i + 1, 4);
        i += 4;
        break;
      }
      case 'U': {
        if (i + 8 >= t.size()) return std::nullopt;
        char32_t cp = 0;
        for (int k = 1; k <= 8; ++k) {
          if (!is_hex(t[i + k])) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(hex_digit_value(t[i + k]));
        }
        // Rejects values above the Unicode range and surrogates, which have no valid UTF-8 form.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        i += 8;
        switch (cp) {
          case '\\': out += "\\\\"; break;
          case '\b': out += "\\b"; break;
          case '\t': out += "\\t"; break;
          case '\n': out += "\\n"; break;
          case '\f': out += "\\f"; break;
          case '\r': out += "\\r"; break;
          case '"': out += "\\\""; break;
          default:
            // JSON forbids raw control characters below 0x20 in strings, so they go out as
            // escapes; 0x7F to 0x9F are treated alike. Other characters are written as UTF-8.
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
              append_u_escape(out, cp);
            } else {
              append_utf8(out, cp);
            }
        }
        break;
      }
      default:
        // Passes an unknown escape on unchanged, leaving the strict parser to refuse it.
        out.push_back('\\');
        out.push_back(c);
    }
  }
  // An open string or a dangling backslash at the end means the literal was cut short.
  if (state != State::outside || escape) return std::nullopt;
  auto parsed = parse_json_strict(out);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<Json> parse_lenient_json(std::string_view text) {
  // A plain text, the common tool result, is refused on its first byte instead of by
  // three parsers that each scan it whole.
  if (!may_open_lenient_value(text)) return std::nullopt;
  if (auto strict = parse_json_strict(text)) return std::move(*strict);
  if (auto json5 = parse_json5(text)) return json5;
  // Reached by texts such as {'a': None}, where JSON5 accepts the quotes but fails on the word
  // None.
  return python_literal_to_json(text);
}

// Both unpacking a string and stepping into a container use up one level. With depth 4, a string
// holding {"a":"[1]"} is parsed at 4, its object walked at 3, the inner string parsed at 2 and the
// array walked at 1. At 0 the value is returned as it is.
Json normalize_embedded_json(Json value, unsigned depth) {
  if (depth == 0) return value;
  if (value.is_string()) {
    const std::string_view u = trim(value.get_ref<const std::string&>());
    const bool candidate = !u.empty() && (u.front() == '{' || u.front() == '[' ||
                                          (u.front() == '"' && has_escaped_container_mark(u)));
    if (candidate) {
      if (auto parsed = parse_lenient_json(u)) return normalize_embedded_json(std::move(*parsed), depth - 1);
    }
    // A string that does not parse is returned in its original form, with its outer white space.
    return value;
  }
  if (value.is_array()) {
    for (auto& element : value) element = normalize_embedded_json(std::move(element), depth - 1);
    return value;
  }
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) member = normalize_embedded_json(std::move(member), depth - 1);
    return value;
  }
  return value;
}

namespace {

// The primary payload; with `join_texts` false a result without a structured payload gives
// none instead of its joined texts, which only a caller that needs no text may take.
McpPrimaryPayload extract_payload(const Json& result, bool join_texts) {
  McpPrimaryPayload out;
  // A null structuredContent counts as absent, so the text items are still tried.
  if (const Json* structured = json_member(result, "structuredContent"); structured && !structured->is_null()) {
    out.kind = McpPrimaryPayloadKind::structured;
    out.value = normalize_embedded_json(*structured, 4);
    return out;
  }
  const Json* content = json_member(result, "content");
  if (!content || !content->is_array()) return out;
  std::string joined;
  bool any = false;
  std::uint64_t total = 0;
  std::optional<std::string> first_failure;
  for (const Json& item : *content) {
    const Json* text = json_member(item, "text");
    if (!text || !text->is_string()) continue;
    const std::string_view t = trim(text->get_ref<const std::string&>());
    if (t.empty()) continue;
    // The first item that parses wins at once, and texts gathered before it are dropped. Since
    // bare scalars parse too, an item "42" gives a structured payload.
    if (auto parsed = parse_lenient_json(t)) {
      McpPrimaryPayload structured;
      structured.kind = McpPrimaryPayloadKind::structured;
      structured.value = normalize_embedded_json(std::move(*parsed), 4);
      structured.source_chars = scalar_count(t);
      return structured;
    }
    if (!join_texts) continue;
    // Keeps the reason for the first unparsed item only; later items do not overwrite it.
    if (!first_failure) {
      if (t.front() == '"') {
        first_failure = has_escaped_container_mark(t) ? "embedded_container_parse_failed" : "non_container_text";
      } else if (t.front() == '{' || t.front() == '[') {
        first_failure = "container_parse_failed";
      } else {
        first_failure = "non_container_text";
      }
    }
    if (any) joined.push_back('\n');
    joined += t;
    any = true;
    // Counts the trimmed texts without the line breaks that join them: "ab" and "cde" give
    // "ab\ncde" and a total of 5.
    total += scalar_count(t);
  }
  if (!any) return out;
  out.kind = McpPrimaryPayloadKind::text;
  out.value = Json(std::move(joined));
  out.parse_failure = std::move(first_failure);
  out.source_chars = total;
  return out;
}

}  // namespace

McpPrimaryPayload extract_mcp_result_payload(const Json& result) { return extract_payload(result, true); }

bool mcp_result_is_error(const Json& result) {
  // A text payload never reports a failure (only an object does), so a large text result
  // is not copied for this check.
  return mcp_result_is_error(result, extract_payload(result, false));
}

bool mcp_result_is_error(const Json& result, const McpPrimaryPayload& payload) {
  // An "error" member that is an object, a number or null does not count here, only a string with
  // visible content.
  const auto error_text = [](const Json& object) {
    const Json* error = json_member(object, "error");
    return error && error->is_string() && !trim(error->get_ref<const std::string&>()).empty();
  };
  const auto is_error_flag = [](const Json& object) {
    const Json* flag = json_member(object, "isError");
    return flag && flag->is_boolean() && flag->get<bool>();
  };
  if (is_error_flag(result) || error_text(result)) return true;
  // A payload that is an array or scalar has no members to test, so it reports no failure.
  if (!payload.value || !payload.value->is_object()) return false;
  const Json& p = *payload.value;
  if (is_error_flag(p) || error_text(p)) return true;
  const Json* status = json_member(p, "status");
  if (status && status->is_string()) {
    const std::string& s = status->get_ref<const std::string&>();
    return ascii_iequals(s, "failed") || ascii_iequals(s, "error");
  }
  return false;
}

// Recurses through arrays and objects and looks at keys only for string members. Under the key
// "imageBase64", 300 characters become "[redacted base64: 300 chars]", while exactly 256 are kept.
Json clone_json_value(const Json& value) {
  constexpr std::size_t kMaxBase64Chars = 256;
  if (value.is_array()) {
    Json out = Json::array();
    for (const Json& element : value) out.push_back(clone_json_value(element));
    return out;
  }
  if (!value.is_object()) return value;
  Json out = Json::object();
  for (const auto& [key, member] : value.items()) {
    if (member.is_string() && ascii_lower(trim(key)).find("base64") != std::string::npos) {
      const std::size_t chars = scalar_count(member.get_ref<const std::string&>());
      if (chars > kMaxBase64Chars) {
        out[key] = "[redacted base64: " + std::to_string(chars) + " chars]";
        continue;
      }
    }
    out[key] = clone_json_value(member);
  }
  return out;
}

}  // namespace halvet
