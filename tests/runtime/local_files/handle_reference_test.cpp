/*
 * Checks the text rules of handle references such as '@session/output/a.png', without creating any
 * files. Parsing splits a reference into a root and an optional suffix; normalising turns a suffix
 * into a clean relative path or refuses it. The remaining tests cover recognising the session root
 * and writing a skill handle as text.
 */
#include "runtime/local_files/handle_reference.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace halvet {
namespace {

TEST(HandleReference, ParseSplitsRootAndSuffix) {
  struct Case {
    std::string text;
    std::string root;
    std::optional<std::string> suffix;
  };
  // The split is at the first '/', and both halves are trimmed. A blank suffix counts as none. A
  // backslash does not split, so '@session\out.md' is one root.
  const Case cases[] = {
      {"  @session  ", "@session", std::nullopt},
      {"@session/", "@session", std::nullopt},
      {"@session/   ", "@session", std::nullopt},
      {"@skillfs:report / docs/a.md", "@skillfs:report", "docs/a.md"},
      {"@session/output/a.png", "@session", "output/a.png"},
      {"@session\\out.md", "@session\\out.md", std::nullopt},
  };
  for (const auto& c : cases) {
    auto ref = parse_path_handle(c.text);
    ASSERT_TRUE(ref) << c.text << ": " << ref.error();
    EXPECT_EQ(ref->root, c.root) << c.text;
    // Copying into a std::string gives both sides the same optional type, and an absent suffix
    // stays distinct from an empty one.
    EXPECT_EQ(ref->suffix ? std::optional<std::string>(std::string(*ref->suffix)) : std::nullopt, c.suffix) << c.text;
  }
}

TEST(HandleReference, ParseErrorsQuoteTheTrimmedText) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Text without a leading '@' is told what a handle looks like; text with '@' but no name before
  // the slash is an invalid handle. Only outer blanks go, so '@ /x' keeps its inner one.
  const Case cases[] = {
      {"session/a", "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got 'session/a'"},
      {"   ", "PATH_HANDLE_REQUIRED: expected handle reference like '@session/...', got ''"},
      {" @/a ", "PATH_HANDLE_REQUIRED: invalid handle '@/a'"},
      {"@", "PATH_HANDLE_REQUIRED: invalid handle '@'"},
      {"@ /x", "PATH_HANDLE_REQUIRED: invalid handle '@ /x'"},
  };
  for (const auto& c : cases) {
    auto ref = parse_path_handle(c.text);
    ASSERT_FALSE(ref) << c.text;
    EXPECT_EQ(ref.error(), c.error);
  }
}

TEST(HandleReference, NormalizeSuffix) {
  struct Case {
    std::string suffix;
    std::string path;  // empty with an error set
    std::string error;
  };
  const std::string abs = "' cannot be absolute";
  const std::string dots = "' cannot use '..'";
  const std::string prefix = "PATH_HANDLE_SCOPE_VIOLATION: handle suffix '";
  // Here backslashes do separate. Empty and '.' parts are dropped and each part is trimmed, so '
  // .. ' is refused like '..', even in 'a/../b', which would stay inside. Errors quote the suffix
  // as given.
  const Case cases[] = {
      {"a\\b/./c", "a/b/c", ""},
      {"a\\b/./c//d", "a/b/c/d", ""},
      {" a / b ", "a/b", ""},
      {"", "", ""},
      {"  ", "", ""},
      {"/etc", "", prefix + "/etc" + abs},
      {"\\etc", "", prefix + "\\etc" + abs},
      // A drive letter is a plain name here; network and verbatim forms start with "\\".
      {"C:/Windows/win.ini", "C:/Windows/win.ini", ""},
      {"a/d:x", "a/d:x", ""},
      {"\\\\server\\share", "", prefix + "\\\\server\\share" + abs},
      {"\\\\?\\C:\\x", "", prefix + "\\\\?\\C:\\x" + abs},
      {"a/../b", "", prefix + "a/../b" + dots},
      {"a/ .. /b", "", prefix + "a/ .. /b" + dots},
      {"..", "", prefix + ".." + dots},
      {"a/...", "a/...", ""},
  };
  for (const auto& c : cases) {
    auto path = normalize_handle_suffix(c.suffix);
    if (c.error.empty()) {
      ASSERT_TRUE(path) << c.suffix << ": " << path.error();
      EXPECT_EQ(path->string(), c.path) << c.suffix;
    } else {
      ASSERT_FALSE(path) << c.suffix;
      EXPECT_EQ(path.error(), c.error);
    }
  }
}

TEST(HandleReference, SessionRootIgnoresCaseButNotLength) {
  EXPECT_TRUE(is_session_handle_root("@session"));
  EXPECT_TRUE(is_session_handle_root("@SeSsIoN"));
  // This text begins with the whole session root, so a mere prefix comparison would wrongly accept
  // it.
  EXPECT_FALSE(is_session_handle_root("@sessions"));
  EXPECT_FALSE(is_session_handle_root("session"));
  EXPECT_FALSE(is_session_handle_root("@sessio"));
}

TEST(HandleReference, SkillSourceHandleText) {
  // The name is trimmed, but the path is copied as it stands: the cases below keep a backslash and
  // outer blanks.
  EXPECT_EQ(format_skillfs_handle(" pdf-tools ", "scripts/run.py"), "@skillfs:pdf-tools/scripts/run.py");
  EXPECT_EQ(format_skillfs_handle("k", "a\\b"), "@skillfs:k/a\\b");
  EXPECT_EQ(format_skillfs_handle("k", " x "), "@skillfs:k/ x ");
}

}  // namespace
}  // namespace halvet
