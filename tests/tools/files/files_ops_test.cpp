/*
 * Exercises the path actions of the files tool (cp, mv, rm, exists, stat, ls, tree and find)
 * through the tool's entry point on real files in a temporary session folder. Tests lay out a
 * small tree, run an action and compare the reply or exact error text, then look at the disk. Two
 * tests place files beside the session folder and link to them, to show that copying, listing and
 * removing do not reach through a link. The last test checks the time formatter directly.
 */
#include "tools/files/files_ops.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/time.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class FilesOps : public testing::FilesSessionTest {
 protected:
  // Adds the action and path to a copy of the arguments; a failed call is reported as a test
  // failure and gives a null Json.
  Json op(const char* action, const std::string& path_ref, Json extra = Json::object()) {
    extra["action"] = action;
    extra["path_ref"] = path_ref;
    return call_ok(extra);
  }
  // The counterpart for calls that must fail: it returns the error text, or an empty string after
  // reporting an unexpected success.
  std::string op_err(const char* action, const std::string& path_ref, Json extra = Json::object()) {
    extra["action"] = action;
    extra["path_ref"] = path_ref;
    return call_err(extra);
  }
};

TEST_F(FilesOps, CopyCases) {
  put("a.txt", "A");
  put("dir/one.txt", "1");
  put("dir/sub/two.txt", "2");
  put("dest/keep.txt", "keep");
  put("dest/one.txt", "old");
  fs::create_directories(root() / "empty");

  EXPECT_EQ(op_err("cp", "@session/none", {{"dest_ref", "@session/x"}}), "Source not found: " + (root() / "none").string());
  EXPECT_EQ(op_err("cp", "@session/dir", {{"dest_ref", "@session/x"}}), "Source is directory. Use recursive=true.");
  // The parents new and deep do not exist yet, so cp has to create them.
  EXPECT_EQ(op("cp", "@session/a.txt", {{"dest_ref", "@session/new/deep/a.txt"}}),
            (Json{{"success", true}, {"src", (root() / "a.txt").string()}, {"dest", (root() / "new/deep/a.txt").string()}}));
  EXPECT_EQ(testing::slurp(root() / "new/deep/a.txt"), "A");
  put("b.txt", "B");
  // An existing destination file is replaced without any extra flag.
  op("cp", "@session/b.txt", {{"dest_ref", "@session/a.txt"}});
  EXPECT_EQ(testing::slurp(root() / "a.txt"), "B");
  // A folder as destination is an error; the file is not placed inside it as a shell cp would do.
  EXPECT_EQ(op_err("cp", "@session/a.txt", {{"dest_ref", "@session/dir"}}), "Is a directory (os error 21)");

  // An empty folder holds no file whose copy would create the destination as a side effect, so the
  // folder itself has to be created.
  op("cp", "@session/empty", {{"dest_ref", "@session/empty2"}, {"recursive", true}});
  EXPECT_TRUE(fs::is_directory(root() / "empty2"));
  EXPECT_TRUE(fs::is_empty(root() / "empty2"));
  // A recursive copy merges into an existing folder: keep.txt survives, one.txt changes from old
  // to 1, and sub is added.
  op("cp", "@session/dir", {{"dest_ref", "@session/dest"}, {"recursive", true}});
  EXPECT_EQ(testing::slurp(root() / "dest/keep.txt"), "keep");
  EXPECT_EQ(testing::slurp(root() / "dest/one.txt"), "1");
  EXPECT_EQ(testing::slurp(root() / "dest/sub/two.txt"), "2");

  // Into its own subfolder: refused before anything is copied.
  EXPECT_EQ(op_err("cp", "@session/dir", {{"dest_ref", "@session/dir/sub/copy"}, {"recursive", true}}),
            "Destination lies inside source: " + (root() / "dir/sub/copy").string());
  // Even the destination folder must not be left behind, since it would lie inside the source
  // tree.
  EXPECT_FALSE(fs::exists(root() / "dir/sub/copy"));

  // A FIFO is not opened: it fails instead of blocking, and a recursive copy skips it.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  // Opening a FIFO for reading waits until a writer appears, and this test has none, so a copy
  // that opened it would hang.
  EXPECT_EQ(op_err("cp", "@session/pipe", {{"dest_ref", "@session/p2"}}), "Not a regular file: " + (root() / "pipe").string());
  ASSERT_EQ(::mkfifo((root() / "dir/pipe").c_str(), 0600), 0);
  op("cp", "@session/dir", {{"dest_ref", "@session/dir_copy"}, {"recursive", true}});
  EXPECT_FALSE(fs::exists(root() / "dir_copy/pipe"));
}

