/*
 * Checks the files tool's single-call writes: write replaces a whole file through a temporary one,
 * append adds to the end in pieces, and touch and mkdir create what is missing. Calls go through
 * the session fixture, then the result, the error text or the state on disk is compared. One case
 * sets a fault injector and has to put the previous one back before further writes.
 */
#include "tools/files/files_write.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class FilesWrites : public testing::FilesSessionTest {};

TEST_F(FilesWrites, WriteResultsByContentSize) {
  // Chunks of 1,200 bytes, rounded up: 1,200 is one, 1,201 is two, 2,401 is three, and empty
  // content still counts as one.
  const struct {
    std::size_t size;
    bool chunked;
    int chunks;
  } cases[] = {{0, false, 1}, {1200, false, 1}, {1201, true, 2}, {2400, true, 2}, {2401, true, 3}};
  for (const auto& c : cases) {
    const std::string name = "w/f" + std::to_string(c.size) + ".txt";
    const Json r = call_ok(Json{{"action", "write"}, {"path_ref", "@session/" + name}, {"content", std::string(c.size, 'z')}});
    EXPECT_EQ(r, (Json{{"success", true},
                       {"path", (root() / name).string()},
                       {"bytes_written", c.size},
                       {"atomic", true},
                       {"chunked", c.chunked},
                       {"chunks_written", c.chunks},
                       {"chunk_size_bytes", 1200}}));
    EXPECT_EQ(fs::file_size(root() / name), c.size);
  }
  put("w/f0.txt", "previous");
  call_ok(Json{{"action", "write"}, {"path_ref", "@session/w/f0.txt"}, {"content", "new"}});
  EXPECT_EQ(testing::slurp(root() / "w/f0.txt"), "new");
  std::size_t files = 0;
  // A name with a leading dot adds 100, so one leftover beside the five targets would give 105 and
  // not 5.
  for (const auto& e : fs::directory_iterator(root() / "w")) files += e.path().filename().string().starts_with(".") ? 100 : 1;
  EXPECT_EQ(files, 5u) << "a temporary sibling was left";
  fs::create_directories(root() / "folder");
  EXPECT_EQ(call_err(Json{{"action", "write"}, {"path_ref", "@session/folder"}, {"content", "x"}}),
            "Is a directory (os error 21)");
  EXPECT_TRUE(saved_runtime().is_null()) << "writing other files never saves the runtime";
}

TEST_F(FilesWrites, AppendTouchMkdir) {
  const Json first = call_ok(Json{{"action", "append"}, {"path_ref", "@session/new/log.txt"}, {"content", "a"}});
  EXPECT_EQ(first["atomic"], false);
  call_ok(Json{{"action", "append"}, {"path_ref", "@session/new/log.txt"}, {"content", "b"}});
  EXPECT_EQ(testing::slurp(root() / "new/log.txt"), "ab");

  // A failing piece rolls the file back to its old length.
  int writes = 0;
  // Only write steps are counted, and the second one fails, when the first piece has already been
  // written; the file must still end up as "ab".
  auto previous = set_file_fault_injector([&writes](FileFault point, const fs::path&) {
    return point == FileFault::write && ++writes == 2 ? ENOSPC : 0;
  });
  EXPECT_EQ(call_err(Json{{"action", "append"}, {"path_ref", "@session/new/log.txt"}, {"content", std::string(3000, 'c')}}),
            "No space left on device (os error 28)");
  set_file_fault_injector(std::move(previous));
  EXPECT_EQ(testing::slurp(root() / "new/log.txt"), "ab");

  EXPECT_EQ(call_ok(Json{{"action", "touch"}, {"path_ref", "@session/t/empty"}}),
            (Json{{"success", true}, {"path", (root() / "t/empty").string()}}));
  EXPECT_EQ(fs::file_size(root() / "t/empty"), 0u);
  put("old.txt", "keep");
  struct timespec old_times[2] = {{.tv_sec = 1000, .tv_nsec = 0}, {.tv_sec = 2000, .tv_nsec = 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root() / "old.txt").c_str(), old_times, 0), 0);
  call_ok(Json{{"action", "touch"}, {"path_ref", "@session/old.txt"}});
  struct stat st{};
  ASSERT_EQ(::stat((root() / "old.txt").c_str(), &st), 0);
  // Touch moves the modification time on but keeps the access time set above, and the content too.
  EXPECT_EQ(st.st_atim.tv_sec, 1000);
  EXPECT_GT(st.st_mtim.tv_sec, 2000);
  EXPECT_EQ(testing::slurp(root() / "old.txt"), "keep");

  call_ok(Json{{"action", "mkdir"}, {"path_ref", "@session/m/n/o"}});
  // Repeating it is no error, while a plain file in that place is one.
  call_ok(Json{{"action", "mkdir"}, {"path_ref", "@session/m/n/o"}});
  EXPECT_TRUE(fs::is_directory(root() / "m/n/o"));
  EXPECT_EQ(call_err(Json{{"action", "mkdir"}, {"path_ref", "@session/old.txt"}}), "File exists (os error 17)");
}

}  // namespace
}  // namespace halvet
