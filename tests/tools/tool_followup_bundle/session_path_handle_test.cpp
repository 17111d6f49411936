#include "tools/tool_followup_bundle/session_path_handle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(SessionPathHandle, PicksTheBestRoot) {
  testing::TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  LiveSessionRuntime s;
  s.folder = root / "session";
  fs::create_directories(s.folder / "tool_bundles" / "r1" / "c1");
  fs::create_directories(root / "mount" / "inner");
  s.path_handles["@folder:outer"] = PathHandleEntry{root / "mount", PathHandleKind::mounted_folder, true, true, false};
  s.path_handles["@folder:inner"] =
      PathHandleEntry{root / "mount" / "inner", PathHandleKind::mounted_folder, true, true, false};
  s.path_handles["@folder:sess"] = PathHandleEntry{s.folder, PathHandleKind::mounted_folder, true, true, false};
  s.path_handles["@skillfs:k"] = PathHandleEntry{root / "mount", PathHandleKind::skill, true, false, false};
  fs::create_directory_symlink(s.folder, root / "alias");
  std::ofstream(s.folder / "x.md") << "x";

  EXPECT_EQ(session_path_handle_for(s, (s.folder / "tool_bundles" / "r1" / "c1" / "manifest.json").string()),
            "@session/tool_bundles/r1/c1/manifest.json");
  EXPECT_EQ(session_path_handle_for(s, s.folder.string()), "@session");
  EXPECT_EQ(session_path_handle_for(s, (root / "mount" / "inner" / "a.txt").string()), "@folder:outer/inner/a.txt");
  EXPECT_EQ(session_path_handle_for(s, (root / "alias" / "x.md").string()), "@session/x.md");
  EXPECT_FALSE(session_path_handle_for(s, (root / "other" / "x.md").string()));
}

}  // namespace
}  // namespace halvet
