/*
 * Checks where the program finds the home folder, the desktop's user folders, the XDG base folders
 * and its own data and cache folders. Each answer is built on the one before: the home folder
 * comes from HOME or the password database, a user folder from its variable, then user-dirs.dirs,
 * then a default name, and the data root lies below the documents folder. The lookups depend on
 * the environment, so the tests replace the variables and work in a temporary home. Changing a
 * variable or the file between two calls must change the answer.
 */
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
  // Copies the folder out of the entry, because getpwuid returns a pointer to storage that a later
  // lookup may overwrite.
  const fs::path expected = entry->pw_dir;
  // Four unusable values: unset, empty, relative, and absolute but not valid UTF-8, since the byte
  // 0xe9 stands alone at the end.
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
  // Both variables are unset so that the settings of the desktop running the tests cannot decide
  // the result.
  ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv documents_env("XDG_DOCUMENTS_DIR", std::nullopt);
  const fs::path user_dirs = home_path / ".config" / "user-dirs.dirs";
  fs::create_directories(user_dirs.parent_path());
  struct Case {
    const char* file;  // nullptr: no user-dirs.dirs
    fs::path expected;
  };
  // A line counts when the key matches exactly and the value is in closed quotes and is either
  // absolute or starts with $HOME. "$HOME" must be followed by "/" or the end of the value, so
  // "$HOMEWORK/x" is not expanded. A line that fails any of this is skipped, and the default
  // "Documents" applies.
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
    // Clears the file of the previous round, so the case without one really has none.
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
    // The XDG rules accept absolute paths only. With the relative value ignored, the file under
    // the home folder is read, although another exists in the config folder.
    ScopedEnv relative_config("XDG_CONFIG_HOME", "config");
    EXPECT_EQ(documents_dir(), home_path / "FromHome");
  }
  ScopedEnv absolute_config("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(documents_dir(), home_path / "FromConfig");
  {
    // A relative value counts as unset, so the search goes on to the file instead of failing.
    ScopedEnv relative("XDG_DOCUMENTS_DIR", "Docs");
    EXPECT_EQ(documents_dir(), home_path / "FromConfig");
  }
  ScopedEnv absolute("XDG_DOCUMENTS_DIR", "/srv/documents");
  EXPECT_EQ(documents_dir(), fs::path("/srv/documents"));
  EXPECT_FALSE(fs::exists(home_path / "FromConfig"));  // nothing is created
}

