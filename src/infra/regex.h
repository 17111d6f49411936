#pragma once
// Regular expressions: PCRE2 in UTF mode with Unicode classes (\w \d \s \b follow Unicode),
// JIT-compiled when the platform allows. A compiled Regex is immutable and may be shared by
// any number of threads; every match uses its own match data.
//
// Subjects that are not valid UTF-8 are matched as their sanitized copy (each ill-formed
// sequence replaced by U+FFFD). Offsets in a Match then refer to that sanitized text, and
// replace_all builds its output from it.
//
// Runaway backtracking ends with the error "regex match limit exceeded" instead of a hang.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"

namespace halvet {

enum class RegexFlags : unsigned {
  none = 0,
  case_insensitive = 1u << 0,  // (?i), Unicode case folding
  multiline = 1u << 1,         // ^ and $ at line breaks
  dotall = 1u << 2,            // . matches \n
  extended = 1u << 3,          // white space and # comments in the pattern are ignored
  dollar_endonly = 1u << 4,    // $ only at the very end of the subject, not before a final \n
};

constexpr RegexFlags operator|(RegexFlags a, RegexFlags b) {
  return static_cast<RegexFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
constexpr bool has_flag(RegexFlags set, RegexFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}

struct MatchGroup {
  std::size_t start = 0;  // byte offsets into the (sanitized) subject
  std::size_t end = 0;
  std::string text;
};

struct Match {
  // groups[0] is the whole match, groups[i] the i-th capture group; nullopt for a group
  // that did not take part in the match.
  std::vector<std::optional<MatchGroup>> groups;

  std::size_t start() const { return groups.front()->start; }
  std::size_t end() const { return groups.front()->end; }
  const std::string& text() const { return groups.front()->text; }
  // Text of group `index`; absent when unset or out of range.
  std::optional<std::string_view> group(std::size_t index) const;
};

class Regex {
 public:
  // Backtracking steps one match may take before it fails with the limit error.
  static constexpr std::uint32_t kDefaultMatchLimit = 10'000'000;

  // Error: "invalid regex at offset N: <PCRE2's message>".
  static Result<Regex> compile(std::string_view pattern, RegexFlags flags = RegexFlags::none,
                               std::uint32_t match_limit = kDefaultMatchLimit);
  // For patterns written into the program: a bad one is a programming error and throws
  // std::logic_error.
  static Regex must_compile(std::string_view pattern, RegexFlags flags = RegexFlags::none);

  const std::string& pattern() const;
  // Number of capture groups (not counting the whole match).
  std::size_t group_count() const;
  // Number of the named group; absent when the pattern has no such name.
  std::optional<std::size_t> group_index(std::string_view name) const;

  Result<bool> is_match(std::string_view subject) const;
  // First match at or after byte `start` (absent when none, or when start is past the
  // end). A start inside a multi-byte character is an error.
  Result<std::optional<Match>> find(std::string_view subject, std::size_t start = 0) const;
  // Every non-overlapping match, left to right; an empty match never repeats at the
  // same position.
  Result<std::vector<Match>> find_all(std::string_view subject) const;
  // Replaces every match. In `replacement`, $1 / ${1} insert a group (empty when unset),
  // ${name} a named group, $$ a literal "$"; a reference to a group that does not exist is
  // an error.
  Result<std::string> replace_all(std::string_view subject, std::string_view replacement) const;
  // The pieces between matches (leading and trailing empty pieces kept).
  Result<std::vector<std::string>> split(std::string_view subject) const;

  // ---- Line search ----------------------------------------------------------------------
  // A pattern for searching text line by line: UTF and Unicode classes, case-sensitive, no
  // multi-line or extended mode, line feed as the newline. Subjects may hold ill-formed
  // UTF-8 (those bytes match nothing). Refused at compile: back-references, look-ahead and
  // look-behind, a pattern that names a line feed (a carriage return is allowed), nesting
  // deeper than 250 and a compiled program over 100 MiB. Match, depth and heap limits end a
  // runaway search with "regex match limit exceeded".
  static Result<Regex> compile_line_search(std::string_view pattern);
  // Start of the first line at or after `from` (a line start of `text`) that the pattern
  // matches on its own, the line taken without its line feed; absent when no later line
  // matches. The text's lines end at each line feed; a final line feed starts no line.
  // Only for patterns made by compile_line_search.
  Result<std::optional<std::size_t>> next_matching_line(std::string_view text, std::size_t from) const;
  // Text that every match of a line-search pattern contains, read from the pattern: the
  // longest run of plain characters outside groups, classes and repeated items, when the
  // pattern has no top-level alternative, option change or construct the reader cannot
  // vouch for; empty when none is known. next_matching_line hands the engine only the
  // lines that hold it (where most lines hold it, it scans as without one), so its results
  // stay the engine's own.
  const std::string& required_literal() const;

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// A pattern compiled on first use and then shared read-only, for namespace-scope or static
// members:  static const LazyRegex kWord{R"(\w+)"};  ...  kWord->find(text)
class LazyRegex {
 public:
  constexpr explicit LazyRegex(const char* pattern, RegexFlags flags = RegexFlags::none) noexcept
      : pattern_(pattern), flags_(flags) {}
  const Regex& get() const;
  const Regex& operator*() const { return get(); }
  const Regex* operator->() const { return &get(); }

 private:
  const char* pattern_;
  RegexFlags flags_;
  mutable std::once_flag once_;
  mutable std::optional<Regex> regex_;
};

}  // namespace halvet

// A fixed pattern compiled once, at its first use, and shared by every thread:
//   if (*HALVET_REGEX(R"(^\d+$)").is_match(text)) ...
#define HALVET_REGEX(...)                                                                     \
  ([]() -> const ::halvet::Regex& {                                                 \
    static const ::halvet::Regex halvet_regex_ =                                    \
        ::halvet::Regex::must_compile(__VA_ARGS__);                                 \
    return halvet_regex_;                                                                     \
  }())
