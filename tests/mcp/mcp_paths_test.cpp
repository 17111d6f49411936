#include <gtest/gtest.h>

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
    fs::remove_all(home.path() / "Documents");
    EXPECT_EQ(mcp_state_path(), state / "servers.json");
    EXPECT_TRUE(fs::is_directory(state));
    EXPECT_FALSE(fs::exists(state / "servers.json"));
  }
}

TEST(McpStatePath, FolderErrorsAreTheOperatingSystemText) {
  testing::IsolatedHome home;
  ASSERT_TRUE(write_file_atomic(home.path() / "Documents", "x"));  // the root's error passes through
  EXPECT_EQ(mcp_state_path().error(), "Not a directory (os error 20)");

  fs::remove(home.path() / "Documents");
  const fs::path root = home.path() / "Documents" / "Halvet";
  ASSERT_TRUE(create_dir_all(root / "mcp"));
  ASSERT_TRUE(write_file_atomic(root / "mcp" / ".state", "x"));  // ".state" cannot be made
  EXPECT_EQ(mcp_state_path().error(), "File exists (os error 17)");
}

}  // namespace
}  // namespace halvet
