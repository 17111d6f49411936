/*
 * Checks, repairs, cuts, escapes and converts text held as raw bytes that are expected, but not
 * required, to be UTF-8. Much of it rests on one decoder that takes a scalar at a time and reports
 * how many bytes it used, so a loop over ill-formed input still moves forward; several scans jump
 * over ASCII runs first and decode only the rest. Trimming, prefix and line functions return views
 * into the caller's text, which must outlive them, while the rewriting functions build new
 * strings. Nothing is kept between calls except one locale object made on first use.
 */
#include "infra/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include <locale.h>
#include <unicase.h>
#include <unictype.h>

namespace halvet {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// An ill-formed sequence carries U+FFFD as its value, but so does a correctly encoded U+FFFD (EF
// BF BD), so a caller that must tell them apart has to test `valid`, not the value.
struct Decoded {
  char32_t value;
  std::size_t length;  // bytes consumed: the whole scalar, or the maximal subpart when ill-formed
  bool valid;
};

// Decodes one scalar at p[0..n), n >= 1. The accepted byte ranges are those of the
// well-formed UTF-8 table: the second byte's range depends on the lead so that overlongs,
// surrogates and values above U+10FFFF are refused at the earliest byte. An ill-formed
// sequence consumes its maximal subpart: the lead plus every continuation byte that could
// still have been part of a valid sequence (at least one byte).
inline Decoded decode(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. `need` counts
  // the continuation bytes still to come, and the mask keeps the payload bits of the lead.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};  // continuation byte, C0/C1 or F5..FF
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The text ends inside the sequence. E2 82 at the end stops here with i = 2, so both bytes are
    // consumed together and become a single replacement.
    if (i >= n) return {kReplacement, i, false};
    const unsigned char b = p[i];
    // The offending byte is not consumed, since it may start something valid: E2 28 gives length
    // 1, and 28 is then decoded on its own as "(".
    if (b < lo || b > hi) return {kReplacement, i, false};
    // The narrowed range applies to the second byte only; without this reset a valid later byte
    // would be refused, such as the 80 that ends E0 A0 80.
    lo = 0x80;
    hi = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, then 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// Length of the leading run of ASCII bytes, eight at a time.
inline std::size_t ascii_prefix(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    // The copy avoids an unaligned read through a cast pointer. The mask tests the top bit of all
    // eight bytes, so byte order does not matter; the byte loop below then finds the exact end of
    // the run.
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ULL) break;
  }
  while (i < n && p[i] < 0x80) ++i;
  return i;
}

inline const unsigned char* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

