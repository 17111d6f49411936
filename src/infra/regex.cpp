#include "infra/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "infra/text.h"

namespace halvet {
namespace {

// Heap that one interpreted match may use for backtracking, in KiB.
constexpr std::uint32_t kHeapLimitKib = 256 * 1024;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

std::string match_error(int rc) {
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
      return "regex match limit exceeded";
    default:
      return "regex match failed: " + pcre2_message(rc);
  }
}

// One match context per thread: the limits are set on it before every call, so a context
// is never shared between threads.
pcre2_match_context* thread_context(std::uint32_t match_limit) {
  struct Holder {
    pcre2_match_context* ctx = pcre2_match_context_create(nullptr);
    ~Holder() { pcre2_match_context_free(ctx); }
  };
  thread_local Holder holder;
  if (holder.ctx == nullptr) return nullptr;
  pcre2_set_match_limit(holder.ctx, match_limit);
  pcre2_set_depth_limit(holder.ctx, match_limit);
  pcre2_set_heap_limit(holder.ctx, kHeapLimitKib);
  return holder.ctx;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// The subject as matched: the input itself when it is valid UTF-8, else its sanitized copy.
struct Subject {
  std::string owned;
  std::string_view text;
  explicit Subject(std::string_view input) {
    if (is_valid_utf8(input)) {
      text = input;
    } else {
      owned = sanitize_utf8(input);
      text = owned;
    }
  }
  Subject(const Subject&) = delete;
  Subject& operator=(const Subject&) = delete;
};

std::size_t next_char_offset(std::string_view s, std::size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// ---- Line-search pattern checks (on the pattern text) ----------------------------------

// Calls `visit(pos)` for every position of the pattern outside escapes, \Q..\E quoting and
// character classes, where a group could open; returns true as soon as `visit` does.
template <class Visit>
bool line_search_scan_groups(std::string_view p, Visit visit) {
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 < p.size() && p[i + 1] == 'Q') {
        const std::size_t end = p.find("\\E", i + 2);
        if (end == std::string_view::npos) return false;
        i = end + 1;
      } else {
        ++i;
      }
      continue;
    }
    if (in_class) {
      if (c == ']') in_class = false;
      continue;
    }
    if (c == '[') {
      in_class = true;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < p.size() && p[i + 1] == '^') ++i;
      if (i + 1 < p.size() && p[i + 1] == ']') ++i;
      continue;
    }
    if (c == '(' && visit(i)) return true;
  }
  return false;
}

bool line_search_has_lookaround(std::string_view p) {
  return line_search_scan_groups(p, [p](std::size_t i) {
    const std::string_view rest = p.substr(i);
    for (std::string_view opener : {"(?=", "(?!", "(?<=", "(?<!", "(*pla:", "(*nla:", "(*plb:", "(*nlb:",
                                    "(*positive_look", "(*negative_look", "(*napla:", "(*naplb:",
                                    "(*non_atomic_positive_look"}) {
      if (rest.starts_with(opener)) return true;
    }
    return false;
  });
}

// Escapes that tie a match to the ends of the whole subject rather than of a line: with
// them a candidate scan over many lines could miss a line, so each line is tried alone.
bool line_search_needs_single_lines(std::string_view p) {
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    const char n = p[i + 1];
    if (n == 'A' || n == 'z' || n == 'Z' || n == 'G') return true;
    ++i;
  }
  return false;
}

