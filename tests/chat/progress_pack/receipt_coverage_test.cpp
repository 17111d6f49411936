// The two checks behind the tool recovery decision: uncovered results and empty lane
// tool envelopes.
#include "chat/progress_pack/receipt_coverage.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

using nlohmann::json;

// A token is the part after the last slash or backslash, in lower case and with outer blanks
// trimmed. A path ending in a slash has nothing after it and gives no token, and so does blank
// text.
TEST(ReceiptCoverage, FileNameToken) {
  EXPECT_EQ(file_name_token(" C:\\Data\\Report.PDF "), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(file_name_token("@session/out/"), std::vector<std::string>{});
  EXPECT_EQ(file_name_token("plain"), std::vector<std::string>{"plain"});
  EXPECT_TRUE(file_name_token("  ").empty());
}

// Each case pairs some lines with a single record, so the expected count is 0 when a line covers
// that record and 1 when none does.
TEST(ReceiptCoverage, WhichLinesCoverWhichRecords) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    json record;
    std::size_t uncovered;
  };
  // The handle sits inside the summary, in other letter case and under another folder than the
  // line's path. Only the token summary.csv is common to both.
  const json handle_record = {{"result_summary", {{"display_ref", "@session/out/Summary.CSV"}}}};
  // This record carries no tool name, so only its shape, a count beside an array of numbers, can
  // tie it to a document_search line. The array may be empty.
  const json search = {{"result_summary", {{"total_count", 3}}}, {"top_patent_numbers", json::array()}};
  // Lines match names and ids whole: abc does not cover ABC-12. A record that has tokens is judged
  // by them alone, so a line starting with files leaves a files record for a.md uncovered. The
  // tool name decides only for records without tokens, after its mcp or colon prefix is dropped.
  const Case cases[] = {
      {"file name by another path form", {"files action=cat path_ref=C:\\x\\SUMMARY.csv"}, handle_record, 0},
      {"another file", {"files action=cat path_ref=other.csv"}, handle_record, 1},
      {"document search line", {"  Document_Search query=x"}, search, 0},
      {"document_search without a blank", {"document_search"}, search, 1},
      {"not a document search record", {"document_search query=x"}, {{"tool_name", "zzz"}}, 1},
      {"process id whole, any case", {"exec process=abc-12"}, {{"process_id", "ABC-12"}}, 0},
      {"process id partial", {"exec process=abc"}, {{"process_id", "ABC-12"}}, 1},
      {"continuation id", {"images continuation=cs9"}, {{"result_summary", {{"continuation_state_id", "CS9"}}}}, 0},
      {"output path objects", {"python outputs=1 plot.png"}, {{"output_paths", {{{"path", "/x/Plot.png"}}, 5}}}, 0},
      {"path handles strings", {"x data.json"}, {{"path_handles", {"@session/Data.json"}}}, 0},
      {"tool name", {"lookup query=x"}, {{"tool_name", "mcp_srv__Lookup"}}, 0},
      {"tool name after a colon", {"run done"}, {{"tool_name", "skill:RUN"}}, 0},
      {"tokens win over the tool name", {"files action=ls"}, {{"tool_name", "files"}, {"path_ref", "a.md"}}, 1},
      {"no name, no tokens", {"anything"}, json::object(), 1},
      {"empty lines cover nothing", {""}, {{"tool_name", "x"}}, 1},
      {"no lines", {}, {{"tool_name", "x"}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(count_uncovered_results(c.lines, {c.record}), c.uncovered) << c.name;
  EXPECT_EQ(count_uncovered_results({}, {}), 0u);
  // The first record is covered by p1. The second names p2 and the empty object names nothing,
  // which leaves two.
  EXPECT_EQ(count_uncovered_results({"exec process=p1"}, {{{"process_id", "p1"}}, {{"process_id", "p2"}}, json::object()}),
            2u);
}

TEST(ReceiptCoverage, LaneToolEnvelopesEmpty) {
  auto text_message = [](std::string text) { return make_text_message("user", std::move(text)); };
  // The body holds an empty line, a line of blanks with a carriage return, and the word none; all
  // of these count as empty.
  const std::string empty_block = "<lane_tool_envelopes>\n  \r\nnone\n</lane_tool_envelopes>";
  struct Case {
    const char* name;
    int mode;
    bool enabled;
    std::vector<LlmMessage> messages;
    bool expected;
  };
  // The word none must stand in lower case and alone on its line, so None and a bulleted none are
  // content. A block that is never closed is no block, hence true despite its files line. One tool
  // result in a later message is enough to give false, and a second text part with a filled block
  // is not looked at.
  const Case cases[] = {
      {"blank and none lines", 1, true, {text_message("x " + empty_block)}, true},
      {"no messages", 1, true, {}, true},
      {"other mode", 2, true, {text_message(empty_block)}, false},
      {"disabled", 1, false, {text_message(empty_block)}, false},
      {"None", 1, true, {text_message("<lane_tool_envelopes>None</lane_tool_envelopes>")}, false},
      {"- none", 1, true, {text_message("<lane_tool_envelopes>\n- none\n</lane_tool_envelopes>")}, false},
      {"no closing tag", 1, true, {text_message("<lane_tool_envelopes>\nfiles x\n")}, true},
      {"tool result anywhere", 1, true,
       {text_message(empty_block), make_llm_message("user", {LlmContentPart::tool_result("t", json::object())})},
       false},
      {"only the first text part counts", 1, true,
       {make_llm_message("user", {LlmContentPart::context("lane", json::object()), LlmContentPart::text(empty_block),
                                  LlmContentPart::text("<lane_tool_envelopes>x</lane_tool_envelopes>")})},
       true},
  };
  for (const Case& c : cases) EXPECT_EQ(lane_tool_envelopes_empty(c.mode, c.enabled, c.messages), c.expected) << c.name;
}

}  // namespace
}  // namespace halvet
