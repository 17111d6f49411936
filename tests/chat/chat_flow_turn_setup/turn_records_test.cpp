/*
 * Pins the JSON written for a turn's runtime signals and continuity record. Whole strings are
 * compared, so a moved or renamed field fails; the defaults come first, then changed values are
 * read by key.
 */
#include <gtest/gtest.h>

#include "chat/chat_flow_turn_setup/turn_records.h"

namespace halvet {
namespace {

TEST(TurnRecordsTest, RuntimeSignalsAndContinuityWriteDeclaredOrder) {
  TurnRuntimeSignals signals;
  EXPECT_EQ(to_json_text(signals.to_json()),
            R"({"working_set_relevance":"low","evidence_boundary":"open","answer_commitment":"low",)"
            R"("verification_risk":"low","deep_read_pressure":"low","artifact_reuse_ready":false,)"
            R"("continuation_strength":"low","mixed_evidence":false,"comparison_pressure":"low","output_commitment":"low"})");
  signals.working_set_relevance = SignalLevel::medium;
  signals.evidence_boundary = EvidenceBoundary::mixed;
  signals.mixed_evidence = true;
  signals.output_commitment = SignalLevel::high;
  const OrderedJson written = signals.to_json();
  EXPECT_EQ(written["working_set_relevance"], "medium");
  EXPECT_EQ(written["evidence_boundary"], "mixed");
  EXPECT_EQ(written["mixed_evidence"], true);
  EXPECT_EQ(written["output_commitment"], "high");
  // No signal above is set to this value, so its name is checked directly.
  EXPECT_EQ(json_enum_name(EvidenceBoundary::closed), "closed");

  // Filled by position; the alternating flags make a swap of two neighbours show in the text.
  const TurnContinuity continuity{4, true, false, true, false};
  EXPECT_EQ(to_json_text(continuity.to_json()),
            R"({"user_turn_count":4,"has_skill_context":true,"has_problem_focus":false,"has_tool_history":true,)"
            R"("has_key_paths":false})");
}

}  // namespace
}  // namespace halvet