// Whether the pattern spells a line feed: the byte itself or an escape of code point 10.
bool line_search_names_line_feed(std::string_view p) {
  if (p.find('\n') != std::string_view::npos) return true;
  auto value_is_lf = [](std::string_view digits, int base) {
    if (digits.empty()) return false;
    unsigned long v = 0;
    for (char d : digits) {
      const int x = hex_digit_value(d);
      if (x < 0 || x >= base) return false;
      v = v * static_cast<unsigned long>(base) + static_cast<unsigned long>(x);
      if (v > 0x10FFFF) return false;
    }
    return v == 10;
  };
  for (std::size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    const char n = p[i + 1];
    const std::string_view rest = p.substr(i + 2);
    if (n == 'n') return true;
    if ((n == 'c') && !rest.empty() && (rest[0] == 'J' || rest[0] == 'j')) return true;
    if (n == 'x' && !rest.empty() && rest[0] == '{') {
      const std::size_t close = rest.find('}');
      if (close != std::string_view::npos && value_is_lf(trim(rest.substr(1, close - 1)), 16)) return true;
    } else if (n == 'x') {
      std::size_t len = 0;
      while (len < 2 && len < rest.size() && hex_digit_value(rest[len]) >= 0) ++len;
      if (value_is_lf(rest.substr(0, len), 16)) return true;
    }
    if (n == 'o' && !rest.empty() && rest[0] == '{') {
      const std::size_t close = rest.find('}');
      if (close != std::string_view::npos && value_is_lf(rest.substr(1, close - 1), 8)) return true;
    }
    if (n == '0' || n == '1') {
      std::size_t len = 0;
      const std::string_view digits = p.substr(i + 1);
      while (len < 3 && len < digits.size() && digits[len] >= '0' && digits[len] <= '7') ++len;
      if (len >= 2 && value_is_lf(digits.substr(0, len), 8)) return true;
    }
    if (n == 'N' && rest.starts_with("{U+")) {
      const std::size_t close = rest.find('}');
      if (close != std::string_view::npos && value_is_lf(rest.substr(3, close - 3), 16)) return true;
    }
    ++i;
  }
  return false;
}

// ---- Required literal of a line-search pattern ---------------------------------------
// The pattern text is read at its top level only; anything the reader does not fully
// understand gives up (no literal), so a literal it returns is one every match contains.

// Bytes of the UTF-8 character led by `lead` (the pattern compiled, so it is valid UTF-8).
std::size_t literal_scan_char_bytes(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether the escape at `j` may take the next character as its argument: \Q quoting, or
// \c naming a control character (\c] or \c) is one character, not a bracket).
bool literal_scan_escape_takes_next(std::string_view p, std::size_t j) {
  return j + 1 < p.size() && (p[j + 1] == 'Q' || p[j + 1] == 'c');
}

// End of the character class opened at `i`; absent for a class holding a nested '[' (a
// POSIX class such as [:alpha:] holds a ']'), \Q quoting or \c.
std::optional<std::size_t> literal_scan_skip_class(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '^') ++j;
  if (j < p.size() && p[j] == ']') ++j;  // a ']' first is a member
  for (; j < p.size(); ++j) {
    if (p[j] == '\\') {
      if (literal_scan_escape_takes_next(p, j)) return std::nullopt;
      ++j;
    } else if (p[j] == '[') {
      return std::nullopt;
    } else if (p[j] == ']') {
      return j + 1;
    }
  }
  return std::nullopt;
}

// End of the group opened at `i`; absent for a verb such as (*ACCEPT), which can end a
// match before the rest of the pattern, or a comment, whose text is not pattern syntax.
std::optional<std::size_t> literal_scan_skip_group(std::string_view p, std::size_t i) {
  std::size_t depth = 0;
  for (std::size_t j = i; j < p.size(); ++j) {
    const char c = p[j];
    if (c == '\\') {
      if (j + 1 < p.size() && p[j + 1] == 'c') return std::nullopt;
      if (j + 1 < p.size() && p[j + 1] == 'Q') {
        const std::size_t end = p.find("\\E", j + 2);
        if (end == std::string_view::npos) return std::nullopt;
        j = end + 1;
      } else {
        ++j;
      }
    } else if (c == '[') {
      auto end = literal_scan_skip_class(p, j);
      if (!end) return std::nullopt;
      j = *end - 1;
    } else if (c == '(') {
      const std::string_view rest = p.substr(j + 1);
      if (rest.starts_with("*") || rest.starts_with("?#")) return std::nullopt;
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return j + 1;
    }
  }
  return std::nullopt;
}

