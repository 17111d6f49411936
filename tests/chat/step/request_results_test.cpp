// What a step collects of the current request: its results, the unsummarised tail, the
// image batch notes, the key references, the newest user text and the recovery flag.
#include "chat/step/request_results.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Checks what a step gathers from the message history before it builds its context. The first
// tests take the parts one by one: filtering results by request, finding where the unsummarised
// tail begins, turning image results into short notes, and collecting output references. The last
// test also runs collect_step_request, which combines such parts with the summary state and the
// step number. Calls and results are built as separate messages and belong together through their
// id.
LlmMessage step_result_message(const std::string& id, Json content) {
  return make_llm_message("user", {LlmContentPart::tool_result(id, std::move(content))});
}

LlmMessage step_call_message(const std::string& id, const std::string& name, Json input) {
  return make_llm_message("assistant", {LlmContentPart::tool_use(id, name, std::move(input))});
}

// Two of the six results stay. a matches once its request id is trimmed, and e has no request id
// but carries R1 inside its artifact reference. b is dropped for its mode, c and d for their
// category, whether at the top or in the summary, and f for its request.
TEST(StepRequestResults, CurrentResultsOfTheRequest) {
  const std::vector<LlmMessage> history = {
      step_result_message("a", {{"request_id", " R1 "}, {"tool_name", "files"}}),
      step_result_message("b", {{"request_id", "R1"}, {"mode", "tool_runtime_state_v1"}}),
      step_result_message("c", {{"request_id", "R1"}, {"result_category", "state_result"}}),
      step_result_message("d", {{"request_id", "R1"}, {"result_summary", {{"result_category", "state_result"}}}}),
      step_result_message("e", {{"artifact_ref", "tr_R1_3_c7"}, {"tool_name", "web_fetch"}}),
      step_result_message("f", {{"request_id", "R2"}}),
  };
  const std::vector<Json> current = current_request_results(history, "R1");
  ASSERT_EQ(current.size(), 2u);
  EXPECT_EQ(current[0]["tool_name"], "files");
  EXPECT_EQ(current[1]["artifact_ref"], "tr_R1_3_c7");
  // A blank request id matches nothing, rather than every result.
  EXPECT_TRUE(current_request_results(history, "  ").empty());
}

// The summarised count covers ordinary messages, so the start index must step over packs and
// recovery notes. With a count of 2, the plain messages at 1 and 3 use it up and the tail starts
// at 4. With 4 there are too few to count, and the start is the history size, 5.
TEST(StepRequestResults, TailStartsAfterTheSummarisedSpan) {
  const LlmMessage pack = make_text_message("user", "<history_tail>\nold\n</history_tail>");
  const LlmMessage note = make_text_message("user", "  Internal runtime recovery: resume the read");
  const LlmMessage plain = make_text_message("user", "hello");
  const LlmMessage answer = make_text_message("assistant", "Internal runtime recovery: said by the model");
  struct Case {
    const char* name;
    std::vector<LlmMessage> history;
    std::uint64_t summarized;
    std::size_t start;
  };
  const Case cases[] = {
      {"nothing summarised", {plain, plain}, 0, 0},
      {"packs and notes do not count", {pack, plain, note, plain, plain}, 2, 4},
      {"an assistant text is no recovery note", {answer, plain}, 1, 1},
      {"history ends first", {pack, plain, note, plain, plain}, 4, 5},
  };
  for (const Case& c : cases) EXPECT_EQ(history_tail_start(c.history, c.summarized), c.start) << c.name;

  HistorySummaryState summary;
  summary.summarized_message_count = 4;
  const StepRequestState state = collect_step_request({pack, plain, note, plain, plain}, summary, "R1", 1);
  EXPECT_TRUE(state.tail.empty());
  // User messages are counted in the tail, not in the whole history, which holds several.
  EXPECT_EQ(state.user_count, 0u);
}

