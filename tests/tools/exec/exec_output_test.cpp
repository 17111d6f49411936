/*
 * Checks how command output is limited, named, decoded and attached to a result, without starting
 * any process. The capture tests feed chunks as a pipe might deliver them, call finish, and only
 * then read the preview, the sizes, the artifact or the error. Two units run side by side: the
 * inline limit counts characters and decides whether a file is written, while the artifact cap
 * counts bytes and decides how much of the output that file keeps.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "support/test_support.h"
#include "tools/exec/exec_output.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

TEST(ExecOutputTest, InlineLimitSettingTable) {
  struct Case {
    std::optional<std::string> value;
    std::size_t limit;
  };
  // Surrounding blanks and a leading plus are accepted. Zero, a negative number, trailing letters,
  // a lone plus and a number too large for 64 bits fall back to 8000 rather than failing or being
  // clamped.
  const Case cases[] = {{std::nullopt, 8000},     {" 300 ", 300},   {"+300", 300}, {"0", 8000},
                        {"-5", 8000},             {"12abc", 8000},  {"", 8000},    {"+", 8000},
                        {"99999999999999999999", 8000}, {"1000000", 1000000}};
  for (const Case& c : cases) EXPECT_EQ(parse_inline_output_limit(c.value), c.limit) << c.value.value_or("<none>");
  // 268435456 bytes are 256 MiB, the cap when nothing is set.
  EXPECT_EQ(parse_stream_artifact_max_bytes(std::nullopt), 268'435'456u);
  EXPECT_EQ(parse_stream_artifact_max_bytes(" 4096 "), 4096u);
}

TEST(ExecOutputTest, ArtifactNamesAreSlugged) {
  // The slash in the call id becomes an underscore like the colon and the blank, so an id cannot
  // add a folder level to the path.
  EXPECT_EQ(stream_artifact_path("/s", "req 1", "call:1/2", "stdout"), fs::path("/s/tool_outputs/exec/req_1/call_1_2/stdout.txt"));
  EXPECT_EQ(stream_artifact_handle("call:1/2", "stderr"), "@tool:call_1_2:stderr");
  // An id made only of underscores leaves no usable name and is replaced by "item".
  EXPECT_EQ(stream_artifact_handle("___", "stdout"), "@tool:item:stdout");
  const ExecStreamArtifact a{"@tool:c:stdout", "/p", "stdout", 1, 1, std::nullopt};
  // The handle published for an artifact can be read but not written.
  EXPECT_EQ(stream_artifact_path_handle(a), (ExecPublishedPathHandle{"@tool:c:stdout", "/p", true, false, "tool_output"}));
}

TEST(ExecOutputTest, AttachingHandlesAndArtifacts) {
  nlohmann::json result = nlohmann::json::object();
  // Empty lists add no keys at all, so a run with short output shows neither path_handles nor
  // stream_artifacts.
  attach_path_handles(result, {});
  attach_stream_artifacts(result, {});
  EXPECT_EQ(result, nlohmann::json::object());
  nlohmann::json text = "not an object";
  const std::vector<ExecStreamArtifact> one = {{"@tool:c:stderr", "/e", "stderr", 9, 3, std::nullopt}};
  // A result that is not an object is left as it was, not converted or refused.
  attach_stream_artifacts(text, one);
  EXPECT_EQ(text, "not an object");

  const std::vector<ExecStreamArtifact> both = {{"@tool:c:stdout", "/o", "stdout", 10, 10, std::nullopt},
                                                {"@tool:c:stderr", "/e", "stderr", 9, 3, 4u}};
  attach_stream_artifacts(result, both);
  EXPECT_EQ(result["stdout_ref"], "@tool:c:stdout");
  EXPECT_EQ(result["stderr_ref"], "@tool:c:stderr");
  // Without a stored size the stored_bytes key is left out, not written as null; the second
  // artifact below has one and shows it.
  EXPECT_EQ(result["stream_artifacts"][0].dump(),
            R"({"handle":"@tool:c:stdout","path":"/o","size_bytes":10,"size_chars":10,"stream":"stdout"})");
  EXPECT_EQ(result["stream_artifacts"][1]["stored_bytes"], 4);
  const std::vector<ExecPublishedPathHandle> handles = {{"@o/a", "/a", true, true, "mounted_folder"}};
  attach_path_handles(result, handles);
  EXPECT_EQ(result["path_handles"][0].dump(),
            R"({"handle":"@o/a","kind":"mounted_folder","path":"/a","readable":true,"writable":true})");
  EXPECT_EQ(result["output_paths"], nlohmann::json::array({"/a"}));
}

TEST(ExecOutputTest, StreamDecoderMatchesWholeDecodingAtEverySplit) {
  // The samples mix whole characters of two, three and four bytes with sequences broken off
  // midway, an encoded surrogate and a value above U+10FFFF.
  const std::string samples[] = {
      "a\xC3\xA9z", "\xE2\x82\xAC\xF0\x9F\x98\x80!", "bad \xC3 x \xE2\x82 y \xF0\x9F\x98", "\xED\xA0\x80 \xF4\x90\x80\x80",
      "\xC3", "\xE0\x80", "tail \xF0\x9F"};
  for (const std::string& s : samples) {
    for (std::size_t a = 0; a <= s.size(); ++a) {
      // Each sample is cut into three pieces at a and b, empty pieces included; the first one, 4
      // bytes long, gives 15 pairs of cuts.
      for (std::size_t b = a; b <= s.size(); ++b) {
        Utf8StreamDecoder d;
        std::string out = d.decode(s.substr(0, a));
        out += d.decode(s.substr(a, b - a));
        out += d.decode(s.substr(b));
        // A sequence still open at the end of the input comes out only here, so dropping finish
        // would lose the tail of samples such as "\xC3".
        out += d.finish();
        EXPECT_EQ(out, sanitize_utf8(s)) << "splits " << a << "," << b;
        Utf8StreamDecoder counter;
        // count returns only a number, and finish returns text, so the characters of the tail have
        // to be counted separately.
        const std::size_t n = counter.count(s.substr(0, a)) + counter.count(s.substr(a, b - a)) +
                              counter.count(s.substr(b)) + scalar_count(counter.finish());
        EXPECT_EQ(n, scalar_count(sanitize_utf8(s))) << "splits " << a << "," << b;
      }
    }
  }
}

class ForegroundCaptureTest : public ::testing::Test {
 protected:
  // The default cap of 1 MiB is far above what these tests feed, so it matters only where a test
  // passes its own. The out folder does not exist yet: the capture has to create it.
  ForegroundStreamCapture make(std::size_t limit, std::uint64_t cap = 1 << 20) {
    return ForegroundStreamCapture("stdout", dir.path() / "out" / "stdout.txt", "@tool:c:stdout", limit, cap);
  }
  testing::TempDir dir;
};

TEST_F(ForegroundCaptureTest, LimitCountsCharactersAndDecidesTheFile) {
  {
    // Exactly at the limit still counts as inline: four characters with a limit of 4 create
    // neither the file nor its folder.
    auto c = make(4);
    c.feed("ab");
    c.feed("cd");
    c.finish();
    EXPECT_EQ(c.preview(), "abcd");
    EXPECT_FALSE(c.truncated());
    EXPECT_FALSE(c.artifact());
    EXPECT_FALSE(fs::exists(dir.path() / "out"));
  }
  {
    // Three-byte characters: 12 bytes, 4 characters, still inline.
    auto c = make(4);
    // The second character is split between the feeds, two bytes here and its last byte at the
    // start of the next, and must count once.
    c.feed("\xE2\x82\xAC\xE2\x82");
    c.feed("\xAC\xE2\x82\xAC\xE2\x82\xAC");
    c.finish();
    EXPECT_EQ(c.size_bytes(), 12u);
    EXPECT_EQ(c.size_chars(), 4u);
    EXPECT_FALSE(c.artifact());
  }
  {
    auto c = make(4);
    c.feed("abc");
    // The fifth character crosses the limit, so the "abc" held so far must reach the file too. The
    // invalid byte counts as one character, giving 6, yet the file keeps it raw instead of its
    // replacement.
    c.feed("de\xFF");
    c.finish();
    EXPECT_EQ(c.preview(), "abcd...");
    EXPECT_EQ(c.size_chars(), 6u);
    ASSERT_TRUE(c.artifact());
    EXPECT_EQ(c.artifact()->size_bytes, 6u);
    EXPECT_FALSE(c.artifact()->stored_bytes);
    EXPECT_EQ(testing::slurp(dir.path() / "out" / "stdout.txt"), "abcde\xFF");
  }
}

TEST_F(ForegroundCaptureTest, FileStopsAtTheCapButCountingGoesOn) {
  // With a limit of 2 the first feed already needs the file and stores 3 bytes. Of the next 5 only
  // "de" fits under the cap of 5, while size_bytes goes on to 8.
  auto c = make(2, 5);
  c.feed("abc");
  c.feed("defgh");
  c.finish();
  ASSERT_TRUE(c.artifact());
  EXPECT_EQ(c.artifact()->size_bytes, 8u);
  EXPECT_EQ(c.artifact()->stored_bytes, 5u);
  EXPECT_EQ(testing::slurp(dir.path() / "out" / "stdout.txt"), "abcde");
}

TEST_F(ForegroundCaptureTest, UnwritableFolderIsTheCreateError) {
  // A regular file stands where a folder is needed, so creating the folder fails whatever the
  // user's permissions are.
  std::ofstream(dir.path() / "blocker") << "x";
  ForegroundStreamCapture c("stdout", dir.path() / "blocker" / "sub" / "stdout.txt", "@tool:c:stdout", 1, 100);
  // A limit of 1 makes these three characters need the file. The failure is kept by the capture
  // and read from error() afterwards.
  c.feed("abc");
  c.finish();
  ASSERT_TRUE(c.error());
  EXPECT_TRUE(c.error()->starts_with("EXEC_STREAM_ARTIFACT_CREATE_FAILED: failed to create '" +
                                     (dir.path() / "blocker" / "sub").string() + "': "))
      << *c.error();
}

}  // namespace
}  // namespace halvet