// Group openers that change no option for the rest of the pattern: a plain group, a
// non-capturing, named, atomic or branch-reset group.
bool literal_scan_plain_group(std::string_view p, std::size_t i) {
  const std::string_view rest = p.substr(i + 1);
  if (!rest.starts_with("?")) return !rest.starts_with("*");
  for (std::string_view opener : {"?:", "?>", "?|", "?'", "?P<"}) {
    if (rest.starts_with(opener)) return true;
  }
  if (rest.starts_with("?<") && rest.size() > 2) {
    const auto c = static_cast<unsigned char>(rest[2]);
    return c == '_' || (c < 0x80 && std::isalpha(c) != 0);
  }
  return false;
}

// A {n}, {n,} or {n,m} quantifier at `i`: its end; absent for any other brace.
std::optional<std::size_t> literal_scan_skip_braces(std::string_view p, std::size_t i) {
  const std::size_t close = p.find('}', i);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inside = p.substr(i + 1, close - i - 1);
  if (inside.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
  if (inside.find_first_not_of("0123456789, ") != std::string_view::npos) return std::nullopt;
  return close + 1;
}

// Escapes that stand for a class of characters or an assertion and take no argument.
bool literal_scan_plain_escape(char c) {
  return std::string_view("wWdDsSbBhHvVRXAzZGKtrfea").find(c) != std::string_view::npos;
}

std::string line_search_literal_of(std::string_view p) {
  std::string best, run;
  auto end_run = [&] {
    if (run.size() > best.size()) best = run;
    run.clear();
  };
  // Whether the item ending at `j` is repeated: a quantifier follows, past any \E and
  // empty \Q\E, which the engine ignores.
  auto quantified_at = [&](std::size_t j) {
    for (;;) {
      if (p.substr(j).starts_with("\\E")) {
        j += 2;
      } else if (p.substr(j).starts_with("\\Q\\E")) {
        j += 4;
      } else {
        break;
      }
    }
    return j < p.size() && std::string_view("?*+{").find(p[j]) != std::string_view::npos;
  };
  // A literal character is required only when it is not repeated (a* or a? may be absent,
  // and a+ ends the run of adjacent characters).
  auto literal = [&](std::size_t at, std::size_t bytes, bool quantified) {
    if (quantified) {
      end_run();
    } else {
      run.append(p.substr(at, bytes));
    }
  };
  bool quoted = false;  // inside \Q...\E
  std::size_t i = 0;
  while (i < p.size()) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (quoted) {
      if (p.substr(i).starts_with("\\E")) {
        quoted = false;
        i += 2;
        continue;
      }
      const std::size_t bytes = std::min(literal_scan_char_bytes(c), p.size() - i);
      const std::size_t next = i + bytes;
      literal(i, bytes, p.substr(next).starts_with("\\E") && quantified_at(next));
      i = next;
      continue;
    }
    switch (c) {
      case '\\': {
        if (i + 1 >= p.size()) return {};
        const auto e = static_cast<unsigned char>(p[i + 1]);
        if (e == 'Q') {
          quoted = true;
        } else if (e == 'E') {
          // Ignored by the engine outside quoting.
        } else if (e < 0x80 && std::isalnum(e) == 0) {
          literal(i + 1, 1, quantified_at(i + 2));
        } else if (literal_scan_plain_escape(static_cast<char>(e))) {
          end_run();
        } else {
          return {};  // an escape with an argument, a back-reference, a code point...
        }
        i += 2;
        break;
      }
      case '|':
      case ')':
        return {};
      case '(':
      case '[':
      case '{': {
        // A group, a class or a repeat count: no literal, passed over whole.
        std::optional<std::size_t> end;
        if (c == '(') {
          if (literal_scan_plain_group(p, i)) end = literal_scan_skip_group(p, i);
        } else if (c == '[') {
          end = literal_scan_skip_class(p, i);
        } else {
          end = literal_scan_skip_braces(p, i);
        }
        if (!end) return {};
        end_run();
        i = *end;
        break;
      }
      case '?': case '*': case '+': case '.': case '^': case '$': case ']': case '}':
        end_run();
        ++i;
        break;
      default: {
        const std::size_t bytes = std::min(literal_scan_char_bytes(c), p.size() - i);
        literal(i, bytes, quantified_at(i + bytes));
        i += bytes;
      }
    }
  }
  end_run();
  return best;
}

