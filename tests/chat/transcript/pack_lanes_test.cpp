// The lane contents built from chat history: phase, task state, dialogue horizon,
// progress hints and the mission recap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chat/transcript/pack_lanes.h"
#include "infra/text.h"

namespace halvet {
namespace {

using LaneLines = std::vector<std::string>;

LlmMessage lanes_user_message(std::string text) { return make_text_message("user", std::move(text)); }
LlmMessage lanes_assistant_message(std::string text) { return make_text_message("assistant", std::move(text)); }

TEST(PackLanes, ActivePhase) {
  ContextPolicy policy;
  struct Row {
    std::uint32_t step;
    std::uint32_t limit;
    const char* phase;
  };
  // With a limit of 20, define lasts through step 4 and explore through step 7. Step 0 counts as
  // the start and steps past the limit stay in the last phase. A limit of 0 is accepted too: step
  // 1 is still define, and step 3 is already report.
  const Row rows[] = {{0, 20, "define"},  {1, 20, "define"},    {4, 20, "define"}, {5, 20, "explore"},
                      {7, 20, "explore"}, {8, 20, "synthesize"}, {20, 20, "report"}, {99, 20, "report"},
                      {3, 0, "report"},   {1, 0, "define"}};
  for (const Row& row : rows) EXPECT_EQ(active_phase(policy, row.step, row.limit), row.phase) << row.step << "/" << row.limit;
  // With a single phase in the graph the step no longer matters, even at 17 of 3.
  policy.phase_graph = {"only"};
  EXPECT_EQ(active_phase(policy, 17, 3), "only");
}

TEST(PackLanes, TaskState) {
  PackLaneInputs inputs;
  inputs.problem_tag = "patent_landscape";
  inputs.step = 1;
  inputs.step_limit = 20;
  // The note has the user role and leading blanks, so it must be recognised by its text and not by
  // who sent it.
  const LlmMessage recovery = lanes_user_message("  Internal runtime recovery: retry");
  struct Row {
    const char* name;
    std::vector<LlmMessage> messages;
    std::optional<std::string> fallback;
    const char* expected;
  };
  // The newest real request decides alone. If cleaning empties it, the search does not go back to
  // "older" but takes the trimmed fallback text, and if that is absent or blank, the problem tag
  // with its underscores turned into spaces.
  const Row rows[] = {
      {"recovery note skipped", {lanes_user_message("hello"), recovery}, std::nullopt, "hello"},
      {"newest cleans to nothing: fallback text",
       {lanes_user_message("older"), lanes_user_message("<long_term_memory>x</long_term_memory>")}, " later ", "later"},
      {"newest cleans to nothing: problem tag",
       {lanes_user_message("older"), lanes_user_message("<long_term_memory>x</long_term_memory>")}, std::nullopt, "patent landscape"},
      {"assistant text is no request", {lanes_assistant_message("answer")}, "  ", "patent landscape"},
      {"cleaned and trimmed", {lanes_user_message("  ask  me \n")}, std::nullopt, "ask me"},
  };
  for (const Row& row : rows) {
    // The inputs are shared by the rows, so the fallback is set anew each time, including back to
    // no value.
    inputs.latest_intent_fallback = row.fallback;
    const ContextPackLanes lanes = build_pack_lanes(row.messages, inputs);
    EXPECT_EQ(lanes.task_state, row.expected) << row.name;
    // The phase state keeps the tag's underscore, unlike the task state.
    EXPECT_TRUE(contains_text(lanes.phase_state, "problem_tag=patent_landscape step=1/20")) << lanes.phase_state;
  }
}

TEST(PackLanes, DialogueHorizon) {
  std::vector<LlmMessage> messages;
  for (int i = 0; i < 10; ++i) {
    messages.push_back(lanes_user_message("question " + std::to_string(i)));
    messages.push_back(lanes_assistant_message("answer " + std::to_string(i)));
  }
  // These three come last on purpose. If any of them took a place in the horizon, the final line
  // would no longer be answer 9.
  messages.push_back(make_text_message("system", "sys"));
  messages.push_back(make_text_message("tool", "tool"));
  messages.push_back(lanes_assistant_message("Internal runtime recovery: note"));
  PackLaneInputs inputs;
  for (std::uint64_t horizon : {0u, 1u, 3u}) {
    inputs.policy.dialogue_horizon_turns = horizon;
    const ContextPackLanes lanes = build_pack_lanes(messages, inputs);
    // A turn is two lines, and a horizon of 0 is treated as 1, so the horizons 0, 1 and 3 give 2,
    // 2 and 6 lines.
    const std::size_t expected = horizon < 1 ? 2 : horizon * 2;
    ASSERT_EQ(lanes.recent_dialogue.size(), expected) << horizon;
    EXPECT_EQ(lanes.recent_dialogue.back(), "assistant: answer 9");
    std::uint64_t chars = 0;
    for (const std::string& line : lanes.recent_dialogue) chars += line.size() + 1;
    // The figure is the length of the lines joined by newlines, with none after the last. For one
    // turn, "user: question 9" has 16 characters and "assistant: answer 9" has 19, which gives 36.
    EXPECT_EQ(lanes.recent_dialogue_chars, chars - 1);
  }
  inputs.policy.dialogue_horizon_turns = 8;
  // Recovery notes are filtered part by part, so the rest of the message survives, joined by a
  // bar.
  const LlmMessage two_parts = make_llm_message(
      "user", {LlmContentPart::text("a"), LlmContentPart::text("Internal runtime recovery: x"), LlmContentPart::text("b")});
  EXPECT_EQ(build_pack_lanes({two_parts}, inputs).recent_dialogue, (LaneLines{"user: a | b"}));
  // An empty history still gives one placeholder line, but its characters are not counted. Here
  // the figure cannot be derived from the lines.
  const ContextPackLanes empty = build_pack_lanes({}, inputs);
  EXPECT_EQ(empty.recent_dialogue, (LaneLines{"user: "}));
  EXPECT_EQ(empty.recent_dialogue_chars, 0u);
}

TEST(PackLanes, ProgressHints) {
  struct Row {
    LaneLines tools;
    const char* dialogue;
    const char* hint;
  };
  // The order of the checks matters: a finished image analysis wins over the search line beside
  // it. With no tool lines, the dialogue can supply the hint, in any case of letters. The plain
  // file write matches nothing and gets the default.
  const Row rows[] = {
      {{"images analyze remaining_count=0", "search query=\"x\" matched=2"}, "hi", "visual_analysis_complete"},
      {{"images analyze remaining_count=3"}, "hi", "visual_analysis_in_progress"},
      {{"mcp__patent_search x"}, "hi", "retrieval_in_progress"},
      {{}, "please SEARCH the web", "retrieval_in_progress"},
      {{"web_fetch u"}, "hi", "source_read_in_progress"},
      {{"files write x"}, "hi", "no_tool_progress"},
  };
  for (const Row& row : rows) {
    PackLaneInputs inputs;
    inputs.tool_envelope_lines = row.tools;
    const ContextPackLanes lanes = build_pack_lanes({lanes_user_message(row.dialogue)}, inputs);
    // The hint must close the phase state, so a field added after it would break this check.
    EXPECT_TRUE(ends_with(lanes.phase_state, std::string("progress_hint=") + row.hint)) << lanes.phase_state;
  }
}

TEST(PackLanes, MissionRecapLines) {
  PackLaneInputs inputs;
  inputs.step = 1;
  inputs.step_limit = 10;
  MissionRecap mission;
  mission.objective = "map the field";
  mission.latest_intent = "list filings";
  mission.progress = "status=not_started";
  mission.revision = 1;
  inputs.mission = mission;
  const std::vector<LlmMessage> messages = {lanes_user_message("list filings")};
  // Without constraints and with a progress revision of 0, those lines are left out. There are no
  // tool lines, so the anchor is the latest dialogue line.
  EXPECT_EQ(build_pack_lanes(messages, inputs).mission_recap,
            "objective: map the field\nlatest_intent: list filings\nprogress: status=not_started\nsource: first_user; "
            "revision: 1\nphase: define; anchor: user: list filings; next: stay on the current task and continue "
            "synthesis from retained dialogue");
  // Each edit switches one line: blank progress removes its line, constraints are trimmed and the
  // blank one skipped, and a nonzero progress revision appears. The tool line now takes over as
  // anchor. An empty next step counts as given, so it replaces the default sentence with nothing.
  inputs.mission->progress = "  ";
  inputs.mission->constraints = {"  a ", "   ", "b"};
  inputs.mission->progress_revision = 4;
  inputs.mission->source = MissionSource::user_reset;
  inputs.tool_envelope_lines = {"files write x"};
  inputs.next_step = "";
  EXPECT_EQ(build_pack_lanes(messages, inputs).mission_recap,
            "objective: map the field\nlatest_intent: list filings\nconstraints: a | b\nprogress_revision: 4\nsource: "
            "user_reset; revision: 1\nphase: define; anchor: files write x; next: ");
  inputs.mission->constraints.clear();
  inputs.mission->progress_revision = 0;
  const std::string four = build_pack_lanes(messages, inputs).mission_recap;
  // Only objective, intent, source and phase remain. Four lines joined without a trailing newline
  // hold three newlines.
  EXPECT_EQ(std::count(four.begin(), four.end(), '\n'), 3);
}

TEST(PackLanes, FallbackRecapAndAnchor) {
  const std::string request_400(400, 'r');
  // A long request already stands in the task state lane, so the anchor points there and does not
  // repeat it. At 360 characters the line is still quoted, cut to 260.
  EXPECT_EQ(recap_anchor_line("user: " + request_400, request_400), "latest user request retained in lane_task_state");
  const std::string request_360(360, 'r');
  EXPECT_EQ(recap_anchor_line("user: " + request_360, request_360), truncate_chars("user: " + request_360, 260));
  // A goal of 361 characters is replaced by a pointer and a preview of 220. The tool line is
  // preferred to the dialogue as anchor, and with tool lines present the default next step speaks
  // of source results instead of dialogue.
  EXPECT_EQ(fallback_mission_recap(std::string(361, 'g'), "P", {"tool a"}, {"user: x"}, std::nullopt),
            "fallback_goal_from_task_state: see lane_task_state; preview=" + std::string(220, 'g') +
                "...; phase: P; anchor: tool a; next: stay on the current task and continue synthesis from retained "
                "source results");
  // The short goal is only trimmed. With neither tool lines nor dialogue the anchor falls back to
  // a fixed phrase, and the given next step replaces the default.
  EXPECT_EQ(fallback_mission_recap(" t ", "P", {}, {}, "go"),
            "fallback_goal_from_task_state: t; phase: P; anchor: no retained evidence anchor yet; next: go");
}

}  // namespace
}  // namespace halvet
