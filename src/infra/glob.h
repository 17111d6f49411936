#pragma once
// Shell-style globs over path texts, compiled into one anchored regular expression each.
//
// Syntax: `?` is any one character and `*` any run of characters, "/" included; `**` as a
// whole path component spans any number of folders, none included; `[...]` is a class of
// characters and ranges, negated by a leading `!` or `^`; `{a,b}` lists alternatives (a
// comma elsewhere is an ordinary character). A backslash stands for "/", never for an
// escape. Matching is case-sensitive and covers the whole text.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/regex.h"
#include "infra/result.h"

namespace halvet {

class GlobSet {
 public:
  // Number of globs in the set.
  std::size_t size() const { return patterns_.size(); }

 private:
  friend Result<GlobSet> compile_glob_set(std::span<const std::string> globs);
  friend bool glob_matches_path(const GlobSet& set, std::string_view path);
  std::vector<Regex> patterns_;
};

// Errors: "error parsing glob '<glob>': <reason>", the reason for instance
// "unclosed character class; missing ']'".
Result<GlobSet> compile_glob_set(std::span<const std::string> globs);

// True when a glob of the set matches the whole text, backslashes taken as "/".
bool glob_matches_path(const GlobSet& set, std::string_view path);

// The regular expression a glob compiles to (exposed for the error texts' tests and for
// callers that combine it with other patterns).
Result<std::string> glob_to_regex(std::string_view glob);

}  // namespace halvet