// How often a byte turns up in ordinary text, roughly: the literal search scans for the
// literal's least common byte.
int literal_byte_commonness(unsigned char b) {
  if (b == ' ') return 100;
  if (b >= 'a' && b <= 'z') return std::string_view("etaoinshrdlu").find(static_cast<char>(b)) != std::string_view::npos ? 90 : 70;
  if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return 40;
  if (b == '\t' || b == '\r' || b == '.' || b == ',') return 45;
  if (b >= 0x80) return 30;
  if (b < 0x20 || b == 0x7F) return 5;
  return 20;  // other punctuation
}

// Finds `needle` in text[from, size) by scanning for its least common byte with memchr and
// comparing around each hit; when hits keep failing (text full of that byte) it hands the
// rest to memmem.
class LiteralFinder {
 public:
  explicit LiteralFinder(std::string_view needle) : needle_(needle) {
    for (std::size_t i = 1; i < needle.size(); ++i) {
      if (literal_byte_commonness(static_cast<unsigned char>(needle[i])) <
          literal_byte_commonness(static_cast<unsigned char>(needle[rare_]))) {
        rare_ = i;
      }
    }
  }

  std::size_t find(std::string_view text, std::size_t from) {
    const std::size_t n = needle_.size();
    if (from > text.size() || text.size() - from < n) return std::string_view::npos;
    if (!use_memmem_) {
      const char* const base = text.data();
      const char* const last = base + (text.size() - n);  // last possible start of a hit
      const char* at = base + from;
      while (at <= last) {
        const void* hit = std::memchr(at + rare_, needle_[rare_], static_cast<std::size_t>(last - at) + 1);
        if (hit == nullptr) return std::string_view::npos;
        const char* start = static_cast<const char*>(hit) - rare_;
        if (std::memcmp(start, needle_.data(), n) == 0) return static_cast<std::size_t>(start - base);
        at = start + 1;
        if (++misses_ > 64 && misses_ * 16 > static_cast<std::size_t>(at - base) - from) {
          use_memmem_ = true;
          from = static_cast<std::size_t>(at - base);
          break;
        }
      }
      if (!use_memmem_) return std::string_view::npos;
    }
    const void* hit = ::memmem(text.data() + from, text.size() - from, needle_.data(), n);
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
  }

 private:
  std::string_view needle_;
  std::size_t rare_ = 0;
  std::size_t misses_ = 0;
  bool use_memmem_ = false;
};

constexpr std::uint32_t kLineSearchNestLimit = 250;
constexpr std::size_t kLineSearchMaxCompiledBytes = 100ull << 20;
constexpr std::uint32_t kLineSearchHeapLimitKib = 256 * 1024;

