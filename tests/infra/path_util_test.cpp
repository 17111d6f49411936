/*
 * Exercises expansion of a leading tilde, canonicalization of paths whose tail may not exist yet,
 * and conversion to forward slashes. The tilde cases run against a redirected home folder, and the
 * canonicalization cases that succeed run against real directories and a symlink in a temporary
 * folder. The slash cases touch no disk.
 */
#include "infra/path_util.h"

#include <gtest/gtest.h>

#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(PathUtil, ExpandHomePath) {
  testing::IsolatedHome home;
  const fs::path h = home.path();
  const struct {
    // A tilde counts only as the first character, and only when alone or followed by a slash or
    // backslash; other text comes back unchanged.
    std::string_view text;
    fs::path expected;
  } cases[] = {
      {"~", h},
      {"~/docs/a.txt", h / "docs/a.txt"},
      {"~\\docs", h / "docs"},
      {"~/", h / ""},
      {"~user/x", "~user/x"},
      {"a/~/b", "a/~/b"},
      {" ~/x", " ~/x"},
      {"/abs/path", "/abs/path"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(expand_home_path(c.text), c.expected);
  }
}

TEST(PathUtil, CanonicalizeLenientResolvesTheExistingPrefix) {
  testing::TempDir dir;
  // The temporary folder may itself be reached through a symlink, which the function would
  // resolve, so the expected paths start from its canonical form.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "real" / "sub");
  fs::create_directory_symlink(real / "real", real / "link");

  const struct {
    fs::path input;
    fs::path expected;
  } cases[] = {
      {real / "real" / "sub", real / "real" / "sub"},
      {real / "link" / "sub" / "new.py", real / "real" / "sub" / "new.py"},
      {real / "link" / "missing" / "deeper" / "x.py", real / "real" / "missing" / "deeper" / "x.py"},
      {real / "real" / "." / "sub" / ".." / "f", real / "real" / "f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.string());
    auto out = canonicalize_lenient(c.input.string());
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.expected.string());
  }
}

TEST(PathUtil, CanonicalizeLenientRefusesRelativePaths) {
  for (std::string_view text : {"rel/x.py", "", "~/x"}) {
    auto out = canonicalize_lenient(text);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "script provenance path '" + std::string(text) + "' must be absolute");
  }
}

TEST(PathUtil, SlashStringOnlyTurnsBackslashes) {
  EXPECT_EQ(path_to_slash_string(fs::path("C:\\work\\out\\report.md")), "C:/work/out/report.md");
  EXPECT_EQ(path_to_slash_string(fs::path("a/./../b/")), "a/./../b/");
  EXPECT_EQ(path_to_slash_string(fs::path("//srv\\x")), "//srv/x");
  // A byte that is not UTF-8 becomes the three bytes of U+FFFD.
  EXPECT_EQ(path_to_slash_string(fs::path("bad\xFF")), "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace halvet
