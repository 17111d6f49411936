// The step context pack: template sizes, the three renderers on one lane fixture, the
// budget fill, rebuilding a pack text and recognising packs in message parts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/transcript/context_pack.h"
#include "chat/transcript/pack_lanes.h"
#include "infra/text.h"

namespace halvet {
namespace {

ContextPackLanes small_lane_fixture() {
  ContextPackLanes lanes;
  lanes.mission_recap = "objective: A\nlatest_intent: B\nphase: define; anchor: x; next: y";
  lanes.task_state = "do X";
  lanes.phase_state = "p=1";
  lanes.evidence_cards = "frontend_only: 2 cards captured; x";
  lanes.recent_dialogue = {"user: hi", "assistant: yo"};
  lanes.tool_envelopes = {"files ls"};
  lanes.guardrails = {"long guardrail one"};
  return lanes;
}

TEST(ContextPack, TemplateOverheads) {
  EXPECT_EQ(pack_template_overhead({}), 292u);
  EXPECT_EQ(pack_template_overhead(short_pack_guardrails()), 494u);
  EXPECT_EQ(pack_template_overhead(build_pack_lanes({}, PackLaneInputs{}).guardrails), 730u);
}

TEST(ContextPack, FullBudgetedAndMinimalGoldens) {
  const ContextPackLanes lanes = small_lane_fixture();
  EXPECT_EQ(render_full_pack(lanes),
            "<history_tail>\n<lane_mission_recap>\nobjective: A\nlatest_intent: B\nphase: define; anchor: x; next: "
            "y\n</lane_mission_recap>\n<lane_task_state>\ndo X\n</lane_task_state>\n<lane_phase_state>\np=1\n</"
            "lane_phase_state>\n<lane_evidence_cards>\nfrontend_only: 2 cards captured; x\n</"
            "lane_evidence_cards>\n<lane_recent_dialogue>\nuser: hi\nassistant: yo\n</"
            "lane_recent_dialogue>\n<lane_tool_envelopes>\n- files ls\n</lane_tool_envelopes>\nlong guardrail "
            "one\n</history_tail>");
  // 30 characters over the 494 of the template with the short guardrails give the lanes
  // 9, 4, 3, 6, 3 and 5 characters: the dialogue's first line is cut, the bulleted tool
  // line does not fit at all.
  const std::string& g1 = short_pack_guardrails()[0];
  const std::string& g2 = short_pack_guardrails()[1];
  EXPECT_EQ(render_budgeted_pack(lanes, {1, 1, 1, 1, 1, 1}, 524),
            "<history_tail>\n<lane_mission_recap>\nobjective\n</lane_mission_recap>\n<lane_task_state>\ndo "
            "X\n</lane_task_state>\n<lane_phase_state>\np=1\n</lane_phase_state>\n<lane_evidence_cards>\nfronte\n</"
            "lane_evidence_cards>\n<lane_recent_dialogue>\nuse\n</lane_recent_dialogue>\n<lane_tool_envelopes>\nnone\n</"
            "lane_tool_envelopes>\n" +
                g1 + "\n" + g2 + "\n</history_tail>");
  EXPECT_EQ(render_minimal_pack(lanes),
            "<history_tail>\n<lane_mission_recap>\nobjective: A\nlatest_intent: B\n</lane_mission_recap>\n<lane_task_"
            "state>\ndo X\n</lane_task_state>\n<lane_phase_state>\np=1\n</lane_phase_state>\n<lane_evidence_cards>\nnone\n</"
            "lane_evidence_cards>\n<lane_recent_dialogue>\nnone\n</lane_recent_dialogue>\n<lane_tool_envelopes>\nnone\n</"
            "lane_tool_envelopes>\n</history_tail>");
}

TEST(ContextPack, BudgetAtOrBelowOverheadGivesBareTemplate) {
  ContextPackLanes lanes = small_lane_fixture();
  const std::string bare = render_pack_template("", "", "", "none", "none", "none", short_pack_guardrails());
  EXPECT_EQ(render_budgeted_pack(lanes, {5, 5, 5, 5, 5, 5}, 494), bare);
  EXPECT_EQ(render_budgeted_pack(lanes, {5, 5, 5, 5, 5, 5}, 0), bare);
  lanes.guardrails.clear();
  EXPECT_EQ(render_budgeted_pack(lanes, {5, 5, 5, 5, 5, 5}, 292),
            render_pack_template("", "", "", "none", "none", "none", {}));
}

TEST(ContextPack, SharesComeFromWhatIsLeft) {
  // Only dialogue and tools need characters; tool lines present, so only the tool floor is 1.
  const LaneAllocation a = allocate_pack_lanes({0, 0, 0, 0, 1000, 1000}, {1, 1, 1, 0, 10, 10}, {1, 1, 1, 0, 0, 1}, 1000);
  EXPECT_EQ(a.chars[4], 666u);
  EXPECT_EQ(a.chars[5], 334u);
  EXPECT_EQ(a.passes, 6u);
  // A lane that needs less than its share takes its need and the rest flows on.
  const LaneAllocation b = allocate_pack_lanes({5, 0, 0, 0, 100, 0}, {1, 1, 1, 0, 1, 0}, {1, 1, 1, 0, 1, 0}, 60);
  EXPECT_EQ(b.chars[0], 5u);
  EXPECT_EQ(b.chars[4], 55u);
  // Without any grant in a pass the heaviest lane (the later on a tie) gets one character.
  const LaneAllocation c = allocate_pack_lanes({0, 0, 0, 3, 3, 0}, {1, 1, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, 1);
  EXPECT_EQ(c.chars[3], 0u);
  EXPECT_EQ(c.chars[4], 1u);
  // Weights near the 64-bit limit take the overflow rule and still stay within the budget.
  const LaneAllocation d =
      allocate_pack_lanes({10, 10, 0, 0, 0, 0}, {UINT64_MAX, UINT64_MAX, 1, 0, 0, 0}, {1, 1, 1, 0, 0, 0}, 12);
  EXPECT_EQ(d.chars[0] + d.chars[1], 12u);
}

TEST(ContextPack, JoinLaneLines) {
  struct Row {
    std::vector<std::string> lines;
    std::uint64_t allowance;
    bool bullets;
    std::string expected;
  };
  const Row rows[] = {
      {{}, 50, false, "none"},
      {{"abc"}, 0, false, "none"},
      {{"abcdef", "gh"}, 4, false, "abcd"},
      {{"abc", "de"}, 6, false, "abc\nde"},
      {{"abc", "de"}, 5, false, "abc"},
      {{"abc"}, 4, true, "none"},
      {{"abc", "- de"}, 10, true, "- abc\n- de"},
      {{"ab", "cd"}, 7, true, "- ab"},
  };
  for (const Row& row : rows) EXPECT_EQ(join_lane_lines(row.lines, row.allowance, row.bullets), row.expected);
}

TEST(ContextPack, EvidenceCompactionAndLaneExtraction) {
  EXPECT_EQ(compact_evidence_lane("frontend_only: 0012 cards captured; whatever"),
            "frontend_only: 0012 cards captured; UI-only, not grounding corpus.");
  EXPECT_EQ(compact_evidence_lane("  some cards  "), "some cards");
  EXPECT_EQ(compact_evidence_lane(" "), "none");
  EXPECT_EQ(extract_pack_lane("<a>x</a><lane_x>\n body \n</lane_x>", "lane_x"), "body");
  EXPECT_EQ(extract_pack_lane("</lane_x><lane_x>open only", "lane_x"), std::nullopt);
}

TEST(ContextPack, RebuildingPackTexts) {
  // Without pack tags: the plain cut.
  const std::string plain(40, 'a');
  EXPECT_EQ(build_ucmf_context_pack(plain, 10), truncate_chars(plain, 10));
  EXPECT_EQ(build_ucmf_context_pack("short", 10), "short");

  // Every lane missing: placeholders and the fallback recap.
  const std::string rebuilt = build_ucmf_context_pack("before <ucmf_context_pack></ucmf_context_pack> after", 100000);
  EXPECT_EQ(extract_pack_lane(rebuilt, "lane_task_state"), "N/A");
  EXPECT_EQ(extract_pack_lane(rebuilt, "lane_phase_state"), "active_phase=unknown");
  EXPECT_EQ(extract_pack_lane(rebuilt, "lane_evidence_cards"), "none");
  EXPECT_EQ(extract_pack_lane(rebuilt, "lane_recent_dialogue"), "user: N/A");
  EXPECT_EQ(extract_pack_lane(rebuilt, "lane_tool_envelopes"), "none");
  EXPECT_EQ(extract_pack_lane(rebuilt, "lane_mission_recap"),
            "fallback_goal_from_task_state: N/A; phase: active_phase=unknown; anchor: user: N/A; next: stay on the "
            "current task and continue synthesis from retained dialogue");
  EXPECT_FALSE(contains_text(rebuilt, "before"));
  EXPECT_FALSE(contains_text(rebuilt, "Guardrail"));

  // Any line after the tool lane brings the two short guardrails; the rebuilt pack keeps
  // the tool lines that the lane selection keeps, bulleted.
  const std::string pack =
      "<history_tail>\n<lane_task_state>\nfind X\n</lane_task_state>\n<lane_tool_envelopes>\n- files cat a.md\n"
      "- files write \"@session/b.md\" bytes=4\nnone\n</lane_tool_envelopes>\nanything\n</history_tail>";
  const std::string with_guardrails = build_ucmf_context_pack(pack, 100000);
  EXPECT_TRUE(contains_text(with_guardrails, short_pack_guardrails()[1] + "\n</history_tail>"));
  EXPECT_EQ(extract_pack_lane(with_guardrails, "lane_tool_envelopes"), "- files write \"@session/b.md\" bytes=4");
  EXPECT_EQ(extract_pack_lane(with_guardrails, "lane_recent_dialogue"), "none");

  // A small budget: the bare template.
  EXPECT_EQ(build_ucmf_context_pack(pack, 100),
            render_pack_template("", "", "", "none", "none", "none", short_pack_guardrails()));
}

TEST(ContextPack, RecognisesPacksInParts) {
  struct Row {
    const char* name;
    std::vector<LlmContentPart> parts;
    bool expected;
  };
  const Row rows[] = {
      {"empty", {}, false},
      {"progress part", {LlmContentPart::context("progress_v1", Json::object())}, true},
      {"continuity part", {LlmContentPart::context("session_continuity_v1", Json::object())}, true},
      {"other context part", {LlmContentPart::context("registry_v1", Json::object())}, false},
      {"pack text", {LlmContentPart::text("x <history_tail> y")}, true},
      {"memory block", {LlmContentPart::text("<long_term_memory>tea</long_term_memory>")}, true},
      {"unclosed memory block", {LlmContentPart::text("<long_term_memory>tea")}, false},
      {"plain text", {LlmContentPart::text("hello"), LlmContentPart::reasoning("<history_tail>")}, false},
  };
  for (const Row& row : rows) EXPECT_EQ(messages_contain_context_pack(row.parts), row.expected) << row.name;
}

}  // namespace
}  // namespace halvet
