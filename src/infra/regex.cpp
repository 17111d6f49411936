#include "infra/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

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

}  // namespace

struct Regex::Impl {
  pcre2_code* code = nullptr;
  std::string pattern;
  std::uint32_t match_limit = kDefaultMatchLimit;
  std::uint32_t capture_count = 0;

  ~Impl() { pcre2_code_free(code); }

  // Runs one match on text known to be valid UTF-8. A JIT stack overflow falls back to
  // the interpreter, whose heap and step limits then decide.
  int exec(std::string_view text, std::size_t start, std::uint32_t options, pcre2_match_data* md) const {
    pcre2_match_context* ctx = thread_context(match_limit);
    if (ctx == nullptr) return PCRE2_ERROR_NOMEMORY;
    auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    options |= PCRE2_NO_UTF_CHECK;
    int rc = pcre2_match(code, subject, text.size(), start, options, md, ctx);
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT)
      rc = pcre2_match(code, subject, text.size(), start, options | PCRE2_NO_JIT, md, ctx);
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

const Regex& LazyRegex::get() const {
  std::call_once(once_, [this] { regex_.emplace(Regex::must_compile(pattern_, flags_)); });
  return *regex_;
}

}  // namespace halvet
