/*
 * Tests the text reads of the files tool: head and tail, which return a window of lines, and cat,
 * which returns a whole file or just a description for an image. Most cases write a file, call the
 * tool and compare content, range, totals and the proposed next request. Others read the helpers
 * directly to check limits on line and file size, including time and memory on a very large sparse
 * file. The image case watches file opens through the fault injector, which it must restore before
 * the test ends.
 */
#include "tools/files/files_text_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "support/test_support.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

// Each line ends with LF, and the last one adds no empty line, so total_lines equals count.
std::string numbered_lines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

class FilesTextRead : public testing::FilesSessionTest {};

TEST_F(FilesTextRead, LineWindowsOfHeadAndTail) {
  // The offset is the number of lines skipped, while range is 1-based and inclusive: offset 998 of
  // 1000 lines gives 999-1000. has_more is true when any line lies outside the window, before it
  // or after it, so that case reports it although the end was reached.
  const struct {
    const char* name;
    std::string bytes;
    const char* args;  // without path_ref
    const char* content;
    const char* range;
    std::uint64_t total;
    bool has_more;
  } cases[] = {
      {"empty file", "", R"({"action":"head"})", "", "0-0", 0, false},
      {"CR LF ends a line", "a\r\nb", R"({"action":"head"})", "a\nb", "1-2", 2, false},
      {"lone CR stays", "a\rb\n", R"({"action":"head"})", "a\rb", "1-1", 1, false},
      {"final LF adds no line", "x\n", R"({"action":"head"})", "x", "1-1", 1, false},
      {"empty last line counts", "x\n\n", R"({"action":"head"})", "x\n", "1-2", 2, false},
      {"byte order mark kept", "\xEF\xBB\xBFhi\n", R"({"action":"head"})", "\xEF\xBB\xBFhi", "1-1", 1, false},
      {"lines 0 reads one", numbered_lines(3), R"({"action":"head","lines":0})", "line 1", "1-1", 3, true},
      {"default window", numbered_lines(1000), R"({"action":"head","lines":2})", "line 1\nline 2", "1-2", 1000, true},
      {"window at the end began late", numbered_lines(1000), R"({"action":"head","offset":998})",
       "line 999\nline 1000", "999-1000", 1000, true},
      {"offset past the end", numbered_lines(1000), R"({"action":"head","offset":2000})", "", "0-0", 1000, true},
      {"end_offset below offset", numbered_lines(20), R"({"action":"head","offset":10,"end_offset":5})", "", "0-0", 20,
       true},
      {"end_offset bounds the window", numbered_lines(1000), R"({"action":"head","offset":0,"end_offset":2})",
       "line 1\nline 2", "1-2", 1000, true},
      {"tail of a long text", numbered_lines(1000), R"({"action":"tail","lines":2})", "line 999\nline 1000",
       "999-1000", 1000, true},
      {"tail of a short text", numbered_lines(2), R"({"action":"tail"})", "line 1\nline 2", "1-2", 2, false},
      {"tail of CRLF text", "a\r\nb\r\n", R"({"action":"tail","lines":1})", "b", "2-2", 2, true},
  };
  for (const auto& c : cases) {
    // The same file is rewritten for each case, so no case depends on the one before.
    put("t.txt", c.bytes);
    Json args = Json::parse(c.args);
    args["path_ref"] = "@session/t.txt";
    const Json r = call_ok(args);
    EXPECT_EQ(r["content"], c.content) << c.name;
    // A window without lines is given as 0-0, whether the file is empty or the offset lies past
    // its end.
    EXPECT_EQ(r["range"], c.range) << c.name;
    EXPECT_EQ(r["total_lines"], c.total) << c.name;
    EXPECT_EQ(r["has_more"], c.has_more) << c.name;
    EXPECT_EQ(r["is_complete"], !c.has_more) << c.name;
    EXPECT_EQ(r["content_kind"], "text") << c.name;
    EXPECT_EQ(r["path"], (root() / "t.txt").string()) << c.name;
    // head returns the offset it used; tail counts from the end and has no such key.
    EXPECT_EQ(r.contains("offset"), args["action"] == "head") << c.name;
    // The key is present even when there is nothing more to read; its value is then null.
    EXPECT_TRUE(r.contains("next_read_request")) << c.name;
    if (c.total == 0) { EXPECT_TRUE(r["next_read_request"].is_null()) << c.name; }
  }
  // The default head window of 1000 lines and its proposal.
  put("t.txt", numbered_lines(1000));
  const Json first = call_ok(Json{{"action", "head"}, {"path_ref", "@session/t.txt"}});
  // Without a lines argument the window is 320 lines. The proposal starts at offset 320, the
  // number of lines already returned, so following it neither repeats nor skips a line.
  EXPECT_EQ(first["range"], "1-320");
  EXPECT_EQ(first["lines"], 320);
  EXPECT_EQ(first["next_read_request"]["input"],
            (Json{{"action", "head"}, {"path_ref", "@session/t.txt"}, {"offset", 320}, {"lines", 320}}));
  // A request for 5000 lines is cut to 1000, and the reply shows the reduced number.
  EXPECT_EQ(call_ok(Json{{"action", "head"}, {"path_ref", "@session/t.txt"}, {"lines", 5000}})["lines"], 1000);
}

