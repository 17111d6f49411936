#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "infra/files.h"
#include "infra/home.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(Home, HomeVariableWins) {
  testing::IsolatedHome home;
  EXPECT_EQ(home_dir(), home.path());
}

TEST(Home, UnusableHomeFallsBackToPasswordDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path expected = entry->pw_dir;
  const std::optional<std::string> values[] = {std::nullopt, "", "relative/home", std::string("/tmp/caf\xe9")};
  for (const auto& value : values) {
    SCOPED_TRACE(value.value_or("<unset>"));
    ScopedEnv home("HOME", value);
    EXPECT_EQ(home_dir(), expected);
  }
}

TEST(DocumentsDir, FollowsTheDesktopsUserFolders) {
  testing::TempDir dir;
  const fs::path home_path = dir.path() / "home";
  ScopedEnv home("HOME", home_path.string());
  ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv documents_env("XDG_DOCUMENTS_DIR", std::nullopt);
  const fs::path user_dirs = home_path / ".config" / "user-dirs.dirs";
  fs::create_directories(user_dirs.parent_path());
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    fs::path expected;
  };
  const Case cases[] = {
      {nullptr, home_path / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", home_path / "Dokumente"},
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n  XDG_DOCUMENTS_DIR = \"/data/docs\"\n", "/data/docs"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", home_path / "b"},  // the later line wins
      {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home_path},
      {"XDG_DOCUMENTS_DIR=\"$HOME/My \\\"Docs\\\"\"\n", home_path / "My \"Docs\""},  // escaped quotes
      {"XDG_DOCUMENTS_DIR=\"Documents\"\n", home_path / "Documents"},                     // relative: ignored
      {"XDG_DOCUMENTS_DIR=$HOME/Unquoted\n", home_path / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOMEWORK/x\"\n", home_path / "Documents"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/unterminated\n", home_path / "Documents"},
      {"XDG_DOCUMENTS_DIRS=\"/other\"\n", home_path / "Documents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file ? c.file : "<no file>");
    fs::remove(user_dirs);
    if (c.file) {
      ASSERT_TRUE(write_file_atomic(user_dirs, c.file));
    }
    EXPECT_EQ(documents_dir(), c.expected);
  }

  // XDG_CONFIG_HOME, when absolute, holds the file; the variable itself comes first.
  ASSERT_TRUE(write_file_atomic(user_dirs, "XDG_DOCUMENTS_DIR=\"$HOME/FromHome\"\n"));
  const fs::path config = dir.path() / "config";
  fs::create_directories(config);
  ASSERT_TRUE(write_file_atomic(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/FromConfig\"\n"));
  {
    ScopedEnv relative_config("XDG_CONFIG_HOME", "config");
    EXPECT_EQ(documents_dir(), home_path / "FromHome");
  }
  ScopedEnv absolute_config("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(documents_dir(), home_path / "FromConfig");
  {
    ScopedEnv relative("XDG_DOCUMENTS_DIR", "Docs");
    EXPECT_EQ(documents_dir(), home_path / "FromConfig");
  }
  ScopedEnv absolute("XDG_DOCUMENTS_DIR", "/srv/documents");
  EXPECT_EQ(documents_dir(), fs::path("/srv/documents"));
  EXPECT_FALSE(fs::exists(home_path / "FromConfig"));  // nothing is created
}

TEST(AppDataRoot, CreatedUnderHomeOnEveryCall) {
  testing::IsolatedHome home;
  const auto expected = home.path() / "Documents" / "Halvet";
  EXPECT_EQ(app_data_root(), expected);
  EXPECT_TRUE(fs::is_directory(expected));

  fs::remove_all(home.path() / "Documents");
  EXPECT_EQ(app_data_root(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(AppDataRoot, CreationFailureIsThePlainOsError) {
  testing::IsolatedHome home;
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents", "not a folder"));
  EXPECT_EQ(app_data_root().error(), "Not a directory (os error 20)");

  fs::remove(home.path() / "Documents");
  ASSERT_TRUE(create_dir_all(home.path() / "Documents"));
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents" / "Halvet", "file"));
  EXPECT_EQ(app_data_root().error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace halvet
