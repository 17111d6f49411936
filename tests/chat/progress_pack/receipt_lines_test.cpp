// Receipt lines, continuation guidance and the readers of a tool-result record.
#include "chat/progress_pack/receipt_lines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

using nlohmann::json;

// The fixed keys are set after the caller's top-level ones and replace any of the same name. A
// test that needs another mode, tier or request id has to change the returned record, as
// SelectionAndDuplicates does.
json receipt_record(std::string tool, json summary, json top = json::object()) {
  json r = std::move(top);
  r["mode"] = "tool_result_v2";
  r["payload_tier"] = "protocol_receipt";
  r["tool_name"] = std::move(tool);
  r["request_id"] = "req-1";
  r["result_summary"] = std::move(summary);
  return r;
}

// The records keep their order within one message, behind a text part that must not produce a
// line. Expected line lists rely on that order.
std::vector<LlmMessage> receipt_results_message(const std::vector<json>& contents) {
  std::vector<LlmContentPart> parts{LlmContentPart::text("ignored")};
  for (std::size_t i = 0; i < contents.size(); ++i) {
    parts.push_back(LlmContentPart::tool_result("t" + std::to_string(i), contents[i]));
  }
  return {make_llm_message("user", std::move(parts))};
}

TEST(ReceiptLines, LinePerTool) {
  struct Case {
    const char* name;
    json record;
    // Null for the two rows whose text is cut; their expected lines are built after the loop.
    const char* line;
  };
  // Zero and false are printed, as in outputs=0, remaining_count=0 and has_more=false, but an exit
  // code of -1 is left out. A count given as a string is passed over: returned_count "12" gives
  // way to total 9. The tool name loses its mcp prefix and its capitals before a line format is
  // chosen. In the row with a plan, the plan's empty artifact_ref still prints as artifact= with
  // no value.
  const Case cases[] = {
      {"exec", receipt_record("exec", {{"action", "run"}, {"command_preview", std::string(100, 'c')}, {"exit_code", 0}}),
       nullptr},
      {"exec exit -1", receipt_record("exec", {{"exit_code", -1}, {"process_id", "P1"}}), "exec process=P1"},
      {"files", receipt_record("files", {{"action", "cat"}, {"path", " a.md "}, {"line_count", 3}}, {{"dest", "b.md"}}),
       "files action=cat path_ref=a.md dest_ref=b.md matched=3"},
      {"python", receipt_record("python", {{"script", "s.py"}, {"ready_count", 0}, {"exit_code", 1}}),
       "python script_ref=s.py outputs=0 exit=1"},
      {"images", receipt_record("images", {{"remaining", 0}, {"has_more", false}, {"images_analyzed", 4}}),
       "images processed_count=4 remaining_count=0 has_more=false"},
      {"web fetch", receipt_record("web_fetch", {{"url", "https://x.test"}, {"chars", 10}}), "web_fetch url=https://x.test chars=10"},
      {"mcp alias, search", receipt_record("mcp_srv__Patent_Search", {{"semantic_query", "q"}, {"returned_count", "12"}, {"total", 9}}),
       "patent_search query=q total_count=9"},
      {"common tokens", receipt_record("custom", {{"source_artifact_ref", " a "}, {"derived_from", {"x", " ", 3, "y"}},
                                           {"preferred_followup_path_ref", "@session/f"}, {"truncated", true},
                                           {"error", std::string(70, 'e')}}),
       nullptr},
      {"result read with a plan", receipt_record("tool_result_read", {{"artifact", {"tr_a"}}},
                                          {{"exact_read_plan", {{"artifact_ref", ""}, {"source", "primary_payload"}, {"char_limit", 50}}},
                                           {"json_pointer", "/rows"}}),
       "result_reuse artifact= source=primary_payload pointer=/rows char_limit=50 source_artifact_refs=tr_a"},
      {"result read without a plan", receipt_record("tool_result_read", {{"artifact_ref", "tr_x"}, {"preferred_read_source", "wire_result"}}),
       "result_reuse artifact=tr_x source=wire_result source_artifact_refs=tr_x"},
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = build_protocol_receipt(receipt_results_message({c.record}), "req-1");
    // Fatal on purpose, since the next check reads the first line.
    ASSERT_EQ(lines.size(), 1u) << c.name;
    if (c.line) {
      EXPECT_EQ(lines[0], c.line) << c.name;
    }
  }
  // Row 0 of the table, as row 7 is used below; a row inserted before either one shifts these
  // indexes.
  const std::vector<std::string> exec = build_protocol_receipt(receipt_results_message({cases[0].record}), "req-1");
  // The command of 100 characters is cut to 72 and then gets three dots, so the printed value is
  // 75 long.
  EXPECT_EQ(exec[0], "exec action=run command=" + std::string(72, 'c') + "... exit=0");
  const std::vector<std::string> common = build_protocol_receipt(receipt_results_message({cases[7].record}), "req-1");
  // Blank and non-string entries drop out of the derived refs, leaving x and y. The one follow-up
  // path fills both recovery_ref and display_ref, and the error of 70 characters is cut to 60
  // before the dots.
  EXPECT_EQ(common[0], "custom source_artifact_refs=a derived_from_refs=x,y recovery_ref=@session/f display_ref=@session/f "
                       "truncated=true error=" + std::string(60, 'e') + "...");
}