TEST_F(FilesOps, LinksToACanaryOutsideTheSession) {
  // The canary lies next to the session folder, not below it, so its bytes can only turn up in the
  // copy if a link was followed.
  const fs::path canary = put(dir_.path() / "canary" / "secret.txt", "CANARY-BYTES");
  put("tree/plain.txt", "p");
  fs::create_symlink(canary, root() / "tree" / "file_link");
  fs::create_directory_symlink(canary.parent_path(), root() / "tree" / "dir_link");

  op("cp", "@session/tree", {{"dest_ref", "@session/copy"}, {"recursive", true}});
  // Links are copied as links with their target text unchanged, not as the content they point to.
  EXPECT_TRUE(fs::is_symlink(root() / "copy" / "file_link"));
  EXPECT_EQ(fs::read_symlink(root() / "copy" / "file_link"), canary);
  EXPECT_TRUE(fs::is_symlink(root() / "copy" / "dir_link"));
  // The iterator does not descend into linked folders by default. The explicit symlink test is
  // needed because is_regular_file follows links, and file_link would otherwise be read as the
  // canary itself.
  for (const auto& e : fs::recursive_directory_iterator(root() / "copy")) {
    if (!fs::is_symlink(e.path()) && e.is_regular_file()) {
      EXPECT_NE(testing::slurp(e.path()), "CANARY-BYTES") << e.path();
    }
  }

  // ls shows a linked folder as a file; tree and find do not enter it.
  const Json listing = op("ls", "@session/tree");
  for (const Json& e : listing["entries"]) {
    if (e["name"] == "dir_link") {
      EXPECT_EQ(e["type"], "file");
    }
  }
  // The three entries are plain.txt, file_link and dir_link. Entering dir_link would add
  // secret.txt and make four.
  EXPECT_EQ(op("tree", "@session/tree")["count"], 3);
  // secret.txt matches the pattern too, so a find that went through dir_link would return a second
  // path.
  EXPECT_EQ(op("find", "@session/tree", {{"pattern", "*.txt"}, {"recursive", true}})["matches"],
            Json::array({(root() / "tree/plain.txt").string()}));

  // Removal has to unlink the two links themselves; following dir_link would delete the canary.
  op("rm", "@session/tree", {{"recursive", true}});
  op("rm", "@session/copy", {{"recursive", true}});
  EXPECT_FALSE(fs::exists(root() / "tree"));
  EXPECT_EQ(testing::slurp(canary), "CANARY-BYTES");
}

// A recursive copy into an existing folder that holds links (as a first copy of a tree
// with links leaves them): the copy refuses the link and nothing outside changes.
TEST_F(FilesOps, RecursiveCopyRefusesLinksInTheDestination) {
  const fs::path outside_dir = dir_.path() / "outside";
  const fs::path outside_file = put(outside_dir / "bashrc", "ORIGINAL");
  put("tree/sub/inner.txt", "payload");
  put("tree/bashrc", "payload");
  // Each case puts a link where the copy must write: one in place of the folder sub, one in place
  // of the file bashrc.
  const struct {
    const char* dest;
    const char* link_name;
    fs::path link_target;
  } cases[] = {
      {"dest_dir_link", "sub", outside_dir},
      {"dest_file_link", "bashrc", outside_file},
  };
  for (const auto& c : cases) {
    const fs::path dest = root() / c.dest;
    fs::create_directories(dest);
    fs::create_symlink(c.link_target, dest / c.link_name);
    // The expected text is that of ELOOP, which is error 40 on Linux.
    EXPECT_EQ(op_err("cp", "@session/tree", {{"dest_ref", std::string("@session/") + c.dest}, {"recursive", true}}),
              "Too many levels of symbolic links (os error 40)")
        << c.dest;
    EXPECT_EQ(testing::slurp(outside_file), "ORIGINAL") << c.dest;
    // With sub linked to the outside folder, a copy that followed the link would write
    // sub/inner.txt to exactly this path.
    EXPECT_FALSE(fs::exists(outside_dir / "inner.txt")) << c.dest;
    EXPECT_FALSE(fs::exists(outside_dir / "sub")) << c.dest;
  }
}

