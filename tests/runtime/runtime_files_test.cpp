/*
 * Exercises the file helpers for runtime folders on small real trees: measuring, removing, atomic
 * writing and listing. A recurring rule is that a symbolic link stands for itself and is not
 * followed. Failures that are hard to bring about on a real disk come from a ScopedFileFaults
 * handler, which returns the error for a chosen operation or 0 to let it through, and which
 * applies while the object lives.
 */
#include "runtime/runtime_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "infra/files.h"
#include "support/runtime_tree.h"
#include "support/test_support.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::kGiB;
using testing::kMiB;
using testing::names_in;
using testing::put_file;
using testing::put_sparse_file;
using testing::ScopedFileFaults;
using testing::set_mtime;
using testing::slurp;

// The tree adds up to 1008 bytes: the 5000 behind the two links stay out, and a link asked for
// directly counts 0 as well. A missing path is size 0, not an error.
TEST(RuntimePathSize, CountsRegularFilesReachedWithoutFollowingLinks) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  put_file(tree / "a.txt", "12345");
  put_file(tree / "sub/b.bin", std::string(1000, 'b'));
  put_file(tree / "sub/deeper/c", "xyz");
  const fs::path outside = dir.path() / "outside";
  put_file(outside / "big", std::string(5000, 'o'));
  fs::create_directory_symlink(outside, tree / "sub/link-to-folder");
  fs::create_symlink(outside / "big", tree / "sub/deeper/link-to-file");
  fs::create_symlink(dir.path() / "nowhere", tree / "dangling");

  struct Case {
    fs::path path;
    std::uint64_t size;
  } cases[] = {
      {tree, 5 + 1000 + 3},
      {tree / "sub", 1000 + 3},
      {tree / "a.txt", 5},
      {tree / "sub/link-to-folder", 0},
      {tree / "sub/deeper/link-to-file", 0},
      {tree / "dangling", 0},
      {dir.path() / "missing", 0},
  };
  for (const auto& c : cases) {
    auto size = runtime_path_size(c.path);
    ASSERT_TRUE(size) << c.path << ": " << size.error();
    EXPECT_EQ(*size, c.size) << c.path;
  }
}

TEST(RuntimePathSize, SparseFilesCountTheirLengthAndAnUnreadableFolderFails) {
  testing::TempDir dir;
  const fs::path tree = dir.path() / "tree";
  fs::create_directories(tree / "inner");
  for (const char* name : {"one", "inner/two"}) {
    std::ofstream(tree / name).close();
    // Sets the length without writing data, so the test needs next to no disk space. Two files of
    // 3 GiB make 6442450944 bytes, which no longer fits in 32 bits.
    fs::resize_file(tree / name, 3ULL << 30);
  }
  auto size = runtime_path_size(tree);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, 6ULL << 30);

  // Permission bits would not do here, as a process running as root can read the folder
  // regardless. The error must name the inner folder that failed, not the tree that was asked for.
  ScopedFileFaults faults([&](FileFault point, const fs::path& path) {
    return point == FileFault::read_dir && path == tree / "inner" ? EACCES : 0;
  });
  auto failed = runtime_path_size(tree);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (tree / "inner").string() + ": Permission denied (os error 13)");
}

TEST(RemoveRuntimePath, RemovesLinksAsThemselvesAndFoldersWithTheirTree) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "target";
  put_file(target / "keep.txt", "keep");
  const fs::path tree = dir.path() / "tree";
  put_file(tree / "sub/file", "x");
  fs::create_directory_symlink(target, tree / "sub/link");
  fs::create_directory_symlink(target, dir.path() / "folder-link");
  put_file(dir.path() / "plain", "p");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");

  // A path that is already gone counts as removed, even when its parent is missing too.
  ASSERT_TRUE(remove_runtime_path(dir.path() / "missing"));
  ASSERT_TRUE(remove_runtime_path(dir.path() / "missing/below"));
  ASSERT_TRUE(remove_runtime_path(dir.path() / "dangling"));
  ASSERT_TRUE(remove_runtime_path(dir.path() / "folder-link"));
  // symlink_status looks at the link itself; a plain exists() would follow it and report on the
  // target.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.path() / "folder-link")));
  ASSERT_TRUE(remove_runtime_path(tree));
  EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
  ASSERT_TRUE(remove_runtime_path(dir.path() / "plain"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(slurp(target / "keep.txt"), "keep");

  // Set up before the faults begin. With removal refused, the error text carries no path and the
  // file must still be there.
  put_file(dir.path() / "locked/f", "f");
  ScopedFileFaults faults([](FileFault point, const fs::path&) { return point == FileFault::remove ? EACCES : 0; });
  Status refused = remove_runtime_path(dir.path() / "locked");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Permission denied (os error 13)");
  EXPECT_EQ(slurp(dir.path() / "locked/f"), "f");
}

// The first write also has to create the "nested" folder. Each fault then strikes a different step
// of replacing "second" by "third", and after each one the old text and a folder without leftovers
// must remain.
TEST(WriteRuntimeFileAtomically, ReplacesTheFileOrKeepsTheOldOneAndLeavesNoTemporary) {
  testing::TempDir dir;
  const fs::path target = dir.path() / "nested/state.json";
  ASSERT_TRUE(write_runtime_file_atomically(target, "first"));
  ASSERT_TRUE(write_runtime_file_atomically(target, "second"));
  EXPECT_EQ(slurp(target), "second");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});

  const struct {
    FileFault point;
    int error;
    const char* text;
  } cases[] = {{FileFault::write, -1, "failed to write whole buffer"},
               {FileFault::fsync, EIO, "Input/output error (os error 5)"},
               {FileFault::rename, EACCES, "Permission denied (os error 13)"}};
  for (const auto& c : cases) {
    ScopedFileFaults faults([&](FileFault point, const fs::path&) { return point == c.point ? c.error : 0; });
    Status written = write_runtime_file_atomically(target, "third");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), c.text);
    EXPECT_EQ(slurp(target), "second");
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
  }
}

TEST(ListRuntimeDir, GivesEachEntrysOwnTypeAndTime) {
  testing::TempDir dir;
  put_file(dir.path() / "file", "f");
  fs::create_directory(dir.path() / "folder");
  fs::create_directory_symlink(dir.path() / "folder", dir.path() / "link");
  // The first entry is the access time, the second the modification time. With AT_SYMLINK_NOFOLLOW
  // they land on the link, so a listing that read the folder behind it would show another time;
  // the 500 ns catch a loss of precision.
  struct timespec times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 2000, .tv_nsec = 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / "link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);

  auto entries = list_runtime_dir(dir.path());
  ASSERT_TRUE(entries) << entries.error();
  std::map<std::string, RuntimeDirEntry> by_name;
  // Directory order is unspecified, so the entries are looked up by name.
  for (auto& entry : *entries) by_name[entry.name] = entry;
  ASSERT_EQ(by_name.size(), 3u);
  EXPECT_EQ(by_name["file"].type, fs::file_type::regular);
  EXPECT_EQ(by_name["folder"].type, fs::file_type::directory);
  EXPECT_EQ(by_name["link"].type, fs::file_type::symlink);
  EXPECT_EQ(by_name["link"].modified, SystemTime(std::chrono::seconds(2000) + std::chrono::nanoseconds(500)));
  EXPECT_EQ(by_name["link"].path, dir.path() / "link");

  // Unlike measuring or removing, listing a missing folder is an error.
  auto missing = list_runtime_dir(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), (dir.path() / "missing").string() + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace halvet
