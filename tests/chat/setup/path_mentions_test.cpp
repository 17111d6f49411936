/*
 * Checks which paths written in a message are picked up as existing local files, and what each
 * record holds. The fixture fills a docs folder under the isolated home, and found_paths sends
 * each text through the cached scan and the exhaustive scan, so the table cases also check that
 * the two agree. A randomised test makes the same comparison on texts joined from fragments. The
 * last test covers existing_file_from_text, which takes the whole text as one path.
 */
#include "chat/setup/path_mentions.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/isolated_home.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class PathMentions : public testing::IsolatedHomeTest {
 protected:
  void SetUp() override {
    dir_ = home_.path() / "docs";
    fs::create_directories(dir_ / "sub dir");
    // The names hold what makes the end of a path hard to find: blanks, a non-ASCII letter and an
    // apostrophe that could pass for a closing quote. Each file holds the four bytes "data", and
    // the size check further down depends on that.
    for (const char* name : {"Q3 Report.pdf", "a.txt", "notes \xC3\xBC.txt", "it's.md", "chart.png", "sub dir/deep.csv"}) {
      std::ofstream(dir_ / name) << "data";
    }
    std::ofstream(home_.path() / "home.txt") << "h";
    // The link has to be reported under its own path, not its target's. The FIFO made next exists
    // and is named like a text file, but is no regular file and must not be reported.
    fs::create_symlink(dir_ / "a.txt", dir_ / "link.txt");
    ::mkfifo((dir_ / "pipe.txt").c_str(), 0600);
  }

  std::string d() const { return dir_.string(); }

  // Uses EXPECT_EQ because gtest's fatal assertions cannot be used in a function that returns a
  // value. A mismatch is recorded and the paths of the cached scan are still returned.
  std::vector<std::string> found_paths(const std::string& text) const {
    std::vector<std::string> out;
    const auto records = detect_local_path_mentions(text);
    EXPECT_EQ(records, detect_local_path_mentions_exhaustive(text)) << text;
    for (const auto& record : records) out.push_back(record.path);
    return out;
  }

  fs::path dir_;
};

TEST_F(PathMentions, FindsExistingFilesOnly) {
  const std::string D = d();
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  // Names may hold blanks, so "Q3 Report.pdf and summarise" must be cut back to the part that
  // names a file. An ASCII colon or a letter right before a path blocks it, while a bracket, a
  // quote or the multi-byte mark of the sixth case does not. A file URL is percent-decoded and may
  // have an empty host or localhost, but no other server. A missing file does not stop the scan:
  // a.txt after missing.txt is still found.
  const std::vector<Case> cases = {
      {"please read " + D + "/Q3 Report.pdf and summarise", {D + "/Q3 Report.pdf"}},
      {"look at '" + D + "/notes \xC3\xBC.txt', thanks", {D + "/notes \xC3\xBC.txt"}},
      {"(" + D + "/it's.md)", {D + "/it's.md"}},
      {"see:" + D + "/a.txt", {}},
      {"x" + D + "/a.txt", {}},
      {"\xEF\xBC\x9A" + D + "/a.txt\xE3\x80\x82", {D + "/a.txt"}},
      {"file://" + D + "/Q3%20Report.pdf", {D + "/Q3 Report.pdf"}},
      {"file://localhost" + D + "/a.txt.", {D + "/a.txt"}},
      {"file://server/share/a.txt", {}},
      {D + "/sub dir", {}},
      {D + "/sub dir/deep.csv\n" + D + "/missing.txt " + D + "/a.txt", {D + "/sub dir/deep.csv", D + "/a.txt"}},
      {D + "/pipe.txt", {}},
      {"[" + D + "/link.txt]", {D + "/link.txt"}},
      {"~/home.txt and ~/nothing.txt", {(home_.path() / "home.txt").string()}},
      {"C:\\data\\a.txt or \\\\server\\share\\a.txt", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(found_paths(c.text), c.paths) << c.text;
}

TEST_F(PathMentions, RecordFieldsAndTheLimitOfEight) {
  std::string text;
  // Writes nine mentions that alternate between chart.png (even i) and a.txt (odd i). Repeats of a
  // file count separately, so eight records come back and the ninth mention is dropped.
  for (int i = 0; i < 9; ++i) text += d() + (i % 2 ? "/a.txt " : "/chart.png ");
  const auto records = detect_local_path_mentions(text);
  // Fatal on purpose, because the lines below index into records.
  ASSERT_EQ(records.size(), kMaxPathMentionsPerMessage);
  EXPECT_EQ(records[0].name, "chart.png");
  EXPECT_EQ(records[0].mime_type, "image/png");
  EXPECT_EQ(records[0].size, 4u);
  EXPECT_EQ(records[1].name, "a.txt");
  EXPECT_FALSE(records[1].mime_type);
}

// The cached scan against the plain longest-prefix scan, on texts put together from
// fragments that name files, folders, missing files, marks and line breaks.
TEST_F(PathMentions, CachedScanEqualsThePlainScan) {
  const std::string D = d();
  // Fragments are joined with nothing between them, so they also form near misses: "/a.txt"
  // followed by ".pdf" gives a longer name that does not exist, and both scans must cut it at the
  // same place.
  const std::vector<std::string> fragments = {
      D + "/a.txt",       D + "/Q3 Report.pdf", D + "/sub dir",   D + "/sub dir/deep.csv", D + "/missing",
      D + "/a.tx",        D + "/",              "~/home.txt",     "file://" + D + "/a.txt", "file://x/a.txt",
      " ",                "  ",                 ".",              ",",                     ")",
      "(",                "'",                  "\"",             ":",                     "\n",
      "\xE3\x80\x82",     "\xC3\xBC",           "word",           " and ",                 "/",
      "report",           ".pdf",               "!?",             "\t",                    D + "/it's.md",
  };
  // The fixed seed repeats the same texts on a given standard library. The output of
  // uniform_int_distribution is not fixed by the C++ standard, so another library may build other
  // texts; the failure message therefore prints the text.
  std::mt19937 rng(20261218);
  std::uniform_int_distribution<std::size_t> pick(0, fragments.size() - 1);
  std::uniform_int_distribution<int> length(1, 10);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    // The length is drawn once, in the loop's initialiser, and gives one to ten fragments.
    for (int i = length(rng); i > 0; --i) text += fragments[pick(rng)];
    EXPECT_EQ(detect_local_path_mentions(text), detect_local_path_mentions_exhaustive(text)) << text;
  }
}

TEST(PathMentionFile, ExistingFileFromText) {
  testing::IsolatedHome home;
  std::ofstream(home.path() / "f.txt") << "x";
  const std::string f = (home.path() / "f.txt").string();
  // Outer blanks, the quotes and the mark after the closing quote are all taken off before the
  // file is looked up.
  EXPECT_EQ(existing_file_from_text("  \"" + f + "\"!  "), fs::path(f));
  EXPECT_EQ(existing_file_from_text("~/f.txt"), home.path() / "f.txt");
  EXPECT_FALSE(existing_file_from_text(home.path().string()));
  // Nothing is left once the marks are stripped, and an empty path is no file.
  EXPECT_FALSE(existing_file_from_text(" ).: "));
  // The explicit length 2 keeps the NUL byte in the string. A system call would stop reading at
  // that byte and see the existing f.txt, so the text has to be refused before it gets that far.
  EXPECT_FALSE(existing_file_from_text(f + std::string("\0x", 2)));
}

}  // namespace
}  // namespace halvet