TEST_F(FilesTextRead, FailuresOfLineReads) {
  std::string late_invalid = numbered_lines(4999) + "bad \xFF byte\n" + numbered_lines(10);
  put("bad.txt", late_invalid);
  EXPECT_EQ(call_err(Json{{"action", "head"}, {"path_ref", "@session/bad.txt"}}), "stream did not contain valid UTF-8");
  EXPECT_EQ(call_err(Json{{"action", "tail"}, {"path_ref", "@session/bad.txt"}}), "stream did not contain valid UTF-8");
  EXPECT_EQ(call_err(Json{{"action", "head"}, {"path_ref", "@session/none.txt"}}),
            "File not found: " + (root() / "none.txt").string());
  fs::create_directories(root() / "dir");
  // A folder gives the system's own error text, unlike a missing file or a FIFO, which have
  // messages of the tool.
  EXPECT_EQ(call_err(Json{{"action", "head"}, {"path_ref", "@session/dir"}}), os_error_text(EISDIR));
  // No process writes to this FIFO, so an action that opened it in the usual way would wait
  // forever.
  ASSERT_EQ(::mkfifo((root() / "pipe").c_str(), 0600), 0);
  for (const char* action : {"head", "tail", "cat"}) {
    EXPECT_EQ(call_err(Json{{"action", action}, {"path_ref", "@session/pipe"}}),
              "Not a regular file: " + (root() / "pipe").string())
        << action;
  }
  // Called directly, since the device is outside the session. It never reaches an end of file, so
  // it has to be refused by its type before reading starts.
  EXPECT_EQ(read_head_lines("/dev/zero", 1, 0).error(), "Not a regular file: /dev/zero");
}

TEST_F(FilesTextRead, LongLinesAreReadWholeUpToTheLimit) {
  // At 5 MiB the line is far longer than a usual read buffer, so it has to be joined from several
  // reads without losing a byte.
  const std::string line(5 * 1024 * 1024, 'q');
  put("wide.txt", "short\n" + line);
  const Json r = call_ok(Json{{"action", "tail"}, {"path_ref", "@session/wide.txt"}, {"lines", 1}});
  EXPECT_EQ(r["content"].get<std::string>().size(), line.size());
  EXPECT_EQ(r["range"], "2-2");

  // One byte over the limit ends the read with its own text; the file is sparse.
  const fs::path huge = root() / "huge.txt";
  put("huge.txt", "first\n");
  // The 6 bytes are the first line with its LF. The rest of the file is one line of zero bytes,
  // 67108865 long and so one over the limit. Zero bytes are valid UTF-8, so the length is what
  // fails.
  fs::resize_file(huge, 6 + kWholeReadLimitBytes + 1);
  EXPECT_EQ(read_head_lines(huge, 1, 0).error(),
            "Line too long: " + huge.string() + " line 2 exceeds 67108864 bytes");
  // The whole-file limit applies to the size of the file: 6 + 67108864 + 1 = 67108871 bytes.
  EXPECT_EQ(read_file_value(huge).error(),
            "File too large to read whole: " + huge.string() + " (67108871 bytes; limit 67108864). Use head or tail "
            "with offset and lines.");

  // A line of 3 GiB ends head and tail as quickly, without holding more than the limit.
  fs::resize_file(huge, 3ull << 30);
  for (const bool tail : {false, true}) {
    const auto started = std::chrono::steady_clock::now();
    // Measures how far the peak memory rises during the read; the comparison below is in KiB, so
    // the bound is 512 MiB, well under the 3 GiB line.
    const std::int64_t growth = testing::peak_rss_growth_kib([&] {
      EXPECT_EQ((tail ? read_tail_lines(huge, 1) : read_head_lines(huge, 1, 0)).error(),
                "Line too long: " + huge.string() + " line 2 exceeds 67108864 bytes");
    });
    // Ten times the 5 s a release build must meet: room for a sanitizer build under load.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << tail;
    EXPECT_LT(growth, 512 * 1024) << "peak RSS grew by " << growth << " KiB";
  }
}

