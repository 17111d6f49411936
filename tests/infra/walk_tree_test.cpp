/*
 * Runs walk_tree and remove_tree_nofollow on real folders and symbolic links in temporary
 * directories, checking what is reported and what stays on disk. walk_test_put builds the trees; a
 * visitor lambda records entries, and the WalkControl it returns steers the walk. Link tests keep
 * a canary folder outside the tree, so entering a link would show as an extra entry or as lost
 * canary data.
 */
#include "infra/walk_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>

#include "infra/files.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Parent folders come first because an output stream does not create them. The stream is a
// temporary, so the file is closed before the function returns.
void walk_test_put(const fs::path& p, std::string_view bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << bytes;
}

// Relative path -> depth of every entry produced.
std::map<std::string, std::size_t> walk_listing(const fs::path& root, WalkOptions options = {}) {
  std::map<std::string, std::size_t> seen;
  auto visit = [&](const WalkEntry& e) {
    // Assigning into the map merges repeated visits to one path, so a listing cannot reveal
    // duplicates; the test that checks for them collects a vector.
    seen[e.path->lexically_relative(root).string()] = e.depth;
    return WalkControl::go_on;
  };
  EXPECT_TRUE(walk_tree(root, options, visit));
  return seen;
}

TEST(WalkTree, DepthFirstParentsFirstLinksNotEntered) {
  testing::TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path canary = dir.path() / "canary";
  walk_test_put(root / "a" / "b" / "c.txt");
  walk_test_put(root / ".hidden");
  walk_test_put(canary / "secret.txt");
  fs::create_directory_symlink(canary, root / "a" / "link");

  std::vector<std::string> order;
  std::map<std::string, WalkEntryType> types;
  auto visit = [&](const WalkEntry& e) {
    const std::string rel = e.path->lexically_relative(root).string();
    order.push_back(rel);
    types[rel] = e.type;
    return WalkControl::go_on;
  };
  ASSERT_TRUE(walk_tree(root, {}, visit));
  // Every entry once; the link is reported as a link and not entered.
  std::vector<std::string> sorted = order;
  // No order among siblings is expected, so the complete list is compared sorted and the required
  // order is checked by position below.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{".hidden", "a", "a/b", "a/b/c.txt", "a/link"}));
  EXPECT_EQ(types["a/link"], WalkEntryType::symlink);
  EXPECT_EQ(types["a/b"], WalkEntryType::directory);
  EXPECT_EQ(types["a/b/c.txt"], WalkEntryType::file);
  // A folder comes before its contents, and its contents right after it.
  auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
  EXPECT_LT(pos("a"), pos("a/b"));
  // Adjacency can be demanded because c.txt is the sole entry of a/b. For a, a/link may come
  // before a/b, hence the weaker check above.
  EXPECT_EQ(pos("a/b") + 1, pos("a/b/c.txt"));

  // A start path that is a link to a folder is followed.
  fs::create_directory_symlink(root, dir.path() / "start");
  EXPECT_EQ(walk_listing(dir.path() / "start").size(), 5u);
}

TEST(WalkTree, DepthLimitAndSkip) {
  testing::TempDir dir;
  walk_test_put(dir.path() / "a" / "b" / "c" / "d.txt");
  // Entries directly under the start path have depth 1, so a limit of 0 yields nothing; the start
  // path itself is not listed.
  EXPECT_TRUE(walk_listing(dir.path(), {.max_depth = 0}).empty());
  EXPECT_EQ(walk_listing(dir.path(), {.max_depth = 1}), (std::map<std::string, std::size_t>{{"a", 1}}));
  EXPECT_EQ(walk_listing(dir.path(), {.max_depth = 2}), (std::map<std::string, std::size_t>{{"a", 1}, {"a/b", 2}}));
  std::set<std::string> seen;
  auto skip = [&](const WalkEntry& e) {
    seen.insert(std::string(e.name));
    // The visitor still sees b before refusing its children, so b is in the set while c and d.txt
    // are not.
    return e.name == "b" ? WalkControl::skip_children : WalkControl::go_on;
  };
  ASSERT_TRUE(walk_tree(dir.path(), {}, skip));
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
}

TEST(WalkTree, ErrorsGoToCallbackAndStopCancels) {
  testing::TempDir dir;
  walk_test_put(dir.path() / "a" / "x");
  walk_test_put(dir.path() / "b" / "y");
  auto missing = walk_tree(dir.path() / "nope", {}, [](const WalkEntry&) { return WalkControl::go_on; });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // A folder that cannot be read is reported and the walk goes on.
  const fs::path unreadable = dir.path() / "a";
  // The injected EACCES hits one folder's listing without changing permissions, which a privileged
  // user could bypass. The returned injector is put back after the walk.
  auto previous = set_file_fault_injector([&](FileFault point, const fs::path& p) {
    return point == FileFault::read_dir && p == unreadable ? EACCES : 0;
  });
  std::vector<std::pair<fs::path, int>> errors;
  std::set<std::string> names;
  ASSERT_TRUE(walk_tree(
      dir.path(), {},
      [&](const WalkEntry& e) {
        names.insert(std::string(e.name));
        return WalkControl::go_on;
      },
      [&](const fs::path& p, int e) { errors.emplace_back(p, e); }));
  set_file_fault_injector(std::move(previous));
  // Folder a is still visited because its parent was readable; just its child x is lost, and y
  // shows that the walk continued.
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "y"}));
  EXPECT_EQ(errors, (std::vector<std::pair<fs::path, int>>{{unreadable, EACCES}}));

  std::stop_source stop;
  stop.request_stop();
  auto cancelled = walk_tree(dir.path(), {.stop = stop.get_token()}, [](const WalkEntry&) { return WalkControl::go_on; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "E_REQUEST_CANCELLED");
}

TEST(RemoveTreeNofollow, LinksAreUnlinkedTargetsStay) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  const fs::path canary = dir.path() / "canary";
  walk_test_put(tree / "a" / "b" / "f.txt");
  walk_test_put(canary / "keep.txt", "canary");
  fs::create_directory_symlink(canary, tree / "a" / "to_dir");
  fs::create_symlink(canary / "keep.txt", tree / "to_file");
  ASSERT_TRUE(remove_tree_nofollow(tree));
  EXPECT_FALSE(fs::exists(tree));
  // Both links lead to the canary, one to the folder and one to the file, so intact contents prove
  // that neither was followed.
  EXPECT_EQ(testing::slurp(canary / "keep.txt"), "canary");

  // A link given as the path itself is removed, not its target.
  fs::create_directory_symlink(canary, dir.path() / "l");
  ASSERT_TRUE(remove_tree_nofollow(dir.path() / "l"));
  EXPECT_TRUE(fs::exists(canary / "keep.txt"));
}

}  // namespace
}  // namespace halvet
