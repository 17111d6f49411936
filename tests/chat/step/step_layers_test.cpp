// The registry, transcript summary, transcript and progress layers, and the progress
// inject decision with its modes.
#include "chat/step/step_layers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Checks the context layers a step puts in front of the model and the decision whether progress is
// injected. Each builder returns its layer as optional, empty when there is nothing to show, and
// this helper unwraps the single context part inside for a look at its label and payload. The
// decision is a function of step number, signals, tail report, tail messages and two modes, which
// are read from environment settings.
const LlmContextPart& layer_only_part(const ScaffoldMessage& layer) {
  EXPECT_EQ(layer.message.role, "user");
  EXPECT_EQ(layer.message.parts.size(), 1u);
  return *layer.message.parts.at(0).get<LlmContextPart>();
}

TEST(StepLayers, TranscriptSummaryKeepsTheNewestSpans) {
  EXPECT_FALSE(build_transcript_summary_layer({}));
  HistorySummaryState summary;
  // Spans are taken from the newest back while they fit: c and b make 15000 characters, and a
  // would bring the total to 30000, so it is dropped. The kept spans stay in their old order, b
  // before c.
  summary.evicted_span_summaries = {std::string(15000, 'a'), std::string(10000, 'b'), std::string(5000, 'c')};
  auto layer = build_transcript_summary_layer(summary);
  ASSERT_TRUE(layer);
  EXPECT_EQ(layer->kind, ScaffoldKind::transcript_summary);
  const LlmContextPart& part = layer_only_part(*layer);
  EXPECT_EQ(part.label, "transcript_summary_v1");
  EXPECT_EQ(part.payload["schema_version"], "transcript_summary_v1");
  ASSERT_EQ(part.payload["spans"].size(), 2u);
  EXPECT_EQ(part.payload["spans"][0].get<std::string>().front(), 'b');

  // The newest span stays whatever its length; characters, not bytes, are counted.
  summary.evicted_span_summaries = {"older", std::string(30000, 'x')};
  // The helper returns a reference into the layer. The temporary layer lives until the end of this
  // full expression, so the reference must not be kept beyond it.
  EXPECT_EQ(layer_only_part(*build_transcript_summary_layer(summary)).payload["spans"].size(), 1u);
  std::string wide;
  for (int i = 0; i < 12000; ++i) wide += "é";  // 24000 bytes, 12000 characters
  // The two spans make 24000 characters and fit; counted as 48000 bytes, the older one would be
  // dropped.
  summary.evicted_span_summaries = {wide, wide};
  EXPECT_EQ(layer_only_part(*build_transcript_summary_layer(summary)).payload["spans"].size(), 2u);
}

TEST(StepLayers, RegistryAndTranscriptLayers) {
  EXPECT_FALSE(build_skill_registry_layer(std::nullopt));
  EXPECT_FALSE(build_skill_registry_layer(StepSkillSelection{}));
  auto registry = build_skill_registry_layer(StepSkillSelection{Json{{"mode", "skills"}}, {}, {}});
  ASSERT_TRUE(registry);
  EXPECT_EQ(layer_only_part(*registry).label, "registry_v1");

  TailProjectionReport report;
  report.retained_message_count = 7;
  // This count appears in the payload under the shorter key compacted_chars.
  report.pack_compacted_chars = 120;
  auto transcript = build_transcript_layer(report);
  ASSERT_TRUE(transcript);
  EXPECT_EQ(transcript->kind, ScaffoldKind::transcript);
  EXPECT_EQ(layer_only_part(*transcript).payload["compacted_chars"], 120);
  EXPECT_EQ(layer_only_part(*transcript).payload["retained_message_count"], 7);
}