TEST_F(FilesOps, MoveRemoveExistsStat) {
  put("a.txt", "A");
  put("b.txt", "B");
  EXPECT_EQ(op_err("mv", "@session/none", {{"dest_ref", "@session/x"}}), "Source not found: " + (root() / "none").string());
  // mv replaces an existing file at the destination, and the source name is gone afterwards.
  op("mv", "@session/a.txt", {{"dest_ref", "@session/b.txt"}});
  EXPECT_EQ(testing::slurp(root() / "b.txt"), "A");
  EXPECT_FALSE(fs::exists(root() / "a.txt"));
  // As with cp, missing parents of the destination are created.
  op("mv", "@session/b.txt", {{"dest_ref", "@session/x/y/c.txt"}});
  EXPECT_EQ(testing::slurp(root() / "x/y/c.txt"), "A");

  // A move saves the runtime state; removals of untracked paths never do.
  fs::remove(root() / "session.runtime.json");
  // Removing a missing path counts as success, so rm can be repeated; the reply then has a message
  // in place of the removed path.
  EXPECT_EQ(op("rm", "@session/missing"), (Json{{"success", true}, {"message", "Path does not exist"}}));
  fs::create_directories(root() / "empty");
  // An empty folder needs no recursive flag.
  EXPECT_EQ(op("rm", "@session/empty"), (Json{{"success", true}, {"removed", (root() / "empty").string()}}));
  // The folder x still holds y/c.txt from the move, so this rm must fail and leave it for the
  // recursive one. Error 39 is the Linux number of ENOTEMPTY.
  EXPECT_EQ(op_err("rm", "@session/x"), "Directory not empty. Use recursive=true. Directory not empty (os error 39)");
  op("rm", "@session/x", {{"recursive", true}});
  EXPECT_FALSE(fs::exists(root() / "x"));
  // The state file was deleted above, so finding one here would mean that a removal had saved.
  EXPECT_TRUE(saved_runtime().is_null()) << "nothing tracked, nothing saved";

  put("f.txt", "12345");
  fs::create_directories(root() / "d");
  // A missing path is an ordinary answer for exists, with three false flags, while stat below
  // treats it as an error.
  const struct {
    const char* ref;
    bool exists, is_file, is_dir;
  } cases[] = {{"@session/f.txt", true, true, false}, {"@session/d", true, false, true}, {"@session/no", false, false, false}};
  for (const auto& c : cases) {
    // The string @session/ has nine characters, so substr(9) leaves the path relative to the
    // session folder.
    EXPECT_EQ(op("exists", c.ref), (Json{{"path", (root() / (std::string(c.ref).substr(9))).string()},
                                        {"exists", c.exists},
                                        {"is_file", c.is_file},
                                        {"is_dir", c.is_dir}}));
  }
  EXPECT_EQ(op_err("stat", "@session/no"), "Path not found: " + (root() / "no").string());
  // Mode 0444 has no write bit for anyone, which stat must report as readonly.
  ASSERT_EQ(::chmod((root() / "f.txt").c_str(), 0444), 0);
  const Json st = op("stat", "@session/f.txt");
  EXPECT_EQ(st["size"], 5);
  EXPECT_EQ(st["is_file"], true);
  EXPECT_EQ(st["readonly"], true);
  // Only the length is checked because the time varies: a date of 10 characters, a space and a
  // time of 8 make 19.
  EXPECT_EQ(st["modified"].get<std::string>().size(), 19u);
  EXPECT_EQ(op("stat", "@session/d")["readonly"], false);
  // The source index is refused to stat and exists, not to rm.
  put("x/source_index/i.json");
  EXPECT_TRUE(op_err("stat", "@session/x/source_index/i.json").starts_with("SOURCE_INDEX_INTERNAL_ONLY: "));
  EXPECT_TRUE(op_err("exists", "@session/x/source_index/i.json").starts_with("SOURCE_INDEX_INTERNAL_ONLY: "));
  op("rm", "@session/x/source_index/i.json");
}

// Times before 1970 are clamped to the epoch, so -5 gives the same text as 0.
TEST(FormatFileTime, UtcSecondsFrom1970) {
  EXPECT_EQ(format_file_time(-5), "1970-01-01 00:00:00");
  EXPECT_EQ(format_file_time(0), "1970-01-01 00:00:00");
  EXPECT_EQ(format_file_time(1), "1970-01-01 00:00:01");
  EXPECT_EQ(format_file_time(1'700'000'000), "2023-11-14 22:13:20");
  // The same instant is formatted again under another local zone; an equal result shows that the
  // output is in UTC, not local time.
  ScopedTimeZone tz("UTC-05:00");
  EXPECT_EQ(format_file_time(1'700'000'000), "2023-11-14 22:13:20");
}

}  // namespace
}  // namespace halvet