// Byte length of the white-space scalar that ends `text`, or 0. Every white-space scalar
// starts with a byte that is not a continuation byte, so a suffix that matches one is a
// whole scalar whatever precedes it.
std::size_t trailing_space(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const unsigned char* p = bytes(text);
  // An ASCII byte is never part of a longer sequence, so it can be judged alone.
  if (p[n - 1] < 0x80) return is_unicode_whitespace(p[n - 1]) ? 1 : 0;
  if (n >= 2 && p[n - 2] == 0xC2) {
    return (p[n - 1] == 0x85 || p[n - 1] == 0xA0) ? 2 : 0;
  }
  // A three-byte scalar must decode whole and use all three bytes; otherwise a broken tail could
  // be taken for white space and cut off.
  if (n >= 3 && p[n - 3] >= 0xE0 && p[n - 3] <= 0xEF) {
    Decoded d = decode(p + n - 3, 3);
    return (d.valid && d.length == 3 && is_unicode_whitespace(d.value)) ? 3 : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    i += ascii_prefix(p + i, n - i);
    // The ASCII run may have reached the end, and decode() reads its first byte without checking,
    // so it must not be called with nothing left.
    if (i >= n) break;
    Decoded d = decode(p + i, n - i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// Accepts exactly the sequences decode() accepts, but has its own copy of the byte ranges, so a
// change to one must be made in the other. The first fault ends the search, and its text separates
// a sequence cut off by the end of the input from one broken by a wrong byte.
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
      // Reached only while the bytes so far form a valid prefix. "a" followed by E2 82 is reported
      // as incomplete from index 1, whereas E2 28 fails the range test below and is reported as
      // invalid with 1 byte.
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

// Bytes of a lead byte's sequence; 0 for a byte that starts none.
static std::size_t utf8_lead_sequence_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `second` may follow `lead` in a well-formed sequence.
static bool utf8_valid_second_byte(unsigned char lead, unsigned char second) {
  if (lead == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (lead == 0xED) return second >= 0x80 && second <= 0x9F;
  if (lead == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (lead == 0xF4) return second >= 0x80 && second <= 0x8F;
  return second >= 0x80 && second <= 0xBF;
}

// Length of the trailing bytes that begin a well-formed sequence not yet complete.
std::size_t incomplete_utf8_tail(std::string_view bytes) {
  // Three bytes back is enough, because the longest sequence has four and an incomplete one lacks
  // at least one of them.
  for (std::size_t k = 1; k <= 3 && k <= bytes.size(); ++k) {
    const std::size_t start = bytes.size() - k;
    const auto lead = static_cast<unsigned char>(bytes[start]);
    if (lead >= 0x80 && lead < 0xC0) continue;  // a continuation byte: look further back
    const std::size_t need = utf8_lead_sequence_length(lead);
    // Covers a last character that is complete as well as a byte that starts no sequence, for
    // which need is 0. For "a" then E2 82, k = 1 sees a continuation byte, k = 2 finds E2 with
    // need 3, and the result is 2; for C3 A9, need equals k and the result is 0.
    if (need <= k) return 0;
    for (std::size_t i = start + 1; i < bytes.size(); ++i) {
      const auto b = static_cast<unsigned char>(bytes[i]);
      const bool ok = i == start + 1 ? utf8_valid_second_byte(lead, b) : (b >= 0x80 && b <= 0xBF);
      if (!ok) return 0;
    }
    return k;
  }
  return 0;
}

// Replaces what XML 1.0 does not allow as a character, so the byte 01 becomes U+FFFD while tab,
// newline and carriage return stay. Ill-formed bytes arrive from next_scalar() already as U+FFFD.
// Markup characters such as "<" and "&" are not escaped here.
std::string xml_safe_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = next_scalar(text, pos);
    const bool allowed = (c >= 0x20 || c == U'\t' || c == U'\n' || c == U'\r') && c != 0xFFFE && c != 0xFFFF;
    append_utf8(out, allowed ? c : char32_t{0xFFFD});
  }
  return out;
}

// Well-formed text comes back unchanged byte for byte. Each maximal ill-formed subpart becomes one
// U+FFFD of three bytes, so the result can be longer than the input.
std::string sanitize_utf8(std::string_view text) {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = ascii_prefix(p + i, n - i);
    out.append(text.data() + i, run);
    i += run;
    if (i >= n) break;
    Decoded d = decode(p + i, n - i);
    if (d.valid) out.append(text.data() + i, d.length);
    else append_utf8(out, kReplacement);
    i += d.length;
  }
  return out;
}

// Requires pos < text.size(), because the decoder reads the first byte unconditionally. pos moves
// forward by at least one byte even on ill-formed input, which is what ends the loops built on it.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
  Decoded d = decode(bytes(text) + pos, text.size() - pos);
  pos += d.length;
  return d.value;
}

// Tab, newline and carriage return count as controls here, as do DEL and the range U+0080 to
// U+009F.
bool is_control_or_line_separator(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

bool has_control_chars(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    Decoded d = decode(bytes(text) + pos, text.size() - pos);
    pos += d.length;
    // Ill-formed bytes count as control characters, so a false result also means that the text is
    // valid UTF-8.
    if (!d.valid || is_control_or_line_separator(d.value)) return true;
  }
  return false;
}

std::string escape_control_chars(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    Decoded d = decode(bytes(text) + pos, text.size() - pos);
    pos += d.length;
    if (!d.valid) {
      for (std::size_t i = start; i < pos; ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        out += "\\x";
        out += kHex[b >> 4];
        out += kHex[b & 0xF];
      }
    } else if (is_control_or_line_separator(d.value)) {
      out += "\\u";
      // Four digits are enough, since the largest scalar escaped here is U+2029.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(d.value >> shift) & 0xF];
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and values above U+10FFFF have no UTF-8 form; replacing them first keeps the output
  // well formed and the four-byte branch within range.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    // U+20AC splits into 2, 2 and 0x2C, which gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Each ill-formed subpart counts as one, so the result equals the scalar count of the text after
// sanitize_utf8().
std::size_t scalar_count(std::string_view text) {
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = ascii_prefix(p + i, n - i);
    count += run;
    i += run;
    if (i >= n) break;
    i += decode(p + i, n - i).length;
    ++count;
  }
  return count;
}

bool is_ascii(std::string_view text) {
  // Whole blocks without an early exit, so the loop vectorises; the rest a byte at a time.
  const unsigned char* p = bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    std::uint64_t words[8];
    std::memcpy(words, p + i, sizeof words);
    std::uint64_t any = 0;
    // A top bit set in one of the eight words survives the OR, so one test covers all 64 bytes.
    for (std::uint64_t w : words) any |= w;
    if (any & 0x8080808080808080ULL) return false;
  }
  for (; i < n; ++i)
    if (p[i] >= 0x80) return false;
  return true;
}

bool is_unicode_whitespace(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  switch (c) {
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // An ill-formed sequence stops the trimming and stays in the text, even when white space
    // follows it.
    Decoded d = decode(bytes(text) + pos, text.size() - pos);
    if (!d.valid || !is_unicode_whitespace(d.value)) break;
    pos += d.length;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  while (std::size_t len = trailing_space(text)) text.remove_suffix(len);
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

namespace {
inline char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
inline char upper_ascii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }
}  // namespace

// Changes only A to Z. Bytes of multi-byte characters lie outside that range, so UTF-8 text stays
// intact and its length does not change.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower_ascii(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = upper_ascii(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Letters outside ASCII must match byte for byte, so an accented capital does not equal its
    // small form.
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

std::size_t count_byte(std::string_view text, char byte) {
  std::size_t n = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p != end) {
    p = static_cast<const char*>(std::memchr(p, byte, static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    ++n;
    ++p;
  }
  return n;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

namespace {

// Added after the cut and not counted in the limit, so a shortened text can be three characters
// longer than max_chars.
constexpr std::string_view kEllipsis = "...";
constexpr std::size_t kCleanItemChars = 240;

// Byte offset just past the first `max_chars` characters of `text`; `text.size()` when
// the text has no more characters than that.
std::size_t char_prefix_end(std::string_view text, std::size_t max_chars) {
  // Every character takes at least one byte, so a text this short cannot be cut.
  if (text.size() <= max_chars) return text.size();
  std::size_t pos = 0;
  for (std::size_t count = 0; count < max_chars && pos < text.size(); ++count) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      // An ill-formed subpart counts as one character, and the cut never falls inside a
      // well-formed sequence.
      next_scalar(text, pos);
    }
  }
  return pos;
}

struct Fence {
  char mark = 0;         // '`' or '~'; 0 when no fence is open
  std::size_t run = 0;   // length of the opening run
};

// The mark and run length when `line` (without its ending) is a fence line.
std::optional<Fence> fence_line(std::string_view line) {
  std::string_view rest = trim_start(line);
  if (rest.empty() || (rest.front() != '`' && rest.front() != '~')) return std::nullopt;
  const char mark = rest.front();
  std::size_t run = 0;
  while (run < rest.size() && rest[run] == mark) ++run;
  // Two marks or fewer are ordinary inline text, not a fence.
  if (run < 3) return std::nullopt;
  return Fence{mark, run};
}

// Position after the "#" marks where a space must go, or nothing when the line is left
// as it is.
std::optional<std::size_t> heading_gap(std::string_view line) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  // Markdown reads four or more leading spaces as indented code, so such a line is left alone.
  if (spaces > 3) return std::nullopt;
  std::size_t end = spaces;
  while (end < line.size() && line[end] == '#') ++end;
  const std::size_t marks = end - spaces;
  // Seven or more marks make no heading, and a line of marks alone has no title to separate.
  if (marks == 0 || marks > 6 || end == line.size()) return std::nullopt;
  switch (line[end]) {
    case ' ':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return std::nullopt;
    default:
      return end;
  }
}

}  // namespace

std::optional<std::uint64_t> parse_decimal_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so n never wraps. With n = 1844674407370955161, digit 5 passes and
    // gives the largest 64-bit value, while digit 6 lowers the bound by one and is refused.
    if (n > (UINT64_MAX - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Same overflow test as the 64-bit parser, but a leading "+" is refused here.
std::optional<unsigned __int128> parse_decimal_u128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr unsigned __int128 kMax = ~static_cast<unsigned __int128>(0);
  unsigned __int128 n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    if (n > (kMax - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

// Counts the bytes that are not continuation bytes. This equals scalar_count() on well-formed text
// but may differ on broken text: a lone 80 counts 0 here and 1 there.
std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::ranges::count_if(text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  return text.substr(0, char_prefix_end(text, max_chars));
}

std::string_view prefix_at_line_end(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::string_view kept = text.substr(0, max_bytes);
  // Prefers whole lines and keeps the newline: "ab\ncd" limited to 4 bytes gives "ab\n". Only a
  // first line longer than the limit is cut within itself.
  if (const std::size_t line_end = kept.rfind('\n'); line_end != std::string_view::npos) return kept.substr(0, line_end + 1);
  // Back up over continuation bytes to the start of the character the cut falls in.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  // For "a" followed by C3 A9 and a limit of 2, the cut would fall on A9, so end moves back to 1
  // and only "a" is kept. The result may be empty when the first character does not fit.
  return text.substr(0, end);
}

std::string truncate_chars(std::string_view text, std::size_t max_chars) {
  const std::size_t end = char_prefix_end(text, max_chars);
  if (end == text.size()) return std::string(text);
  std::string out;
  out.reserve(end + kEllipsis.size());
  out.append(text.substr(0, end)).append(kEllipsis);
  return out;
}

std::string truncate_with_marker(std::string_view text, std::size_t max_chars) {
  const std::size_t end = char_prefix_end(text, max_chars);
  if (end == text.size()) return std::string(text);
  std::string out;
  out.reserve(end + kTruncationMarker.size());
  out.append(text.substr(0, end)).append(kTruncationMarker);
  return out;
}

std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input means that the "&" of an inserted entity is never escaped again: "a<b"
  // gives "a&lt;b".
  for (const char c : text) {
    switch (c) {
      case '"': out += "&quot;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max_chars) {
  const std::size_t end = char_prefix_end(text, max_chars);
  if (end == text.size()) return std::string(text);
  std::string out;
  out.reserve(end + 3);
  out.append(text.substr(0, end)).append("\u2026");
  return out;
}

std::string join_texts(std::span<const std::string> items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Separators depend on position, not content, so an empty item still takes its place: "a", ""
    // and "b" joined by "," give "a,,b".
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

std::string replace_all_text(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop below would never finish. That loop
  // resumes after the inserted text, which lets "a" be replaced by "aa" without matching its own
  // output.
  if (from.empty()) return text;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string two_decimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::vector<std::string> clean_text_items(std::span<const std::string> items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const std::string& item : items) {
    // Trimming comes first so that outer white space does not use up the limit. An item of 300
    // characters becomes 240 plus "...", and one of white space alone is dropped; order and
    // duplicates are kept.
    const std::string cut = truncate_chars(trim(item), kCleanItemChars);
    const std::string_view cleaned = trim(cut);
    if (!cleaned.empty()) out.emplace_back(cleaned);
  }
  return out;
}

// Turns "##Title" into "## Title" outside fenced code and copies everything else, line endings
// included. Inside a fence a line such as "#include" is code, so `open` remembers the fence from
// line to line; a fence that is never closed protects the rest of the text.
std::string fix_markdown_heading_spacing(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  Fence open;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t next = newline == std::string_view::npos ? text.size() : newline + 1;
    std::string_view line = text.substr(start, next - start);
    std::string_view ending;
    if (newline != std::string_view::npos) {
      // "\r\n" is split off as one unit, so the line examined holds no part of its ending and the
      // original ending can be written back.
      const std::size_t ending_size = line.size() >= 2 && line[line.size() - 2] == '\r' ? 2 : 1;
      ending = line.substr(line.size() - ending_size);
      line.remove_suffix(ending_size);
    }
    start = next;

    if (const auto fence = fence_line(line)) {
      if (open.mark == 0) {
        open = *fence;
      } else if (fence->mark == open.mark && fence->run >= open.run) {
        open = Fence{};
      }
    } else if (open.mark == 0) {
      if (const auto gap = heading_gap(line)) {
        out.append(line.substr(0, *gap)).push_back(' ');
        out.append(line.substr(*gap)).append(ending);
        continue;
      }
    }
    out.append(line).append(ending);
  }
  return out;
}

// Keeps ASCII letters, digits, "_" and "-", turns each other character into one "_" and strips "_"
// from both ends. Different texts can give the same slug, as "a b" and "a_b" do, so the result is
// not a unique key.
std::string sanitize_slug(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) {
      const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '-';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++pos;
    } else {
      next_scalar(text, pos);
      out.push_back('_');
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  // Empty text and text with nothing to keep, such as "!!!", end here, so the slug is never empty.
  if (first == std::string::npos) return "item";
  const std::size_t last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A final newline adds no empty line, but empty lines in between are kept: "a\r\n\nb\n" gives "a",
// "" and "b". A last line without a newline keeps a trailing "\r".
std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, feed - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = feed + 1;
  }
  return lines;
}

std::string unicode_lower(std::string_view text) {
  // The locale is made once and kept for the life of the process.
  static const locale_t kUtf8Locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Ill-formed bytes come back as U+FFFD, so the output is well formed even when the input is
    // not.
    const char32_t c = next_scalar(text, pos);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      continue;
    }
    char32_t lower = c;
    // If the locale could not be made, letters outside ASCII are left as they are and only A to Z
    // are lowered.
    if (kUtf8Locale != static_cast<locale_t>(nullptr))
      lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), kUtf8Locale));
    append_utf8(out, lower);
  }
  return out;
}

