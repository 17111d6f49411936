/*
 * Runs the grep action through JSON requests against real files in a session folder and compares
 * the JSON that comes back. A test writes its files, grep fills in the action and a default path
 * around the keys the test cares about, and hits cuts a result down to file and line for the tests
 * on folder walks. The cases start with paging and context, go on to encodings and the choice of
 * files, and end with limits on line size, memory and matching work. Much of the expected data is
 * worked out from the bytes written, so changing a file's text means working its totals out again.
 */
#include "tools/files/files_grep.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_support.h"
#include "tools/files/files_session_fixture.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;

class FilesGrep : public testing::FilesSessionTest {
 protected:
  Json grep(const Json& extra) {
    Json args{{"action", "grep"}, {"path_ref", "@session"}};
    // Keys in extra replace the defaults, so a test that passes its own path_ref searches that
    // path and not the whole session folder.
    args.update(extra);
    return call_ok(args);
  }
  // "file:line" of every record, the file relative to the session folder.
  std::vector<std::string> hits(const Json& result) {
    std::vector<std::string> out;
    // The order of the records is kept, so comparing the returned vector also checks the order in
    // which files are reported.
    for (const Json& m : result["matches"]) {
      out.push_back(fs::path(m["file"].get<std::string>()).lexically_relative(root()).string() + ":" +
                    std::to_string(m["line"].get<std::uint64_t>()));
    }
    return out;
  }
};

TEST_F(FilesGrep, PagesAndTotals) {
  // Three of the four lines match. The last holds two x's but counts once, because totals count
  // lines and not occurrences.
  put("f.txt", "x1\nno\nx2\nx3 x4\n");
  // The next offset is the offset plus the count, and what remains is the total less that. With
  // one match per page this gives next 1 and remaining 3 - 1 = 2. An offset of 9 past 3 matches
  // gives next 3, held to the total, and not 9.
  const struct {
    const char* name;
    Json args;
    std::uint64_t count, total, remaining, next;
    bool truncated;
  } cases[] = {
      {"all", {{"pattern", "x"}}, 3, 3, 0, 3, false},
      {"one per page", {{"pattern", "x"}, {"max_matches", 1}}, 1, 3, 2, 1, true},
      {"zero taken as one", {{"pattern", "x"}, {"max_matches", 0}}, 1, 3, 2, 1, true},
      {"last page", {{"pattern", "x"}, {"max_matches", 2}, {"offset", 2}}, 1, 3, 0, 3, false},
      {"offset past the end", {{"pattern", "x"}, {"offset", 9}}, 0, 3, 0, 3, false},
      {"empty pattern matches every line", {{"pattern", ""}}, 4, 4, 0, 4, false},
      {"no match", {{"pattern", "zzz"}}, 0, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["path_ref"] = "@session/f.txt";
    const Json r = grep(args);
    EXPECT_EQ(r["count"], c.count) << c.name;
    EXPECT_EQ(r["returned_count"], c.count) << c.name;
    EXPECT_EQ(r["total_matches"], c.total) << c.name;
    EXPECT_EQ(r["remaining_matches"], c.remaining) << c.name;
    EXPECT_EQ(r["next_match_offset"], c.next) << c.name;
    EXPECT_EQ(r["truncated"], c.truncated) << c.name;
    EXPECT_EQ(r["match_offset"], args.value("offset", 0)) << c.name;
    EXPECT_EQ(r["pattern"], args["pattern"]) << c.name;
    // No case passes a context size, so these are the defaults.
    EXPECT_EQ(r["context_before_lines"], 10) << c.name;
    EXPECT_EQ(r["context_after_lines"], 10) << c.name;
    // The follow-up request is present exactly when matches remain after this page.
    EXPECT_EQ(r["next_read_request"].is_null(), !c.truncated) << c.name;
  }
  const Json last = grep(Json{{"path_ref", "@session/f.txt"}, {"pattern", "x"}, {"offset", 2}});
  EXPECT_EQ(last["matches"], Json::parse(R"([{"file":")" + (root() / "f.txt").string() +
                                         R"(","line":4,"content":"x3 x4","before":["x1","no","x2"],"after":[]}])"));
}

