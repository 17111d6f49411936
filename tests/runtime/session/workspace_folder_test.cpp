/*
 * Maps session ids to folders under Documents/Halvet in a temporary home and opens those folders
 * through xdg-open. The tests work on real directories, so they also check that resolving a path
 * creates it. For the opener, PATH is narrowed to one folder that holds either a recording script
 * or nothing.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/session/live_session.h"
#include "runtime/session/workspace_folder.h"
#include "support/isolated_home.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;
using testing::TempDir;

class WorkspaceFolder : public testing::IsolatedHomeTest {
 protected:
  SessionTable table_;

  fs::path root() const { return home_.path() / "Documents" / "Halvet"; }
};

TEST_F(WorkspaceFolder, FolderPerSessionIdForm) {
  struct Case {
    const char* name;
    std::optional<std::string> id;
    fs::path expected;
  };
  // No id gives the root, while a blank id gives sessions/default. Slash and colon each turn into
  // an underscore, so a/b:c is one folder a_b_c and not a nested path.
  const Case cases[] = {
      {"no session", std::nullopt, root()},
      {"empty id: the fallback folder", std::string(), root() / "sessions" / "default"},
      {"blank id: the fallback folder", std::string("  "), root() / "sessions" / "default"},
      {"plain id", std::string("s1"), root() / "sessions" / "s1"},
      {"id with separators", std::string("a/b:c"), root() / "sessions" / "a_b_c"},
  };
  for (const Case& c : cases) {
    auto path = session_workspace_path(table_, c.id);
    ASSERT_TRUE(path) << c.name << ": " << path.error();
    EXPECT_EQ(*path, c.expected.string()) << c.name;
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.name;
  }
}

TEST_F(WorkspaceFolder, DeletedSessionFolderComesBackEmpty) {
  auto first = resolve_session_workspace_dir(table_, "s1");
  ASSERT_TRUE(first) << first.error();
  std::ofstream(*first / "notes.txt") << "x";
  // The folder goes together with notes.txt, so the second call has to create it again and cannot
  // just return the earlier path.
  fs::remove_all(*first);
  auto again = resolve_session_workspace_dir(table_, "s1");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *first);
  EXPECT_TRUE(fs::is_directory(*again));
  EXPECT_TRUE(fs::is_empty(*again));
}

TEST_F(WorkspaceFolder, CreationFailureIsTheSystemText) {
  fs::create_directories(root());
  // A regular file named sessions makes creating a child fail with ENOTDIR, which is 20 on Linux.
  std::ofstream(root() / "sessions") << "a file in the way";
  // The session falls back to sessions/default, which cannot be made under a file.
  auto blocked = resolve_session_workspace_dir(table_, "s1");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
}

// The opener gets the absolute folder path as its single argument, whatever the id.
TEST_F(WorkspaceFolder, OpenerReceivesTheAbsoluteFolder) {
  TempDir bin;
  const fs::path seen = bin.path() / "seen";
  {
    std::ofstream script(bin.path() / "xdg-open");
    // Each argument is written in its own brackets, so a path split at a space would show up as
    // several pairs.
    script << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > '" << seen.string() << "'\n";
  }
  fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
  // The script still runs with this narrow PATH because /bin/sh is absolute and printf is a shell
  // builtin.
  ScopedEnv path("PATH", bin.path().string());

  struct Case {
    std::optional<std::string> id;
    fs::path folder;
  };
  // A leading dash must not be taken for an option, and the double quotes become underscores while
  // the ampersand and space stay.
  const Case cases[] = {
      {std::string("-x"), root() / "sessions" / "-x"},
      {std::string("R&D \"q\""), root() / "sessions" / "R&D _q_"},
      {std::nullopt, root()},
  };
  for (const Case& c : cases) {
    // Dropping the last record keeps a call that opened nothing from passing on old text.
    fs::remove(seen);
    Status opened = open_session_folder(table_, c.id);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_EQ(slurp(seen), "[" + c.folder.string() + "]");
    EXPECT_TRUE(fs::is_directory(c.folder));
  }

  // A new session's folder is created with its first chat.md before it is shown.
  EXPECT_TRUE(fs::exists(root() / "sessions" / "-x" / "chat.md"));
}

TEST_F(WorkspaceFolder, OpenerMissingIsAnError) {
  TempDir empty;
  ScopedEnv path("PATH", empty.path().string());
  Status opened = open_session_folder(table_, "s1");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "xdg-open not found");
}

}  // namespace
}  // namespace halvet