pcre2_code* line_search_compile(std::string_view pattern, std::uint32_t options, int& error, PCRE2_SIZE& offset) {
  pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
  if (cc == nullptr) {
    error = PCRE2_ERROR_NOMEMORY;
    return nullptr;
  }
  pcre2_set_parens_nest_limit(cc, kLineSearchNestLimit);
  pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, cc);
  pcre2_compile_context_free(cc);
  return code;
}

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  // Line search only: the same pattern with ^ and $ at line feeds, run over many lines at
  // once to find candidate lines (null when the pattern must be tried line by line).
  pcre2_code* candidate_code = nullptr;
  // Line search only: text every match contains (empty when none is known); only lines
  // holding it are handed to the engine.
  std::string literal;
  std::string pattern;
  std::uint32_t match_limit = kDefaultMatchLimit;
  std::uint32_t capture_count = 0;

  ~Impl() {
    pcre2_code_free(code);
    pcre2_code_free(candidate_code);
  }

  // Runs one match on text known to be valid UTF-8 (or on any bytes for a line-search
  // pattern). A JIT stack overflow falls back to the interpreter, whose heap and step
  // limits then decide.
  int exec(std::string_view text, std::size_t start, std::uint32_t options, pcre2_match_data* md,
           const pcre2_code* with = nullptr) const {
    pcre2_match_context* ctx = thread_context(match_limit);
    if (ctx == nullptr) return PCRE2_ERROR_NOMEMORY;
    if (with == nullptr) with = code;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    options |= PCRE2_NO_UTF_CHECK;
    int rc = pcre2_match(with, subject, text.size(), start, options, md, ctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(with, subject, text.size(), start, options | PCRE2_NO_JIT, md, ctx);
    return rc;
  }

  Match build(std::string_view text, int rc, pcre2_match_data* md) const {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    Match m;
    m.groups.resize(capture_count + 1);
    for (std::size_t i = 0; i < m.groups.size() && i < static_cast<std::size_t>(rc); ++i) {
      PCRE2_SIZE s = ov[2 * i], e = ov[2 * i + 1];
      if (s == PCRE2_UNSET) continue;
      // \K can put the start after the end; the text is then empty.
      std::size_t len = e > s ? e - s : 0;
      m.groups[i] = MatchGroup{s, e, std::string(text.substr(s, len))};
    }
    return m;
  }

  Result<std::vector<Match>> all(std::string_view text) const {
    MatchData md(code);
    if (md.data == nullptr) return fail("regex match failed: out of memory");
    std::vector<Match> out;
    std::size_t offset = 0;
    std::uint32_t options = 0;
    while (offset <= text.size()) {
      int rc = exec(text, offset, options, md.data);
      if (rc == PCRE2_ERROR_NOMATCH) {
        if (options == 0 || offset >= text.size()) break;
        // The empty match here was already taken: move one character on.
        offset = next_char_offset(text, offset);
        options = 0;
        continue;
      }
      if (rc < 0) return fail(match_error(rc));
      Match m = build(text, rc, md.data);
      std::size_t start = m.start(), end = m.end();
      out.push_back(std::move(m));
      if (end <= start) {
        // Next try the same place, but refuse another empty match there.
        options = PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED;
        offset = std::max(end, offset);
      } else {
        options = 0;
        offset = end;
      }
    }
    return out;
  }
};

std::optional<std::string_view> Match::group(std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return std::nullopt;
  return std::string_view(groups[index]->text);
}

Regex::Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

Result<Regex> Regex::compile(std::string_view pattern, RegexFlags flags, std::uint32_t match_limit) {
  std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  if (has_flag(flags, RegexFlags::case_insensitive)) options |= PCRE2_CASELESS;
  if (has_flag(flags, RegexFlags::multiline)) options |= PCRE2_MULTILINE;
  if (has_flag(flags, RegexFlags::dotall)) options |= PCRE2_DOTALL;
  if (has_flag(flags, RegexFlags::extended)) options |= PCRE2_EXTENDED;
  if (has_flag(flags, RegexFlags::dollar_endonly)) options |= PCRE2_DOLLAR_ENDONLY;

  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                                   &error, &error_offset, nullptr);
  if (code == nullptr)
    return fail("invalid regex at offset " + std::to_string(error_offset) + ": " + pcre2_message(error));

  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->pattern = std::string(pattern);
  impl->match_limit = match_limit;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);
  // Without JIT support the interpreter runs the same pattern; nothing else changes.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(std::move(impl));
}

Regex Regex::must_compile(std::string_view pattern, RegexFlags flags) {
  auto r = compile(pattern, flags);
  if (!r) throw std::logic_error("built-in pattern " + std::string(pattern) + ": " + r.error());
  return std::move(*r);
}

const std::string& Regex::pattern() const { return impl_->pattern; }

std::size_t Regex::group_count() const { return impl_->capture_count; }

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  std::string n(name);
  int number = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  if (number <= 0) return std::nullopt;
  return static_cast<std::size_t>(number);
}

Result<bool> Regex::is_match(std::string_view subject) const {
  Subject s(subject);
  MatchData md(impl_->code);
  if (md.data == nullptr) return fail("regex match failed: out of memory");
  int rc = impl_->exec(s.text, 0, 0, md.data);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return fail(match_error(rc));
  return true;
}