TEST_F(FilesGrep, ContextLinesAndLineEnds) {
  // The last line has no line end and must still be searched. The others end in CRLF, and neither
  // content nor context may show the carriage return.
  put("c.txt", "m1\r\nb\r\nm3\r\nd\r\nm5");
  const Json r = grep(Json{{"path_ref", "@session/c.txt"}, {"pattern", "^m"}, {"context_before", 1}, {"context_after", 1}});
  ASSERT_EQ(r["count"], 3);
  EXPECT_EQ(r["matches"][0]["before"], Json::array());
  EXPECT_EQ(r["matches"][0]["content"], "m1");
  EXPECT_EQ(r["matches"][0]["after"], Json::array({"b"}));
  EXPECT_EQ(r["matches"][1]["before"], Json::array({"b"}));
  EXPECT_EQ(r["matches"][2]["after"], Json::array());
  const Json two = grep(Json{{"path_ref", "@session/c.txt"}, {"pattern", "^b"}, {"context_before", 2}});
  EXPECT_EQ(two["matches"][0]["before"], Json::array({"m1"}));

  // No match spans lines; a pattern naming a line feed is refused.
  put("s.txt", "a\nb\n");
  // Here \s and [^x] could each match the line feed between a and b. The patterns are accepted but
  // find nothing, since text is matched one line at a time.
  EXPECT_EQ(grep(Json{{"path_ref", "@session/s.txt"}, {"pattern", "a\\sb"}})["total_matches"], 0);
  EXPECT_EQ(grep(Json{{"path_ref", "@session/s.txt"}, {"pattern", "a[^x]b"}})["total_matches"], 0);
  EXPECT_EQ(grep(Json{{"path_ref", "@session/s.txt"}, {"pattern", "b$"}})["total_matches"], 1);
  // Line feeds are refused as an escape, inside a class, as a raw character and in both hex forms.
  // Then come lookahead, lookbehind and a backreference. The last three literals have no commas
  // between them and join into one pattern that opens far more groups than it closes.
  for (const char* refused : {"a\\nb", "[\\n]?b", "a\nb", "x\\x0a", "x\\x{A}", "(?=a)", "(?<!a)b", "(a)\\1",
                              "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
                              "(((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((("
                              "((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((((a)))"}) {
    EXPECT_FALSE(call(Json{{"action", "grep"}, {"path_ref", "@session/s.txt"}, {"pattern", refused}})) << refused;
  }
  // Near misses of the refused forms: a carriage return, a word boundary, a group nobody refers
  // back to, and (?= inside a class, where it is just three plain characters.
  for (const char* allowed : {"a\\r?$", "\\bb\\b", "a|(b)", "[(?=]"}) {
    EXPECT_TRUE(call(Json{{"action", "grep"}, {"path_ref", "@session/s.txt"}, {"pattern", allowed}})) << allowed;
  }
}

TEST_F(FilesGrep, EncodingsOfFiles) {
  put("bom8.txt", "\xEF\xBB\xBFhit\nx\n");
  const Json bom = grep(Json{{"path_ref", "@session/bom8.txt"}, {"pattern", "^(hit|x)$"}});
  ASSERT_EQ(bom["count"], 2);
  EXPECT_EQ(bom["matches"][0]["content"], "hit");
  EXPECT_EQ(bom["matches"][1]["before"], Json::array({"\xEF\xBB\xBFhit"}));

  // The length is given because the text holds zero bytes: 2 for the mark and 2 for each of 5
  // characters make 12.
  put("utf16.txt", std::string("\xFF\xFE" "h\0i\0\n\0h\0o\0", 12));
  const Json wide = grep(Json{{"path_ref", "@session/utf16.txt"}, {"pattern", "^h"}});
  ASSERT_EQ(wide["count"], 2);
  EXPECT_EQ(wide["matches"][1]["content"], "ho");
  // The line "hi" comes before this match, yet no context is given for a UTF-16 file even though
  // the default is ten lines.
  EXPECT_EQ(wide["matches"][1]["before"], Json::array());

  // All three lines hold "hit", but the second is not valid UTF-8. A matching line that cannot be
  // decoded ends the search of its file, so the first match is kept and the third line is not
  // reached.
  put("latin1.txt", "hit one\nhit caf\xE9\nhit three\n");
  const Json latin = grep(Json{{"path_ref", "@session/latin1.txt"}, {"pattern", "hit"}});
  EXPECT_EQ(latin["total_matches"], 1);
  EXPECT_EQ(latin["matches"][0]["after"], Json::array());
  // A file not UTF-8 as a whole but whose matching lines are: records without context.
  const Json other = grep(Json{{"path_ref", "@session/latin1.txt"}, {"pattern", "three"}});
  EXPECT_EQ(other["total_matches"], 1);
  EXPECT_EQ(other["matches"][0]["before"], Json::array());
}