TEST(StepLayers, InjectDecisionTable) {
  using M = InjectMode;
  using L = SignalLevel;
  // The first expected flag says whether to inject and obeys the modes. The second is the emphasis
  // on tool recovery, which lost pairs set even with both modes off. Dropped messages inject at
  // medium continuation but not at high.
  struct Case {
    const char* name;
    std::uint32_t step;
    L continuation;
    std::uint64_t lost;
    std::uint64_t dropped;
    M continuity;
    M tool_recovery;
    ProgressDecision expected;
  };
  const Case cases[] = {
      {"step 2, auto, nothing lost", 2, L::low, 0, 0, M::automatic, M::automatic, {false, false}},
      {"lost tool pairs", 2, L::low, 1, 0, M::automatic, M::automatic, {true, true}},
      {"dropped messages, continuation medium", 2, L::medium, 0, 3, M::automatic, M::automatic, {true, false}},
      {"dropped messages, continuation high", 2, L::high, 0, 3, M::automatic, M::automatic, {false, false}},
      {"continuity forced on", 2, L::low, 0, 0, M::on, M::automatic, {true, false}},
      {"continuity off, tool recovery on", 2, L::low, 1, 0, M::off, M::on, {true, true}},
      {"both off keep the emphasis of lost pairs", 2, L::low, 1, 0, M::off, M::off, {false, true}},
      {"first step continues: empty tool lane and recovery", 1, L::medium, 0, 0, M::automatic, M::automatic,
       {true, true}},
      {"first step continues, recovery off", 1, L::medium, 0, 0, M::off, M::off, {false, true}},
      {"first step without continuity", 1, L::low, 0, 0, M::automatic, M::automatic, {false, false}},
  };
  for (const Case& c : cases) {
    TurnRuntimeSignals signals;
    signals.continuation_strength = c.continuation;
    TailProjectionReport report;
    report.lost_tool_pair_count = c.lost;
    report.dropped_non_scaffold_message_count = c.dropped;
    // The tail is empty in all rows, which is what gives the first-step cases their empty tool
    // lane.
    EXPECT_EQ(decide_progress_injection(c.step, signals, report, {}, c.continuity, c.tool_recovery), c.expected)
        << c.name;
  }

  // A first step whose tail already holds a tool result has no empty tool lane.
  TurnRuntimeSignals reuse;
  reuse.deep_read_pressure = SignalLevel::medium;
  reuse.artifact_reuse_ready = true;
  const std::vector<LlmMessage> tail = {make_llm_message("user", {LlmContentPart::tool_result("c", Json("x"))})};
  EXPECT_EQ(decide_progress_injection(1, reuse, {}, tail, M::automatic, M::off), (ProgressDecision{false, false}));
  // Just the tool recovery mode differs from the call before, and both flags turn true: with a
  // result in the tail, reusable artifacts call for recovery only if that mode permits it.
  EXPECT_EQ(decide_progress_injection(1, reuse, {}, tail, M::automatic, M::automatic), (ProgressDecision{true, true}));

  // The environment settings behind the two modes.
  EXPECT_EQ(read_continuity_inject_mode({{"TURN_CONTEXT_PACK_INJECT_MODE", "Always "}}), M::on);
  EXPECT_EQ(read_continuity_inject_mode({{"TURN_CONTEXT_PACK_INJECT_MODE", "yes"}}), M::automatic);
  EXPECT_EQ(read_continuity_inject_mode({{"SESSION_CONTINUITY_INJECT_MODE", "off"}}), M::off);
  EXPECT_EQ(read_tool_recovery_inject_mode({{"TOOL_LEDGER_INJECT_MODE", "disabled"}}), M::off);
}

TEST(StepLayers, RecentRecoveryFitsAQuarterOfTheBudget) {
  // A quarter of 64000 is 16000 and the limit is exclusive, so 15999 fits and 16000 does not.
  EXPECT_TRUE(recent_recovery_fits(false, 15999, 64000));
  EXPECT_FALSE(recent_recovery_fits(false, 16000, 64000));
  EXPECT_FALSE(recent_recovery_fits(true, 0, 64000));
  // Adding even 1 to this size would wrap to 0 and look like a fit, so the check has to hold at
  // the top of the range.
  EXPECT_FALSE(recent_recovery_fits(false, UINT64_MAX, 64000));
}

TEST(StepLayers, ProgressLayerWithoutPack) {
  const LiveSessionRuntime session;
  ProgressPackInputs inputs;
  const ProgressLayer none = build_progress_layer(session, inputs);
  EXPECT_FALSE(none.layer);
  EXPECT_EQ(none.recovery_records, 0u);
  EXPECT_EQ(none.chars, 0u);

  inputs.mission_recap = MissionSnapshot{"map the filings", "list them", "", "", 1};
  const ProgressLayer pack = build_progress_layer(session, inputs);
  ASSERT_TRUE(pack.layer);
  const LlmContextPart& part = layer_only_part(*pack.layer);
  EXPECT_EQ(part.label, "progress_v1");
  // chars is the length of the payload's JSON text, without the label or the message around it.
  EXPECT_EQ(pack.chars, json_value_text(part.payload).size());
  EXPECT_EQ(part.payload["mission"]["objective"], "map the filings");
}

}  // namespace
}  // namespace halvet