Result<std::optional<Match>> Regex::find(std::string_view subject, std::size_t start) const {
  Subject s(subject);
  if (start > s.text.size()) return std::optional<Match>{};
  if (start < s.text.size() && (static_cast<unsigned char>(s.text[start]) & 0xC0) == 0x80)
    return fail("regex start offset " + std::to_string(start) + " is inside a character");
  MatchData md(impl_->code);
  if (md.data == nullptr) return fail("regex match failed: out of memory");
  int rc = impl_->exec(s.text, start, 0, md.data);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
  if (rc < 0) return fail(match_error(rc));
  return std::optional<Match>(impl_->build(s.text, rc, md.data));
}

Result<std::vector<Match>> Regex::find_all(std::string_view subject) const {
  Subject s(subject);
  return impl_->all(s.text);
}

Result<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
  Subject s(subject);
  Subject repl(replacement);
  pcre2_match_context* ctx = thread_context(impl_->match_limit);
  if (ctx == nullptr) return fail("regex match failed: out of memory");

  const std::uint32_t base = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY |
                             PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_NO_UTF_CHECK;
  std::string out(s.text.size() + repl.text.size() + 64, '\0');
  auto attempt = [&](std::uint32_t options, PCRE2_SIZE& length) {
    length = out.size();
    return pcre2_substitute(impl_->code, reinterpret_cast<PCRE2_SPTR>(s.text.data()), s.text.size(), 0,
                            options, nullptr, ctx, reinterpret_cast<PCRE2_SPTR>(repl.text.data()),
                            repl.text.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  };
  std::uint32_t options = base;
  PCRE2_SIZE length = 0;
  int rc = attempt(options, length);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT) {
    options |= PCRE2_NO_JIT;
    rc = attempt(options, length);
  }
  if (rc == PCRE2_ERROR_NOMEMORY) {
    // `length` now holds the size needed, terminating zero included.
    out.assign(length, '\0');
    rc = attempt(options, length);
  }
  if (rc < 0) {
    std::string err = match_error(rc);
    if (err == "regex match limit exceeded") return fail(err);
    return fail("regex replacement failed: " + pcre2_message(rc));
  }
  out.resize(length);
  return out;
}

Result<std::vector<std::string>> Regex::split(std::string_view subject) const {
  Subject s(subject);
  auto matches = impl_->all(s.text);
  if (!matches) return fail(matches.error());
  std::vector<std::string> pieces;
  std::size_t last = 0;
  for (const Match& m : *matches) {
    if (m.start() >= last) pieces.emplace_back(s.text.substr(last, m.start() - last));
    last = std::max(last, m.end());
  }
  pieces.emplace_back(s.text.substr(last));
  return pieces;
}

Result<Regex> Regex::compile_line_search(std::string_view pattern) {
  if (line_search_has_lookaround(pattern)) {
    return fail("regex parse error: look-around, including look-ahead and look-behind, is not supported");
  }
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C | PCRE2_MATCH_INVALID_UTF;
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  pcre2_code* code = line_search_compile(pattern, options, error, error_offset);
  if (code == nullptr) {
    return fail("invalid regex at offset " + std::to_string(error_offset) + ": " + pcre2_message(error));
  }
  auto impl = std::make_shared<Impl>();
  impl->code = code;
  impl->pattern = std::string(pattern);
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->capture_count);
  std::uint32_t backrefs = 0, crlf = 0;
  std::size_t size = 0;
  pcre2_pattern_info(code, PCRE2_INFO_BACKREFMAX, &backrefs);
  pcre2_pattern_info(code, PCRE2_INFO_HASCRORLF, &crlf);
  pcre2_pattern_info(code, PCRE2_INFO_SIZE, &size);
  if (backrefs > 0) return fail("regex parse error: backreferences are not supported");
  if (crlf != 0 && line_search_names_line_feed(pattern)) return fail("the literal '\"\\n\"' is not allowed in a regex");
  if (size > kLineSearchMaxCompiledBytes) {
    return fail("Compiled regex exceeds size limit of " + std::to_string(kLineSearchMaxCompiledBytes) + " bytes.");
  }
  impl->literal = line_search_literal_of(pattern);
  if (!line_search_needs_single_lines(pattern)) {
    impl->candidate_code = line_search_compile(pattern, options | PCRE2_MULTILINE, error, error_offset);
    if (impl->candidate_code != nullptr) (void)pcre2_jit_compile(impl->candidate_code, PCRE2_JIT_COMPLETE);
  }
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return Regex(std::move(impl));
}

