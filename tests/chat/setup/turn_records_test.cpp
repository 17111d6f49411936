/*
 * Pins the JSON form of the per-turn signal and continuity records. Writing is compared as exact
 * text, so field order and lower-case enum names are part of the contract. Reading goes through
 * parse_json_as: absent fields keep their defaults and unknown fields are ignored, but bad enum
 * names, duplicates and wrong types are errors. The last checks read a record and write it again
 * to show that an unknown field does not survive.
 */
#include <gtest/gtest.h>

#include "chat/setup/turn_records.h"
#include "infra/json_records.h"

namespace halvet {
namespace {

TEST(TurnRecordsTest, RuntimeSignalsAndContinuityWriteDeclaredOrder) {
  TurnRuntimeSignals signals;
  // A default record writes its ten fields in full, with nothing left out for being low or false.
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
  EXPECT_EQ(json_enum_name(EvidenceBoundary::closed), "closed");

  // Positional values in field order: user turns, skill context, problem focus, tool history, key
  // paths. Reordering the struct would move them without a compile error.
  const TurnContinuity continuity{4, true, false, true, false};
  EXPECT_EQ(to_json_text(continuity.to_json()),
            R"({"user_turn_count":4,"has_skill_context":true,"has_problem_focus":false,"has_tool_history":true,)"
            R"("has_key_paths":false})");
}

TEST(TurnRecordsTest, RuntimeSignalsReader) {
  struct Case {
    const char* text;
    // Matched as a part of the message, so the reader may add more detail around it.
    const char* error;  // "" when the read succeeds
  };
  // Enum names are case-sensitive, so "Medium" is refused although "medium" is valid. A repeated
  // field is an error even when both values are valid, and a bare string names the struct that was
  // expected.
  const Case cases[] = {
      {"{}", ""},
      {R"({"verification_risk":"high","mixed_evidence":true,"added_later":{"x":1}})", ""},
      {R"({"verification_risk":"Medium"})", "unknown variant `Medium`"},
      {R"({"evidence_boundary":"shut"})", "unknown variant `shut`"},
      {R"({"evidence_boundary":"open","evidence_boundary":"closed"})", "duplicate field `evidence_boundary`"},
      {R"({"artifact_reuse_ready":"yes"})", "invalid type"},
      {R"("low")", "struct TurnRuntimeSignals"},
  };
  for (const Case& c : cases) {
    const Result<TurnRuntimeSignals> read = parse_json_as<TurnRuntimeSignals>(c.text);
    if (*c.error == '\0') {
      EXPECT_TRUE(read) << c.text << ": " << read.error();
    } else {
      // The assertion stops the test before error() is read from a result that succeeded.
      ASSERT_FALSE(read) << c.text;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << c.text << " -> " << read.error();
    }
  }
  EXPECT_EQ(*parse_json_as<TurnRuntimeSignals>("{}"), TurnRuntimeSignals{});
  const Result<TurnRuntimeSignals> extra =
      parse_json_as<TurnRuntimeSignals>(R"({"verification_risk":"high","mixed_evidence":true,"added_later":1})");
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->verification_risk, SignalLevel::high);
  EXPECT_TRUE(extra->mixed_evidence);
  const OrderedJson written = extra->to_json();
  // Ten is the number of declared fields, so the count confirms that nothing extra was carried
  // along.
  EXPECT_EQ(written.size(), 10u);
  EXPECT_FALSE(written.contains("added_later"));
}

}  // namespace
}  // namespace halvet