// Of eight records only two give lines. Those with another request, a state result, another mode
// or no receipt tier are passed over, and the second cat line equals the first and is printed
// once.
TEST(ReceiptLines, SelectionAndDuplicates) {
  // Its request id differs and it has no artifact ref that could tie it to req-1 instead.
  json other = receipt_record("files", {{"action", "ls"}});
  other["request_id"] = "req-2";
  json by_artifact = receipt_record("files", {{"action", "write"}});
  by_artifact["request_id"] = "req-2";
  by_artifact["artifact_ref"] = " tr_req_1_2_call_";  // "req-1" as a slug is "req-1"
  // Without a request id, only the request's slug inside the artifact ref can select this record.
  json slugged = receipt_record("files", {{"action", "cp"}});
  slugged.erase("request_id");
  slugged["artifact_ref"] = "tr_req-1_3_c";
  // Here the category is an object whose single key names it, the other form the readers accept
  // besides a plain string.
  json state = receipt_record("files", {{"action", "mv"}, {"result_category", {{"state_result", nullptr}}}});
  json runtime_state = receipt_record("files", {{"action", "rm"}});
  runtime_state["mode"] = "tool_runtime_state_v1";
  json no_tier = receipt_record("web_fetch", json::object());
  no_tier.erase("payload_tier");
  const std::vector<json> records{receipt_record("files", {{"action", "cat"}}), other, by_artifact, slugged,
                                  state, runtime_state, no_tier, receipt_record("files", {{"action", "cat"}})};
  const std::vector<LlmMessage> messages = receipt_results_message(records);
  // The blanks around the id are trimmed before matching. An id that is blank altogether selects
  // nothing, as the checks further down show.
  EXPECT_EQ(build_protocol_receipt(messages, " req-1 "),
            (std::vector<std::string>{"files action=cat", "files action=cp"}));
  // The part without a receipt tier still sets the source mark.
  EXPECT_EQ(render_tool_runtime_state(messages, "req-1"),
            "stay on the current task and continue synthesis from retained source results");
  EXPECT_TRUE(build_protocol_receipt(messages, " ").empty());
  EXPECT_FALSE(render_tool_runtime_state(messages, ""));
  EXPECT_FALSE(render_tool_runtime_state({}, "req-1"));
}

