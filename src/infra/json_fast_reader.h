#pragma once
// A quick reader of well-formed JSON text that feeds the same SAX interface as nlohmann's
// parser (start_object, key, string, number_*, ...), in the same order and with the same
// values. nlohmann's lexer reads byte by byte through its input adapter and keeps a copy of
// every token; this one scans runs of plain string bytes at once and converts numbers with
// std::from_chars.
//
// It reads only text that is plainly well-formed: any syntax error, any ill-formed UTF-8,
// a byte order mark, a number whose conversion is not exact (an out-of-range float) or a
// callback that returns false ends the read with false, and the caller then parses again
// with nlohmann's parser, whose result and error text stand. So it never decides what is
// an error, and what it accepts it reads exactly as nlohmann does:
//   - an integer without fraction or exponent is number_unsigned (no '-') or
//     number_integer ('-', "-0" included) when it fits 64 bits, else number_float;
//   - a float is the correctly rounded double of its text (as strtod gives it);
//   - \uXXXX escapes become UTF-8, a surrogate pair one four-byte sequence;
//   - only space, tab, line feed and carriage return are white space; after the value
//     only white space may follow.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "infra/text.h"

namespace halvet::json_detail {

class FastJsonReader {
 public:
  explicit FastJsonReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  // True when the whole text was read and every callback accepted its value.
  template <class Sax>
  bool read(Sax& sax) {
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF) return false;  // a byte order mark, maybe
    std::vector<char> open;  // '{' or '[' of each container being read
    open.reserve(32);
    skip_white_space();
    for (;;) {
      // One value.
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (!sax.start_object(static_cast<std::size_t>(-1))) return false;
          skip_white_space();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!sax.end_object()) return false;
            break;
          }
          open.push_back('{');
          if (!read_key(sax)) return false;
          continue;
        case '[':
          ++p_;
          if (!sax.start_array(static_cast<std::size_t>(-1))) return false;
          skip_white_space();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!sax.end_array()) return false;
            break;
          }
          open.push_back('[');
          continue;
        case '"':
          if (!read_string() || !sax.string(buffer_)) return false;
          break;
        case 't':
          if (!literal("true") || !sax.boolean(true)) return false;
          break;
        case 'f':
          if (!literal("false") || !sax.boolean(false)) return false;
          break;
        case 'n':
          if (!literal("null") || !sax.null()) return false;
          break;
        default:
          if (!read_number(sax)) return false;
          break;
      }
      // The value is complete: close what ends here, then go on with the next member.
      for (;;) {
        skip_white_space();
        if (open.empty()) return p_ == end_;
        if (p_ == end_) return false;
        const char c = *p_++;
        if (c == ',') {
          skip_white_space();
          if (open.back() == '{' && !read_key(sax)) return false;
          break;
        }
        if (open.back() == '{' && c == '}') {
          open.pop_back();
          if (!sax.end_object()) return false;
          continue;
        }
        if (open.back() == '[' && c == ']') {
          open.pop_back();
          if (!sax.end_array()) return false;
          continue;
        }
        return false;
      }
    }
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  void skip_white_space() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // A member's key, the ':' and the white space before its value.
  template <class Sax>
  bool read_key(Sax& sax) {
    if (p_ == end_ || *p_ != '"' || !read_string() || !sax.key(buffer_)) return false;
    skip_white_space();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    skip_white_space();
    return true;
  }

  // Four hex digits of a \u escape.
  bool hex4(std::uint32_t& out) {
    if (end_ - p_ < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = *p_++;
      std::uint32_t digit = 0;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      out = out * 16 + digit;
    }
    return true;
  }

  bool read_escape() {
    if (p_ == end_) return false;
    switch (*p_++) {
      case '"': buffer_.push_back('"'); return true;
      case '\\': buffer_.push_back('\\'); return true;
      case '/': buffer_.push_back('/'); return true;
      case 'b': buffer_.push_back('\b'); return true;
      case 'f': buffer_.push_back('\f'); return true;
      case 'n': buffer_.push_back('\n'); return true;
      case 'r': buffer_.push_back('\r'); return true;
      case 't': buffer_.push_back('\t'); return true;
      case 'u': break;
      default: return false;
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // a low surrogate first
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(buffer_, static_cast<char32_t>(cp));
    return true;
  }

  // One well-formed UTF-8 sequence of two to four bytes (no overlong form, no surrogate,
  // nothing past U+10FFFF).
  bool read_utf8_sequence() {
    const std::string_view rest(p_, static_cast<std::size_t>(end_ - p_));
    std::size_t length = 0;
    if (next_scalar(rest, length) == 0xFFFD && rest.substr(0, length) != "\xEF\xBF\xBD") return false;
    buffer_.append(p_, length);
    p_ += static_cast<std::ptrdiff_t>(length);
    return true;
  }

  // A string from its opening quote into buffer_.
  bool read_string() {
    ++p_;
    buffer_.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
        ++p_;
      }
      buffer_.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!read_escape()) return false;
      } else if (c < 0x20 || !read_utf8_sequence()) {
        return false;
      }
    }
  }

  template <class Sax>
  bool read_number(Sax& sax) {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ != end_ && is_digit(*p_)) ++p_;
    } else {
      return false;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !is_digit(*p_)) return false;
      while (p_ != end_ && is_digit(*p_)) ++p_;
      integral = false;
    }
    if (integral) {
      if (negative) {
        std::int64_t value = 0;
        if (auto [end, ec] = std::from_chars(start, p_, value); ec == std::errc() && end == p_)
          return sax.number_integer(value);
      } else {
        std::uint64_t value = 0;
        if (auto [end, ec] = std::from_chars(start, p_, value); ec == std::errc() && end == p_)
          return sax.number_unsigned(value);
      }
    }
    // A float, or an integer beyond 64 bits (which nlohmann reads as a float too).
    double value = 0;
    auto [end, ec] = std::from_chars(start, p_, value);
    if (ec != std::errc() || end != p_ || !std::isfinite(value)) return false;
    std::string token(start, p_);
    return sax.number_float(value, token);
  }

  const char* p_;
  const char* end_;
  std::string buffer_;  // the string or key being read
};

}  // namespace halvet::json_detail