TEST_F(FilesGrep, FilesOfFoldersAndTrees) {
  put("B.txt", "hit\n");
  put("a.txt", "hit\n");
  put("a/b.txt", "hit\n");
  put(".hidden/h.txt", "hit\n");
  put(".gitignore", "ignored.txt\n");
  put("ignored.txt", "hit\n");
  const testing::TempDir outside;
  std::ofstream(outside.path() / "secret.txt") << "hit\n";
  fs::create_symlink(root() / "a.txt", root() / "link_in.txt");
  fs::create_symlink(outside.path() / "secret.txt", root() / "link_out.txt");
  ::mkfifo((root() / "pipe").c_str(), 0600);

  // The order goes by path component: folder a comes before a.txt, although as plain strings '/'
  // sorts after '.'. Hidden and ignored files are searched, while both links are left out of a
  // recursive walk. The pipe must be skipped unopened, since opening it to read would wait for a
  // writer.
  EXPECT_EQ(hits(grep(Json{{"pattern", "hit"}, {"recursive", true}})),
            (std::vector<std::string>{".hidden/h.txt:1", "B.txt:1", "a/b.txt:1", "a.txt:1", "ignored.txt:1"}));
  // Without recursion a link is followed if its target lies inside the session folder; the one
  // that leads outside is left out.
  EXPECT_EQ(hits(grep(Json{{"pattern", "hit"}})),
            (std::vector<std::string>{"B.txt:1", "a.txt:1", "ignored.txt:1", "link_in.txt:1"}));
  EXPECT_EQ(hits(grep(Json{{"path_ref", "@session/a.txt"}, {"pattern", "hit"}, {"recursive", true}})),
            (std::vector<std::string>{"a.txt:1"}));

  // A missing path is an empty result when recursive and an error otherwise.
  const Json missing = grep(Json{{"path_ref", "@session/nowhere"}, {"pattern", "x"}, {"recursive", true}});
  EXPECT_EQ(missing["total_matches"], 0);
  EXPECT_EQ(missing["count"], 0);
  EXPECT_EQ(call_err(Json{{"action", "grep"}, {"path_ref", "@session/nowhere"}, {"pattern", "x"}}),
            "No such file or directory (os error 2)");
}

TEST_F(FilesGrep, ALineOverTheLimitEndsItsFileSilently) {
  // Sparse files: one line of 64 MiB and one byte, and one of 3 GiB, each followed by a
  // matching line.
  for (const std::uint64_t line_bytes : {(64ull << 20) + 1, 3ull << 30}) {
    // The long line begins with x, so it would match if it were searched. The resize extends it
    // with zero bytes that take up little or no disk space.
    const fs::path path = put("long.txt", "x");
    fs::resize_file(path, line_bytes);
    // Append mode is needed here, as a plain open would cut the file back to nothing.
    std::ofstream(path, std::ios::app) << "\nx\n";
    put("next.txt", "x\n");
    Json r;
    const auto started = std::chrono::steady_clock::now();
    const std::int64_t growth = testing::peak_rss_growth_kib([&] { r = grep(Json{{"pattern", "x"}}); });
    // Reading 3 GiB takes about 2 s in a release build; ten times that bound leaves room for
    // a sanitizer build on a loaded machine and still catches a read that never ends.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(50)) << line_bytes;
    // The bound is 512 MiB, far below 3 GiB, so holding the longer line in memory would fail the
    // test.
    EXPECT_LT(growth, 512 * 1024) << "peak RSS grew by " << growth << " KiB";
    // The long file gives no record, not even for the matching line after the long one, and the
    // search still goes on to the next file.
    EXPECT_EQ(hits(r), std::vector<std::string>{"next.txt:1"}) << line_bytes;
    EXPECT_EQ(r["total_matches"], 1);
    fs::remove(path);
  }
}

TEST_F(FilesGrep, LargeFileMatchesAcrossBlocksAsWhole) {
  // Over 64 MiB, so read in blocks: hits on the lines that straddle each 1 MiB mark and
  // after a 20 MiB line, each with two lines of context either side.
  std::vector<std::string> lines;
  std::vector<std::uint64_t> expected;
  std::string text;
  std::uint64_t next_mark = 1u << 20;
  while (text.size() < (72u << 20)) {
    const std::uint64_t n = lines.size() + 1;
    std::string line = "L" + std::to_string(n) + ":";
    if (n == 30000) {
      line += std::string(20u << 20, 'y');
    } else {
      // Lengths run from 200 to 899 characters after the label, so line ends fall at varying
      // distances from the marks.
      line += std::string(200 + n % 700, 'a');
      const bool straddles = text.size() < next_mark && text.size() + line.size() + 1 > next_mark;
      if (straddles || n == 30001) {
        line += "hit";
        expected.push_back(n);
      }
      while (text.size() + line.size() + 1 > next_mark) next_mark += 1u << 20;
    }
    text += line + "\n";
    lines.push_back(std::move(line));
  }
  // The last hit keeps its two lines after.
  for (const char* last : {"tail 1", "tail 2"}) {
    text += std::string(last) + "\n";
    lines.emplace_back(last);
  }
  put("big.txt", text);
  // At most one hit per 1 MiB mark plus one after the long line stays well under 1000, so a single
  // page holds them all.
  const Json r = grep(Json{{"path_ref", "@session/big.txt"}, {"pattern", "hit$"}, {"max_matches", 1000},
                           {"context_before", 2}, {"context_after", 2}});
  ASSERT_EQ(r["total_matches"], expected.size());
  ASSERT_EQ(r["matches"].size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Json& m = r["matches"][i];
    const std::uint64_t n = expected[i];
    EXPECT_EQ(m["line"], n);
    EXPECT_EQ(m["content"], lines[n - 1]) << n;
    EXPECT_EQ(m["before"], (Json{lines[n - 3], lines[n - 2]})) << n;
    EXPECT_EQ(m["after"], (Json{lines[n], lines[n + 1]})) << n;
  }
}

