/*
 * Builds turn-step inputs by hand and checks the JSON record made from them by
 * build_context_pressure_record. The first test covers which sections appear, their order and how
 * step fields are copied or translated, the second the floor on lane budgets, and the third how
 * lane text is measured inside stored messages. Each test makes its own step and shares no state
 * with the others.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/turn/context_budget_record.h"

namespace halvet {
namespace {

using nlohmann::json;

StepMessages budget_step() {
  StepMessages step;
  // In UTF-8 this is 15 bytes: è takes two and each Japanese character three. The expected
  // system_prompt_chars of 10 therefore fails if bytes are counted.
  step.system_prompt = "Système 日本";  // 10 characters, more bytes
  step.mode = "minimal";
  step.context_pressure = "tight";
  step.policy_reasons = {"first_turn", "context_pressure_tight"};
  step.context.pack_fit_mode = "fit";
  step.context.tail_projection_mode = "budgeted";
  step.context.lost_tool_pair_count = 4;
  step.context.pack_compacted_chars = 11;
  step.emphasis = true;
  step.recovery_records = 2;
  step.memory_injected = true;
  step.memory_injected_chars = 77;
  step.dropped_runtime_layers = {"working_set_v1"};
  step.est_tokens_before_send = 900;
  return step;
}

TEST(ContextBudgetRecordTest, SectionsAreKeySortedAndCopyTheStep) {
  SessionMission mission;
  mission.source = MissionSource::user_pinned;
  mission.revision = 7;
  const json record = build_context_pressure_record(budget_step(), LaneBudgetTokens{}, mission);
  // The prefix is exactly 12 characters long, so this pins the serialized text itself: "memory"
  // comes first and its value is an object with at least one key.
  EXPECT_EQ(record.dump().substr(0, 12), R"({"memory":{")");
  std::vector<std::string> keys;
  for (const auto& [key, _] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"memory", "mission", "prompt", "runtime", "step_context", "turn_context"}));
  EXPECT_EQ(record["prompt"],
            (json{{"mode", "minimal"},
                  {"context_pressure", "tight"},
                  {"policy_reasons", {"first_turn", "context_pressure_tight"}},
                  {"system_prompt_chars", 10}}));
  EXPECT_EQ(record["mission"], (json{{"present", true}, {"source", "user_pinned"}, {"revision", 7}}));
  EXPECT_EQ(record["memory"], (json{{"injected", true}, {"injected_chars", 77}}));
  // The boolean emphasis is translated to a label, not copied: true gives "tool_recovery", while
  // the default step below gives "task_continuity".
  EXPECT_EQ(record["turn_context"]["emphasis"], "tool_recovery");
  EXPECT_EQ(record["turn_context"]["recovery_records"], 2);
  EXPECT_EQ(record["step_context"]["tail_projection_mode"], "budgeted");
  EXPECT_EQ(record["step_context"]["lost_tool_pair_count"], 4);
  EXPECT_EQ(record["step_context"]["pack_compacted_chars"], 11);
  EXPECT_EQ(record["runtime"]["dropped_runtime_layers"], json::array({"working_set_v1"}));
  EXPECT_EQ(record["runtime"]["est_tokens_before_send"], 900);
  // With no messages there is no pack to measure, and the record keeps the key with a null value
  // instead of omitting it or reporting zeros.
  EXPECT_EQ(record["step_context"]["legacy_context_pack_final_chars"], nullptr);

  StepMessages plain;
  // Without a mission only "present": false remains, with no source or revision keys. Without lane
  // budgets the key stays and holds null.
  const json without = build_context_pressure_record(plain, std::nullopt, std::nullopt);
  EXPECT_EQ(without["mission"], (json{{"present", false}}));
  EXPECT_EQ(without["turn_context"]["emphasis"], "task_continuity");
  EXPECT_EQ(without["step_context"]["lane_budget_tokens"], nullptr);
}

TEST(ContextBudgetRecordTest, LaneBudgetsOfZeroRaiseTheFirstThreeLanes) {
  // Zero is a supplied budget, unlike nullopt, so the record holds an object. The first three
  // lanes have a floor of 1; the other three may stay at 0.
  const LaneBudgetTokens zero{0, 0, 0, 0, 0, 0};
  const json record = build_context_pressure_record(StepMessages{}, zero, std::nullopt);
  EXPECT_EQ(record["step_context"]["lane_budget_tokens"],
            (json{{"mission_recap", 1},
                  {"task_state", 1},
                  {"phase_state", 1},
                  {"evidence_cards", 0},
                  {"recent_dialogue", 0},
                  {"tool_envelopes", 0}}));
}

TEST(ContextBudgetRecordTest, OnlyTheLatestTextPackIsMeasured) {
  StepMessages step;
  // An earlier pack that must lose to the later one. If it were measured, task_state would be 15
  // instead of 3.
  step.messages.push_back(make_text_message(
      "user", "<ucmf_context_pack><lane_task_state>older pack text</lane_task_state></ucmf_context_pack>"));
  // The first part has no pack, so the search moves on to the second and stops there. Its lanes
  // cover the edge cases: padding around "ab" is trimmed, an opening tag without its closing tag
  // counts 0, as does a closing tag that precedes its opening one, and blank text trims to 0.
  step.messages.push_back(make_llm_message(
      "user",
      {LlmContentPart::text("plain text"),
       LlmContentPart::text("<history_tail><lane_mission_recap>  ab  </lane_mission_recap>"
                            "<lane_task_state>日本語</lane_task_state>"
                            "<lane_phase_state>open only"
                            "</lane_evidence_cards><lane_evidence_cards>x"
                            "<lane_recent_dialogue>   </lane_recent_dialogue></history_tail>"),
       LlmContentPart::text("<ucmf_context_pack>a later part of the same message is not read</ucmf_context_pack>")}));
  // This message is newer but carries its pack in a context part, not a text part, so it is
  // skipped. Reading it would give task_state 2.
  step.messages.push_back(make_llm_message(
      "assistant", {LlmContentPart::context("pack", json("<ucmf_context_pack><lane_task_state>zz</lane_task_state>"))}));
  const json record = build_context_pressure_record(step, std::nullopt, std::nullopt);
  // Lengths are in characters, so the three Japanese characters count 3, not 9 bytes. The absent
  // tool_envelopes lane is still listed, as 0.
  EXPECT_EQ(record["step_context"]["legacy_context_pack_final_chars"],
            (json{{"mission_recap", 2},
                  {"task_state", 3},
                  {"phase_state", 0},
                  {"evidence_cards", 0},
                  {"recent_dialogue", 0},
                  {"tool_envelopes", 0}}));
}

}  // namespace
}  // namespace halvet