TEST_F(FilesTextRead, CatOfTextAndImages) {
  put("e.txt", "");
  const Json empty = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/e.txt"}});
  EXPECT_EQ(empty, (Json{{"content", ""},
                         {"content_kind", "text"},
                         {"end_line", 0},
                         {"has_more", false},
                         {"is_complete", true},
                         {"lines", 0},
                         {"next_read_request", nullptr},
                         {"path", (root() / "e.txt").string()},
                         {"size", 0},
                         {"start_line", 0},
                         {"total_lines", 0},
                         {"type", "text"}}));
  put("t.txt", "a\r\n\nb\n");
  // cat returns the whole file and ignores offset and lines: one line is asked for and three come
  // back.
  const Json text = call_ok(Json{{"action", "cat"}, {"path_ref", "@session/t.txt"}, {"offset", 1}, {"lines", 1}});
  // Unlike head and tail, cat keeps CR LF and the final LF as they are, so the content has the
  // same 6 bytes as the file.
  EXPECT_EQ(text["content"], "a\r\n\nb\n");
  EXPECT_EQ(text["lines"], 3);
  EXPECT_EQ(text["end_line"], 3);
  EXPECT_EQ(text["size"], 6);

  // Images by extension alone: nothing is opened, whatever the bytes.
  std::vector<std::string> opened;
  // The injector serves only as a probe: it notes the name of each file opened for reading and
  // returns 0, which injects no fault. It holds a reference to the local vector, so it must not
  // stay installed after this test.
  FileFaultInjector previous = set_file_fault_injector([&](FileFault point, const fs::path& path) {
    if (point == FileFault::open_read) opened.push_back(path.filename().string());
    return 0;
  });
  const struct {
    const char* name;
    const char* mime;
  } images[] = {{"A.PNG", "image/png"}, {"b.Jpg", "image/jpeg"}, {"c.webp", "image/webp"}};
  for (const auto& image : images) {
    // Two bytes and eleven characters make the size of 13 reported below. The bytes are not valid
    // UTF-8, so a text read would fail here.
    put(image.name, "\xFF\xD8 not really");
    const Json r = call_ok(Json{{"action", "cat"}, {"path_ref", std::string("@session/") + image.name}});
    EXPECT_EQ(r, (Json{{"content_kind", "image"},
                       {"inline_data", false},
                       {"mime", image.mime},
                       {"next_read_request", nullptr},
                       {"note", "Image binary omitted to avoid oversized requests. Use the file path directly."},
                       {"path", (root() / image.name).string()},
                       {"size", 13},
                       {"type", "image"}}));
  }
  // The size was reported for all three images without opening any of them.
  EXPECT_TRUE(opened.empty());
  // ".png" alone has no extension: a text read, which opens the file.
  put(".png", "plain");
  // std::filesystem treats a name that only starts with a dot as a stem without extension. This
  // read also proves that the probe does see opens.
  EXPECT_EQ(call_ok(Json{{"action", "cat"}, {"path_ref", "@session/.png"}})["content"], "plain");
  EXPECT_EQ(opened, std::vector<std::string>{".png"});
  // Restored before the remaining reads, while the captured vector still exists.
  set_file_fault_injector(std::move(previous));

  // C3 begins a two-byte UTF-8 sequence, but 28 is no continuation byte. An unknown extension is
  // read as text, so this is an error.
  put("bin.dat", "\xC3\x28");
  EXPECT_EQ(call_err(Json{{"action", "cat"}, {"path_ref", "@session/bin.dat"}}), "stream did not contain valid UTF-8");
  // An image name does not skip the existence check, even though an existing image is never
  // opened.
  EXPECT_EQ(call_err(Json{{"action", "cat"}, {"path_ref", "@session/gone.png"}}),
            "File not found: " + (root() / "gone.png").string());
}

}  // namespace
}  // namespace halvet