std::string unicode_full_lower(std::string_view text) {
  const std::string clean = is_valid_utf8(text) ? std::string(text) : sanitize_utf8(text);
  // Empty text takes this path too, so the library call sees only text with at least one character
  // outside ASCII.
  if (is_ascii(clean)) return ascii_lower(clean);
  std::size_t length = 0;
  // Full mapping can turn one scalar into several: U+0130 becomes "i" plus U+0307, two bytes
  // growing to three. With no buffer passed in, the library allocates the result, which must be
  // released with free().
  std::uint8_t* lowered = u8_tolower(reinterpret_cast<const std::uint8_t*>(clean.data()), clean.size(), nullptr,
                                     nullptr, nullptr, &length);
  // libunistring fails only when it cannot allocate or meets ill-formed input, which the
  // copy above rules out; the one-to-one mapping is the honest fallback.
  if (lowered == nullptr) return unicode_lower(clean);
  std::string out(reinterpret_cast<const char*>(lowered), length);
  std::free(lowered);
  return out;
}

// The Alphabetic property is wider than the letter categories; it also covers letter-like numbers
// such as the Roman numeral U+2160.
bool is_unicode_alphabetic(char32_t c) { return uc_is_property_alphabetic(static_cast<ucs4_t>(c)); }

std::string_view unicode_general_category(char32_t c) {
  const char* name = uc_general_category_name(uc_general_category(static_cast<ucs4_t>(c)));
  return name != nullptr ? std::string_view(name) : std::string_view("Cn");
}

// Works byte by byte, so a two-byte character becomes two escapes: C3 A9 gives "%C3%A9". A "+" in
// the text becomes "%2B", which keeps it distinct from an encoded space.
std::string form_url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string form_url_encode_pairs(std::span<const std::pair<std::string, std::string>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least "=", so a non-empty output means a pair came before, even one
    // whose name and value are both empty.
    if (!out.empty()) out += '&';
    out += form_url_encode(name);
    out += '=';
    out += form_url_encode(value);
  }
  return out;
}

// A "%" without two hex digits after it is copied as it is, so "100%" and "%zz" pass unchanged.
// The decoded bytes may be anything, including NUL or ill-formed UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_digit_value(text[i + 1]);
      const int lo = hex_digit_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skipping the digits means that decoded output is not decoded again: "%2541" gives "%41",
        // not "A".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string form_url_decode(std::string_view text) {
  std::string spaced(text);
  for (char& c : spaced)
    if (c == '+') c = ' ';
  // The plus signs must be replaced before this call; afterwards a "+" that came from "%2B" would
  // also become a space. "a+b%2Bc" gives "a b+c".
  return percent_decode(spaced);
}

}  // namespace halvet