TEST(UserDir, EachFolderFollowsItsOwnLineAndVariable) {
  testing::IsolatedHome home;
  const fs::path config = home.path() / ".config";
  fs::create_directories(config);
  ASSERT_TRUE(write_file_atomic(config / "user-dirs.dirs",
                                "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                "XDG_DOWNLOAD_DIR=\"$HOME/Telechargements\"\n"
                                "XDG_MUSIC_DIR=\"/srv/musik\"\n"
                                "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n"));
  struct Case {
    UserDir which;
    fs::path expected;
  };
  // The first four folders have a line in the file. The other four have none and fall back to
  // their English default names, where publicshare becomes "Public".
  const Case cases[] = {
      {UserDir::desktop, home.path() / "Schreibtisch"},  {UserDir::download, home.path() / "Telechargements"},
      {UserDir::music, "/srv/musik"},                    {UserDir::videos, home.path() / "Videos"},
      {UserDir::documents, home.path() / "Documents"},   {UserDir::pictures, home.path() / "Pictures"},
      {UserDir::publicshare, home.path() / "Public"},    {UserDir::templates, home.path() / "Templates"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    EXPECT_EQ(user_dir(c.which), c.expected);
  }
  // The variable of one folder wins over its line and leaves the others alone.
  home.env("XDG_DOWNLOAD_DIR", "/srv/downloads");
  // The file still names "Telechargements" for this folder, so the result can only come from the
  // variable.
  EXPECT_EQ(user_dir(UserDir::download), fs::path("/srv/downloads"));
  EXPECT_EQ(user_dir(UserDir::desktop), home.path() / "Schreibtisch");
}

TEST(XdgBaseDir, AbsoluteVariablesWinRelativeOnesAreIgnored) {
  testing::IsolatedHome home;
  struct Case {
    XdgBase which;
    const char* variable;
    fs::path fallback;
  };
  const Case cases[] = {{XdgBase::config, "XDG_CONFIG_HOME", home.path() / ".config"},
                        {XdgBase::cache, "XDG_CACHE_HOME", home.path() / ".cache"},
                        {XdgBase::data, "XDG_DATA_HOME", home.path() / ".local/share"},
                        {XdgBase::state, "XDG_STATE_HOME", home.path() / ".local/state"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(xdg_base_dir(c.which), c.fallback);
    {
      // The inner scope ends the relative setting before the absolute one is made, so the two are
      // tested apart.
      ScopedEnv relative(c.variable, "relative/dir");
      EXPECT_EQ(xdg_base_dir(c.which), c.fallback);
    }
    ScopedEnv absolute(c.variable, "/srv/xdg");
    EXPECT_EQ(xdg_base_dir(c.which), fs::path("/srv/xdg"));
  }
}

TEST(AppDataRoot, FollowsTheDesktopsDocumentsUnlessTheEnglishOneHoldsIt) {
  testing::IsolatedHome home;
  fs::create_directories(home.path() / ".config");
  ASSERT_TRUE(write_file_atomic(home.path() / ".config" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"));
  // Two functions share one rule for the place: this one only works it out, while app_data_root()
  // also creates the folder.
  EXPECT_EQ(app_data_root_location(), home.path() / "Dokumente" / "Halvet");
  EXPECT_FALSE(fs::exists(home.path() / "Dokumente"));  // the location alone creates nothing
  EXPECT_EQ(app_data_root(), home.path() / "Dokumente" / "Halvet");
  EXPECT_TRUE(fs::is_directory(home.path() / "Dokumente" / "Halvet"));
  EXPECT_FALSE(fs::exists(home.path() / "Documents"));

  // A root made under the English name before stays where it is.
  fs::create_directories(home.path() / "Documents" / "Halvet");
  // Both folders exist by now, and the one under the English name wins over the one from
  // user-dirs.dirs.
  EXPECT_EQ(app_data_root(), home.path() / "Documents" / "Halvet");
  // A plain file of that name is no root.
  fs::remove_all(home.path() / "Documents");
  ASSERT_TRUE(create_dir_all(home.path() / "Documents"));
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents" / "Halvet", "file"));
  // The plain file is passed over and the folder from user-dirs.dirs is used again, without an
  // error.
  EXPECT_EQ(app_data_root(), home.path() / "Dokumente" / "Halvet");
}

TEST(AppCacheDir, UnderTheXdgCacheFolderOutsideTheDataRoot) {
  testing::IsolatedHome home;
  // The call creates the folder along with its missing parents, so a caller can write there at
  // once.
  EXPECT_EQ(app_cache_dir("downloads"), home.path() / ".cache" / "com.halvet.desktop" / "downloads");
  EXPECT_TRUE(fs::is_directory(home.path() / ".cache" / "com.halvet.desktop" / "downloads"));
  // Asking for the cache folder must not bring the data root into being.
  EXPECT_FALSE(fs::exists(home.app_data()));
  home.env("XDG_CACHE_HOME", (home.path() / "xdg-cache").string());
  // The argument may have several parts; they are all created below the program's own cache
  // folder.
  EXPECT_EQ(app_cache_dir(fs::path("document-fetch") / "docs"),
            home.path() / "xdg-cache" / "com.halvet.desktop" / "document-fetch" / "docs");
  ASSERT_TRUE(write_file_atomic(home.path() / "xdg-cache" / "com.halvet.desktop" / "blocked", "file"));
  // A plain file in the way is reported as an error and not replaced.
  EXPECT_EQ(app_cache_dir("blocked").error(), "File exists (os error 17)");
}

TEST(AppDataRoot, CreatedUnderHomeOnEveryCall) {
  testing::IsolatedHome home;
  const auto expected = home.path() / "Documents" / "Halvet";
  EXPECT_EQ(app_data_root(), expected);
  EXPECT_TRUE(fs::is_directory(expected));

  // Removing the folder between the calls shows that the second call creates it again and does not
  // rely on the first having done so.
  fs::remove_all(home.path() / "Documents");
  EXPECT_EQ(app_data_root(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

TEST(AppDataRoot, CreationFailureIsThePlainOsError) {
  testing::IsolatedHome home;
  // Here the file stands in the place of the parent folder, so nothing can be created below it.
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents", "not a folder"));
  EXPECT_EQ(app_data_root().error(), "Not a directory (os error 20)");

  fs::remove(home.path() / "Documents");
  ASSERT_TRUE(create_dir_all(home.path() / "Documents"));
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents" / "Halvet", "file"));
  // Now the last part of the path is the file. There is no user-dirs.dirs naming another place, so
  // the default location is the only candidate and the call has to fail.
  EXPECT_EQ(app_data_root().error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace halvet
