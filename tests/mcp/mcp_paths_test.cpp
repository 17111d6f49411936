/*
 * Checks that asking for the MCP state path prepares its folder as a side effect, and how that
 * fails. The tests build a folder tree under an isolated home, call mcp_state_path and inspect the
 * disk afterwards. They fix the folder mode, the refusal of a symbolic link and the Linux error
 * text handed back to the caller.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "infra/files.h"
#include "mcp/mcp_paths.h"
#include "support/isolated_home.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(McpStatePath, CreatesStateFolderOnEveryCallButNotTheFile) {
  testing::IsolatedHome home;
  const fs::path state = home.path() / "Documents" / "Halvet" / "mcp" / ".state";
  for (int call = 0; call < 2; ++call) {
    // Removing the tree before both calls makes the second one create it again, so a result
    // remembered from the first call would fail.
    fs::remove_all(home.path() / "Documents");
    EXPECT_EQ(mcp_state_path(), state / "servers.json");
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_FALSE(fs::exists(state / "servers.json"));
  }
}

TEST(McpStatePath, TheStateFolderIsPrivateAndALinkInItsPlaceIsRefused) {
  testing::IsolatedHome home;
  const fs::path mcp = home.path() / "Documents" / "Halvet" / "mcp";
  ASSERT_TRUE(create_dir_all(mcp / ".state"));
  // Sets mode 0741, wider than allowed, so the call has to narrow an existing folder and not just
  // create new ones correctly.
  fs::permissions(mcp / ".state", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
  ASSERT_TRUE(mcp_state_path());
  struct stat st {};
  ASSERT_EQ(::stat((mcp / ".state").c_str(), &st), 0);
  // The 07777 mask drops the file type bits and keeps the special bits, so a set-group-ID bit
  // would also fail.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A link planted in place of the folder is not followed to narrow another folder.
  fs::remove_all(mcp / ".state");
  ASSERT_TRUE(create_dir_all(home.path() / "elsewhere"));
  fs::permissions(home.path() / "elsewhere", fs::perms::owner_all | fs::perms::group_read);
  fs::create_directory_symlink(home.path() / "elsewhere", mcp / ".state");
  EXPECT_EQ(mcp_state_path().error(), "Too many levels of symbolic links (os error 40)");
  ASSERT_EQ(::stat((home.path() / "elsewhere").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0740u);
}

TEST(McpStatePath, FolderErrorsAreTheOperatingSystemText) {
  testing::IsolatedHome home;
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents", "x"));  // the root's error passes through
  EXPECT_EQ(mcp_state_path().error(), "Not a directory (os error 20)");

  // The plain file must go first, or the folders below could not be created.
  fs::remove(home.path() / "Documents");
  const fs::path root = home.path() / "Documents" / "Halvet";
  ASSERT_TRUE(create_dir_all(root / "mcp"));
  ASSERT_TRUE(write_file_atomic(root / "mcp" / ".state", "x"));  // ".state" cannot be made
  EXPECT_EQ(mcp_state_path().error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace halvet