// A note needs some state besides the tool name. images_analyzed and remaining stand in for
// processed_count and remaining_count, the text "+3" is read as 3, and a long action is trimmed
// and cut to 24 characters plus dots. For has_more the text "false" is accepted but "TRUE" is not.
TEST(StepRequestResults, ImageBatchNotes) {
  struct Case {
    const char* name;
    Json result;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"name only", {{"result_summary", {{"tool_name", "images"}}}}, std::nullopt},
      {"fallback keys",
       {{"tool_name", "images"}, {"batch_index", 2}, {"images_analyzed", 8}, {"remaining", 4}, {"has_more", true}},
       "images batch_index=2 processed_count=8 remaining_count=4 has_more=true"},
      {"mcp images tool with a long action",
       {{"result_summary", {{"tool_name", "mcp_vision__Images"}, {"action", "  analyze_every_single_frame_now "}}},
        {"processed_count", "+3"}},
       "images action=analyze_every_single_fra... processed_count=3"},
      {"a search tool", {{"tool_name", "image_search"}, {"batch_index", 1}}, std::nullopt},
      {"a query", {{"tool_name", "images"}, {"query", "cats"}, {"batch_index", 1}}, std::nullopt},
      {"wrong types count as absent",
       {{"tool_name", "images"}, {"action", 5}, {"batch_index", -1}, {"processed_count", 1.5}, {"has_more", "TRUE"}},
       std::nullopt},
      {"has_more text", {{"tool_name", "images"}, {"has_more", "false"}}, "images has_more=false"},
  };
  for (const Case& c : cases) EXPECT_EQ(image_batch_note(c.result), c.note) << c.name;

  // A repeated state takes the place of its newest occurrence: first, second, first gives batch 2
  // and then batch 1.
  const Json first = {{"tool_name", "images"}, {"batch_index", 1}};
  const Json second = {{"tool_name", "images"}, {"batch_index", 2}};
  // Equal states give one note, oldest first; a note already among the lines is not repeated.
  EXPECT_EQ(image_batch_notes({first, second, first}, {}),
            (std::vector<std::string>{"images batch_index=2", "images batch_index=1"}));
  EXPECT_EQ(image_batch_notes({first, second}, {"images batch_index=1"}),
            (std::vector<std::string>{"images batch_index=2"}));
}

TEST(StepRequestResults, KeyReferences) {
  Json ten = Json::array();
  for (int i = 0; i < 10; ++i) ten.push_back("out/" + std::to_string(i) + ".csv");
  // One result yields at most eight references, so out/8.csv, out/9.csv and top.csv are cut.
  // Passing this result a second time below adds nothing, since its references are already listed.
  const Json many = {{"result_summary", {{"output_paths", ten}}}, {"output_paths", {"top.csv"}}};
  // display_ref comes before the paths. The blank, the number and the path_handles value that is
  // no list are skipped without losing the rest.
  const Json mixed = {{"result_summary", {{"display_ref", "@session/a.md"}, {"output_paths", {" ", 3, "x.csv"}}}},
                      {"output_paths", {"y.csv"}},
                      {"path_handles", "not a list"}};
  const std::vector<std::string> refs = result_key_refs({many, mixed, many});
  const std::vector<std::string> expected = {"out/0.csv", "out/1.csv", "out/2.csv", "out/3.csv",    "out/4.csv",
                                             "out/5.csv", "out/6.csv", "out/7.csv", "@session/a.md", "x.csv",
                                             "y.csv"};
  EXPECT_EQ(refs, expected);
}

TEST(StepRequestResults, LatestUserTextAndRecoveryFlag) {
  const std::vector<LlmMessage> tail = {
      make_text_message("user", "first question"),
      make_llm_message("user", {LlmContentPart::text("second"), LlmContentPart::text("part")}),
      make_text_message("assistant", "answer"),
      make_text_message("user", "Internal runtime recovery: continue"),
      make_text_message("user", "<long_term_memory>\nremembered\n</long_term_memory>"),
  };
  // The memory block and the recovery note are newer but were not typed by the user, so both are
  // passed over. The two text parts are joined with a newline.
  EXPECT_EQ(latest_user_text_of(tail), "second\npart");
  EXPECT_EQ(latest_user_text_of({make_text_message("assistant", "x")}), std::nullopt);

  // A protocol receipt whose line covers the result: no recovery entry.
  const Json receipt = {{"request_id", "R1"},     {"tool_name", "files"},      {"tool_call_id", "c1"},
                        {"mode", "tool_result_v2"}, {"payload_tier", "protocol_receipt"},
                        {"result_summary", {{"action", "cat"}, {"status", "ok"}}}};
  const std::vector<LlmMessage> history = {make_text_message("user", "read it"),
                                           step_call_message("c1", "files", {{"action", "cat"}}),
                                           step_result_message("c1", receipt)};
  const StepRequestState first = collect_step_request(history, {}, "R1", 1);
  ASSERT_EQ(first.current_results.size(), 1u);
  ASSERT_EQ(first.runtime_lines.size(), 1u);
  EXPECT_FALSE(first.recovery);
  // The same covered result does raise the flag on step 2, so coverage by a runtime line spares
  // the first step alone.
  EXPECT_TRUE(collect_step_request(history, {}, "R1", 2).recovery);
  // The input is found through the call id c1 and attached to the enriched result.
  EXPECT_EQ(first.enriched_results.at(0)["tool_input"], (Json{{"action", "cat"}}));
  // The tool result counts too, because it has the role "user".
  EXPECT_EQ(first.user_count, 2u);
  EXPECT_EQ(first.latest_user_text, "read it");

  // An uncovered result is a recovery entry even on the first step.
  const std::vector<LlmMessage> plain = {step_result_message("c2", {{"request_id", "R1"}, {"tool_name", "web_fetch"}})};
  EXPECT_TRUE(collect_step_request(plain, {}, "R1", 1).recovery);
  EXPECT_FALSE(collect_step_request({}, {}, "R1", 3).recovery);
}

}  // namespace
}  // namespace halvet
