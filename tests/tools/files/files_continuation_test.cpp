/*
 * Checks which follow-up read is proposed after a result that may be only part of a file. The rule
 * under test gets a result and the arguments that produced it, and writes next_read_request into
 * the result: a further request, or null when nothing is left. Line windows, match pages and
 * spreadsheet rows each have their own way of finding the next offset. Some tests compare one
 * proposal, while the chain helper feeds proposals back as new reads to show that they end and
 * cover the text. Offsets count from zero and line numbers from one, so the end_line of one window
 * is the offset of the next.
 */
#include "tools/files/files_continuation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "documents/line_window.h"

namespace halvet {
namespace {

FsArgs continuation_args(const char* action) {
  FsArgs args;
  args.action = action;
  args.path_ref = "@session/doc.pdf";
  return args;
}

// Builds the window through put_line_window_fields, so the rule meets that function's field names
// and not a hand-written copy. A window of 0 to 0 stands for no lines returned.
Json window_result(std::uint64_t start, std::uint64_t end, std::uint64_t total) {
  Json result = Json::object();
  put_line_window_fields(result, LineWindow{.start_line = start, .end_line = end, .total_lines = total});
  return result;
}

// Follows the proposals of a line chain on a text of `total` lines the way head reads it;
// without `carry_lines` each call leaves `lines` at its default, as a model reading with
// defaults does.
std::vector<std::string> follow_head_chain(Json request, std::uint64_t total, bool carry_lines = false) {
  std::vector<std::string> windows;
  // The step limit stops the loop if proposals never end; the surplus windows then fail the
  // caller's comparison.
  for (int step = 0; step < 20 && !request.is_null(); ++step) {
    EXPECT_EQ(request["tool_name"], "files");
    // This reference points into request, so everything needed from it is copied into args before
    // request is replaced at the end of the step.
    const Json& input = request["input"];
    EXPECT_EQ(input["action"], "head");
    EXPECT_EQ(input["path_ref"], "@session/doc.pdf");
    FsArgs args = continuation_args("head");
    args.offset = input["offset"].get<std::uint64_t>();
    if (carry_lines) args.lines = input["lines"].get<std::uint64_t>();
    if (input.contains("end_offset")) args.end_offset = input["end_offset"].get<std::uint64_t>();
    // 320 is the window size used when a request gives no lines.
    std::uint64_t count = args.lines.value_or(320);
    // The stop is exclusive and caps the count. A stop at or before the offset gives 0, which also
    // keeps the unsigned subtraction from wrapping round.
    if (args.end_offset) count = std::min(count, *args.end_offset > *args.offset ? *args.end_offset - *args.offset : 0);
    // Testing the offset against the total first avoids the same wrap. With offset 960 of 1000 and
    // a count of 320, 40 lines are left to read.
    const std::uint64_t got = *args.offset >= total ? 0 : std::min(count, total - *args.offset);
    // Turns the zero-based offset into one-based inclusive lines: offset 320 with 320 lines read
    // is the window 321-640.
    Json result = got == 0 ? window_result(0, 0, total) : window_result(*args.offset + 1, *args.offset + got, total);
    windows.push_back(std::to_string(result["start_line"].get<std::uint64_t>()) + "-" +
                      std::to_string(result["end_line"].get<std::uint64_t>()));
    // The rule must see the arguments of this very read, because offset, lines and end_offset
    // decide between going on, recovering the prefix and stopping.
    attach_next_read_request(result, args);
    request = result["next_read_request"];
  }
  return windows;
}

// The window 961-1000 reaches the end but began at offset 960, so the lines before it are proposed
// from 0 with a stop at 960. Each proposal is made from one result and its arguments alone, so
// windows read earlier in the chain are read again. The stop then ends the chain at 641-960.
TEST(FilesContinuation, HeadChainOverAThousandLinesRecoversThePrefixAndEnds) {
  Json first = window_result(1, 320, 1000);
  attach_next_read_request(first, continuation_args("head"));
  EXPECT_EQ(first["next_read_request"]["reason"], "continue_after_returned_line_window");
  EXPECT_EQ(follow_head_chain(first["next_read_request"], 1000),
            (std::vector<std::string>{"321-640", "641-960", "961-1000", "1-320", "321-640", "641-960"}));

  // A request that carried lines 40 recovers the prefix 40 lines at a time.
  Json late = window_result(961, 1000, 1000);
  FsArgs forty = continuation_args("head");
  forty.offset = 960;
  forty.lines = 40;
  attach_next_read_request(late, forty);
  EXPECT_EQ(late["next_read_request"], head_read_request("@session/doc.pdf", 0, 40, 960, "recover_unread_prefix"));

  Json tail = window_result(681, 1000, 1000);
  attach_next_read_request(tail, continuation_args("tail"));
  EXPECT_EQ(tail["next_read_request"],
            head_read_request("@session/doc.pdf", 0, 320, 680, "recover_unread_prefix"));
  EXPECT_EQ(follow_head_chain(tail["next_read_request"], 1000, true),
            (std::vector<std::string>{"1-320", "321-640", "641-680"}));
}

TEST(FilesContinuation, LineWindowRuleCases) {
  const struct {
    const char* name;
    Json result;
    std::optional<std::uint64_t> offset, lines, end_offset;
    Json expected;
  } cases[] = {
      {"empty text", window_result(0, 0, 0), {}, {}, {}, Json(nullptr)},
      {"empty window of a long text", window_result(0, 0, 1000), 2000, {}, {},
       head_read_request("@session/doc.pdf", 0, 320, std::nullopt, "continue_after_returned_line_window")},
      {"empty bounded window", window_result(0, 0, 1000), 10, {}, 5,
       head_read_request("@session/doc.pdf", 0, 5, 5, "continue_after_returned_line_window")},
      {"bounded window reached its stop", window_result(1, 100, 1000), 0, {}, 100, Json(nullptr)},
      {"whole short text", window_result(1, 100, 100), {}, {}, {}, Json(nullptr)},
      {"lines clamped to 2000", window_result(1, 2000, 9000), 0, 5000, {},
       head_read_request("@session/doc.pdf", 2000, 2000, std::nullopt, "continue_after_returned_line_window")},
      {"total as text", Json{{"total_lines", "1000"}, {"end_line", 1}}, {}, {}, {}, Json(nullptr)},
      {"negative total", Json{{"total_lines", -5}, {"end_line", 1}}, {}, {}, {}, Json(nullptr)},
      {"fractional total", Json{{"total_lines", 10.0}, {"end_line", 1}}, {}, {}, {}, Json(nullptr)},
      {"no window at all", Json::object(), {}, {}, {}, Json(nullptr)},
  };
  for (const auto& c : cases) {
    FsArgs args = continuation_args("head");
    args.offset = c.offset;
    args.lines = c.lines;
    args.end_offset = c.end_offset;
    // Works on a copy because the table is const and the call writes into the result.
    Json result = c.result;
    attach_next_read_request(result, args);
    EXPECT_EQ(result["next_read_request"], c.expected) << c.name;
  }
}

TEST(FilesContinuation, GrepAndRowRules) {
  auto grep_result = [](std::uint64_t total, std::uint64_t offset, std::uint64_t returned) {
    return Json{{"total_matches", total}, {"match_offset", offset}, {"returned_count", returned}};
  };
  FsArgs grep = continuation_args("grep");
  grep.pattern = "x+";
  grep.context_after = 3;
  Json page = grep_result(1200, 0, 500);
  attach_next_read_request(page, grep);
  // The next offset is the match offset plus the returned count, 0 + 500. Values the caller left
  // out are written out in the proposal, such as context_before 10 and max_matches 500, while the
  // given context_after 3 is kept.
  EXPECT_EQ(page["next_read_request"],
            wrap_next_read_request(Json{{"action", "grep"},
                                        {"path_ref", "@session/doc.pdf"},
                                        {"pattern", "x+"},
                                        {"recursive", false},
                                        {"context_before", 10},
                                        {"context_after", 3},
                                        {"max_matches", 500},
                                        {"offset", 500}},
                                   "continue_after_returned_matches"));
  // 1000 + 200 reaches the total of 1200, so there is no further page.
  Json last = grep_result(1200, 1000, 200);
  attach_next_read_request(last, grep);
  EXPECT_TRUE(last["next_read_request"].is_null());
  // Without a total there is no telling whether matches remain, and nothing is proposed.
  Json no_total{{"returned_count", 1}};
  attach_next_read_request(no_total, grep);
  EXPECT_TRUE(no_total["next_read_request"].is_null());
  // A limit of 0 is raised to 1 in the proposal, so that the next page can make progress.
  grep.max_matches = 0;
  Json one = grep_result(3, 0, 1);
  attach_next_read_request(one, grep);
  EXPECT_EQ(one["next_read_request"]["input"]["max_matches"], 1);
  EXPECT_EQ(one["next_read_request"]["input"]["offset"], 1);

  // Has row fields and a finished line window of 9 out of 9 at once. The row rule must win, since
  // the line rule alone would see nothing left.
  Json rows{{"content_kind", "Excel"}, {"has_more", true}, {"row_offset", 0}, {"row_limit", 500}};
  put_line_window_fields(rows, LineWindow{.start_line = 1, .end_line = 9, .total_lines = 9});
  // Set again after the window fields were put in, so that the row rule sees true whatever that
  // call left in has_more.
  rows["has_more"] = true;
  attach_next_read_request(rows, continuation_args("cat"));
  // The next offset is row_offset plus row_limit, and the action stays cat instead of turning into
  // head.
  EXPECT_EQ(rows["next_read_request"],
            wrap_next_read_request(Json{{"action", "cat"}, {"path_ref", "@session/doc.pdf"}, {"offset", 500}, {"lines", 500}},
                                   "continue_after_returned_rows"));
  // The same object still holds the earlier proposal, so a null here shows that an old one is
  // overwritten.
  rows["has_more"] = false;
  attach_next_read_request(rows, continuation_args("cat"));
  EXPECT_TRUE(rows["next_read_request"].is_null());

  Json listing{{"entries", Json::array()}};
  attach_next_read_request(listing, continuation_args("ls"));
  // Asks with contains because indexing a missing key would insert a null, and the point is that a
  // listing gets no such field at all.
  EXPECT_FALSE(listing.contains("next_read_request"));
}

}  // namespace
}  // namespace halvet