TEST_F(FilesGrep, LiteralPrefilterKeepsTheEnginesResults) {
  // Lines that hold the literal without matching, matches at line start and end, CRLF, a
  // BOM, Latin-1 and context windows that overlap; each pattern gives the same result as
  // the same pattern in a group, which hides its literal from the prefilter.
  std::string many;
  for (int i = 1; i <= 30; ++i) many += (i % 7 == 0 ? "row " + std::to_string(i) + " item_id\n" : "x_idy " + std::to_string(i) + "\n");
  put("t/many.txt", many);
  put("t/crlf.txt", "user_id first\r\nplain\r\nnot_idle\r\nlast order_id\r\n");
  put("t/bom.txt", "\xEF\xBB\xBFkey_id\nsecond\nthird key_id");
  put("t/latin1.txt", "row_id one\ncaf\xE9\nrow_id two\ncaf\xE9 row_id\nrow_id four\n");
  // The literal is split after the mark because a is a hex digit and would be read as part of the
  // \xFE escape.
  put("t/utf16.txt", std::string("\xFF\xFE" "a\0_\0i\0d\0\n\0", 12));
  put("t/none.txt", "nothing\n");
  // For the first pattern the files give 4 + 2 + 2 + 2 + 1 = 11. In latin1.txt its fourth line
  // matches but is not UTF-8, which ends that file. For _id$ the CRLF file adds nothing, as $ does
  // not match before a carriage return. ^row_id does not match that fourth line and so reaches the
  // fifth.
  const struct {
    const char* pattern;
    std::uint64_t total;
  } cases[] = {{R"(\w+_id\b)", 11}, {"_id$", 7}, {"^row_id", 3}, {"^key_id", 1}, {R"(_id\r$)", 1}, {"x_id", 26}};
  for (const auto& c : cases) {
    // The second window starts at the third match and takes three, with default context, so paging
    // is compared as well. The total must be the same for both windows.
    for (const Json& window : {Json{{"context_before", 2}, {"context_after", 3}}, Json{{"max_matches", 3}, {"offset", 2}}}) {
      Json args{{"path_ref", "@session/t"}, {"recursive", true}, {"pattern", c.pattern}};
      args.update(window);
      Json filtered = grep(args);
      args["pattern"] = "(?:" + std::string(c.pattern) + ")";
      Json plain = grep(args);
      EXPECT_EQ(filtered["total_matches"], c.total) << c.pattern;
      // The pattern itself differs, and with it the proposed next call.
      for (Json* r : {&filtered, &plain}) {
        r->erase("pattern");
        if ((*r)["next_read_request"].is_object()) (*r)["next_read_request"]["input"].erase("pattern");
      }
      EXPECT_EQ(filtered, plain) << c.pattern << " " << window.dump();
    }
  }
  const Json words = grep(Json{{"path_ref", "@session/t"}, {"recursive", true}, {"pattern", R"(\w+_id\b)"}});
  EXPECT_EQ(hits(words), (std::vector<std::string>{"t/bom.txt:1", "t/bom.txt:3", "t/crlf.txt:1", "t/crlf.txt:4",
                                                   "t/latin1.txt:1", "t/latin1.txt:3", "t/many.txt:7", "t/many.txt:14",
                                                   "t/many.txt:21", "t/many.txt:28", "t/utf16.txt:1"}));
}

TEST_F(FilesGrep, RunawayPatternEndsWithTheLimitText) {
  // The b keeps $ from matching, so a backtracking engine tries the many ways to split the a's
  // between the two nested repeats. The call must give up with an error and not run on.
  put("a.txt", std::string(40000, 'a') + "b\n");
  const auto started = std::chrono::steady_clock::now();
  const std::int64_t growth = testing::peak_rss_growth_kib([&] {
    EXPECT_EQ(call_err(Json{{"action", "grep"}, {"path_ref", "@session/a.txt"}, {"pattern", "(a+)+$"}}),
              "regex match limit exceeded");
  });
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_LT(growth, 512 * 1024) << "peak RSS grew by " << growth << " KiB";
}

}  // namespace
}  // namespace halvet