Result<std::optional<std::size_t>> Regex::next_matching_line(std::string_view text, std::size_t from) const {
  const Impl& impl = *impl_;
  MatchData md(impl.code);
  if (md.data == nullptr) return fail("regex match failed: out of memory");
  auto line_end_of = [&](std::size_t start) {
    const std::size_t lf = text.find('\n', start);
    return lf == std::string_view::npos ? text.size() : lf;
  };
  auto line_matches = [&](std::size_t start, std::size_t end) -> Result<bool> {
    const int rc = impl.exec(text.substr(start, end - start), 0, 0, md.data);
    if (rc == PCRE2_ERROR_NOMATCH) return false;
    if (rc < 0) return fail(match_error(rc));
    return true;
  };
  // A final line feed starts no line; an empty text has none.
  auto is_line_start = [&](std::size_t pos) { return pos < text.size(); };
  if (!impl.literal.empty()) {
    // Only a line holding the literal can match: find the next one, then let the engine
    // decide on that line alone. When most lines hold it without matching, one engine run
    // per line costs more than the scan over many lines below, which takes over.
    LiteralFinder finder(impl.literal);
    const std::size_t began = from;
    std::size_t missed_lines = 0;
    bool dense = false;
    while (is_line_start(from)) {
      if (impl.candidate_code != nullptr && missed_lines > 8 && missed_lines * 512 > from - began) {
        dense = true;
        break;
      }
      const std::size_t at = finder.find(text, from);
      if (at == std::string_view::npos) break;
      const void* lf_before = at == from ? nullptr : ::memrchr(text.data() + from, '\n', at - from);
      const std::size_t start =
          lf_before == nullptr ? from : static_cast<std::size_t>(static_cast<const char*>(lf_before) - text.data()) + 1;
      const std::size_t end = line_end_of(at);
      auto matched = line_matches(start, end);
      if (!matched) return fail(std::move(matched.error()));
      if (*matched) return std::optional<std::size_t>(start);
      ++missed_lines;
      from = end + 1;
    }
    if (!dense) return std::optional<std::size_t>();
  }
  while (is_line_start(from)) {
    if (impl.candidate_code == nullptr) {
      const std::size_t end = line_end_of(from);
      auto matched = line_matches(from, end);
      if (!matched) return fail(std::move(matched.error()));
      if (*matched) return std::optional<std::size_t>(from);
      from = end + 1;
      continue;
    }
    const int rc = impl.exec(text, from, 0, md.data, impl.candidate_code);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return fail(match_error(rc));
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
    const std::size_t match_start = ov[0];
    const std::size_t match_end = ov[1];
    const std::size_t line_start = match_start == 0 ? 0 : [&] {
      const std::size_t lf = text.rfind('\n', match_start - 1);
      return lf == std::string_view::npos || lf < from ? from : lf + 1;
    }();
    if (!is_line_start(line_start)) break;
    const std::size_t end = line_end_of(line_start);
    // A match that stays inside its line is that line's own match; one that runs past the
    // line feed is only a candidate.
    if (match_end <= end && match_start <= end) return std::optional<std::size_t>(line_start);
    auto matched = line_matches(line_start, end);
    if (!matched) return fail(std::move(matched.error()));
    if (*matched) return std::optional<std::size_t>(line_start);
    from = end + 1;
  }
  return std::optional<std::size_t>();
}

const std::string& Regex::required_literal() const { return impl_->literal; }

const Regex& LazyRegex::get() const {
  std::call_once(once_, [this] { regex_.emplace(Regex::must_compile(pattern_, flags_)); });
  return *regex_;
}

}  // namespace halvet