// The rows follow the order of precedence: exact-read plans, then recovery refs, then source
// results, then the general sentence. The third row holds both a recovery ref and a search record,
// and the recovery sentence is given.
TEST(ReceiptLines, GuidanceSentences) {
  struct Case {
    std::vector<json> records;
    const char* sentence;
  };
  const Case cases[] = {
      {{receipt_record("files", json::object()), receipt_record("tool_result_read", json::object())},
       "stay on the current task and continue from retained exact-read plans when precise slices are needed"},
      {{receipt_record("files", {{"json_pointer_applied", "/a"}})},
       "stay on the current task and continue from retained exact-read plans when precise slices are needed"},
      {{receipt_record("files", {{"recovery_entry_ref", "@session/r"}}), receipt_record("mcp_s__Search", json::object())},
       "stay on the current task and continue from retained recovery entry refs only when the artifact falls out of "
       "the active working set"},
      {{receipt_record("fetch", json::object())}, "stay on the current task and continue synthesis from retained source results"},
      {{receipt_record("files", json::object())}, "stay on the current task and continue with the retained tool trajectory"},
  };
  // One sentence is given for the whole list of records, not one for each.
  for (const Case& c : cases) EXPECT_EQ(render_tool_runtime_state(receipt_results_message(c.records), "req-1"), c.sentence);
}

TEST(ReceiptLines, RecordReaders) {
  // Each summary value here is unusable: blank text, a negative count, a flag written as a string.
  // The readers must then fall back to the top-level value of the same name instead of stopping at
  // the summary.
  const json record = {{"display_ref", " top "},
                       {"result_summary", {{"display_ref", "  "}, {"count", -1}, {"flag", "true"}}},
                       {"count", 4},
                       {"flag", false},
                       {"preferred_followup_path_ref", "@session/p"},
                       {"preferred_read_request", {{"artifact_ref", " @session/p "}}}};
  EXPECT_EQ(receipt_text_field(record, {"display_ref"}), "top");
  EXPECT_EQ(receipt_count_field(record, {"count"}), 4u);
  EXPECT_EQ(receipt_flag_field(record, {"flag"}), false);
  EXPECT_FALSE(receipt_text_field(record, {"missing"}));
  // The padded ref in the read request equals the follow-up path once trimmed, so it appears a
  // single time.
  EXPECT_EQ(collect_result_refs(record), (std::vector<std::string>{"top", "@session/p"}));

  // Fifteen refs go in and the first twelve come out, r0 to r11.
  json many = json::array();
  for (int i = 0; i < 15; ++i) many.push_back("r" + std::to_string(i));
  EXPECT_EQ(refs_text(&many), "r0,r1,r2,r3,r4,r5,r6,r7,r8,r9,r10,r11");
  // This is an array of two items, not a key with a value. Neither item is a usable ref, and the
  // result is then no value at all instead of empty text.
  const json blanks = {" ", 3};
  EXPECT_FALSE(refs_text(&blanks));
  EXPECT_FALSE(refs_text(nullptr));

  struct CategoryCase {
    json record;
    std::optional<ToolResultCategory> category;
  };
  // An unknown name at the top level does not end the search, since the summary's category is read
  // next. A number is no category.
  const CategoryCase categories[] = {
      {{{"result_category", "derivative_read"}}, ToolResultCategory::derivative_read},
      {{{"result_category", {{"semantic_source", nullptr}}}}, ToolResultCategory::semantic_source},
      {{{"result_category", "bogus"}, {"result_summary", {{"result_category", "state_result"}}}},
       ToolResultCategory::state_result},
      {{{"result_category", 3}}, std::nullopt},
      {json::object(), std::nullopt},
  };
  for (const CategoryCase& c : categories) EXPECT_EQ(tool_result_category(c.record), c.category) << c.record.dump();

  // The label is what follows the last double underscore, trimmed and in lower case, so the middle
  // part Deep is dropped too.
  EXPECT_EQ(receipt_tool_label(" mcp_x__Deep__Find "), "find");
  EXPECT_EQ(raw_source_text(ToolResultRawSource::primary_payload), "primary_payload");
  // The id "a b" becomes the slug a_b, which has to be followed by an underscore. That keeps
  // tr_a_b1_c, which could belong to an id ending in b1, from matching.
  EXPECT_TRUE(matches_request_artifact({{"artifact_ref", "tr_a_b_1_c"}}, "a b"));
  EXPECT_FALSE(matches_request_artifact({{"artifact_ref", "tr_a_b1_c"}}, "a b"));
  EXPECT_FALSE(matches_request_artifact({{"request_id", "A"}}, "a"));
}

}  // namespace
}  // namespace halvet
