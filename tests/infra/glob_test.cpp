/*
 * Fixes the glob dialect by example: which paths a pattern matches and which error text a
 * malformed pattern gives. Patterns are first compiled into a set, and paths are then matched
 * against the whole set. A pattern has to cover the entire path, and both wildcards may cross
 * folder separators.
 */
#include "infra/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

// Compiles a set of one glob. A glob that fails to compile is reported with its error text and
// then counts as no match, so a case expecting false still fails.
bool glob_test_matches(const std::string& glob, std::string_view path) {
  const std::string globs[] = {glob};
  auto set = compile_glob_set(globs);
  EXPECT_TRUE(set) << glob << ": " << (set ? "" : set.error());
  return set && glob_matches_path(*set, path);
}

TEST(GlobMatches, SyntaxTable) {
  const struct {
    const char* glob;
    const char* path;
    bool matches;
  } cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "sub/dir/a.txt", true},  // "*" crosses "/"
      {"*.txt", "a.TXT", false},         // case-sensitive
      {"?.md", "a.md", true},
      {"?.md", "ab.md", false},
      {"a?b", "a/b", true},  // "?" crosses "/"
      {"**/x.py", "x.py", true},
      {"**/x.py", "a/b/x.py", true},
      {"src/**/x.py", "src/x.py", true},
      {"src/**/x.py", "src/a/b/x.py", true},
      {"src/**/x.py", "lib/a/x.py", false},
      {"src/**", "src/a/b", true},
      {"**", "anything/at/all", true},
      {"[abc].txt", "b.txt", true},
      {"[!abc].txt", "b.txt", false},
      {"[^abc].txt", "d.txt", true},
      {"[a-c]1", "c1", true},
      {"[a-c]1", "d1", false},
      {"[]]", "]", true},
      {"*.{md,txt}", "n.txt", true},
      {"*.{md,txt}", "n.rs", false},
      {"{a,b}/*.py", "b/x.py", true},
      {"a,b", "a,b", true},  // a comma outside braces is a character
      {"a\\b", "a/b", true},  // a backslash stands for "/"
      {"a/b", "a\\b", true},  // and so does one in the path
      {"a.b", "axb", false},  // regex characters are literal
      {"(x)+", "(x)+", true},
      {"x", "xx", false},  // anchored
      {"data_??.csv", "data_01.csv", true},
      {"ümlaut?", "ümlautä", true},
  };
  for (const auto& c : cases) EXPECT_EQ(glob_test_matches(c.glob, c.path), c.matches) << c.glob << " vs " << c.path;
}

TEST(GlobMatches, SetMatchesWhenAnyGlobDoes) {
  const std::vector<std::string> globs = {"*.py", "README"};
  auto set = compile_glob_set(globs);
  ASSERT_TRUE(set);
  // The set keeps one entry per glob.
  EXPECT_EQ(set->size(), 2u);
  EXPECT_TRUE(glob_matches_path(*set, "README"));
  EXPECT_TRUE(glob_matches_path(*set, "a/b.py"));
  EXPECT_FALSE(glob_matches_path(*set, "README.md"));
}

// The message quotes the whole glob before the reason, so in a longer list the faulty entry can be
// told apart.
TEST(CompileGlobSet, ErrorTexts) {
  const struct {
    const char* glob;
    const char* error;
  } cases[] = {
      {"[a", "error parsing glob '[a': unclosed character class; missing ']'"},
      {"x[!", "error parsing glob 'x[!': unclosed character class; missing ']'"},
      {"[z-a]", "error parsing glob '[z-a]': invalid range; 'z' > 'a'"},
      {"{a,b", "error parsing glob '{a,b': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)"},
      {"a}", "error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)"},
      {"{a,{b}}", "error parsing glob '{a,{b}}': nested alternate groups are not allowed"},
  };
  for (const auto& c : cases) {
    const std::string globs[] = {c.glob};
    auto set = compile_glob_set(globs);
    ASSERT_FALSE(set) << c.glob;
    EXPECT_EQ(set.error(), c.error);
  }
}

}  // namespace
}  // namespace halvet
