/*
 * Wraps a step's runtime state in labelled user messages that can stand beside the history, and
 * decides whether the progress pack is wanted and with which emphasis. A builder returns nothing
 * when it has no content or the content cannot be rendered, so the caller simply leaves that layer
 * out. The decision reads one tail projection's report and retained messages, so it holds for that
 * projection alone and has to be made again whenever the tail changes.
 */
#include "chat/step/step_layers.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/progress_pack/receipt_coverage.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

template <class Value>
ScaffoldMessage layer_message(ScaffoldKind kind, Value value) {
  return {make_llm_message("user", {LlmContentPart::context(std::string(scaffold_label(kind)), std::move(value))}),
          kind};
}

}  // namespace

std::optional<ScaffoldMessage> build_skill_registry_layer(const std::optional<StepSkillSelection>& selection) {
  if (!selection || !selection->registry) return std::nullopt;
  return layer_message(ScaffoldKind::registry, *selection->registry);
}

std::optional<ScaffoldMessage> build_transcript_summary_layer(const HistorySummaryState& summary) {
  const std::vector<std::string>& spans = summary.evicted_span_summaries;
  if (spans.empty()) return std::nullopt;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(spans.size());
  std::uint64_t sum = 0;
  for (const std::string& span : spans) {
    sizes.push_back(scalar_count(span));
    sum = saturating_add(sum, sizes.back());
  }
  // Whole spans are dropped from the front, never cut. Sizes of 10000, 9000 and 8000 sum to 27000,
  // so the first goes and 17000 remain; a single span of 30000 stays, because the last one is kept
  // whatever its size.
  std::size_t first = 0;
  while (spans.size() - first > 1 && sum > kTranscriptSummaryMaxChars) sum = saturating_sub(sum, sizes[first++]);
  Json kept = Json::array();
  for (std::size_t i = first; i < spans.size(); ++i) kept.push_back(spans[i]);
  return layer_message(ScaffoldKind::transcript_summary,
                       Json{{"schema_version", "transcript_summary_v1"}, {"spans", std::move(kept)}});
}

std::optional<ScaffoldMessage> build_transcript_layer(const TailProjectionReport& report) {
  auto region = build_transcript_region(report);
  if (!region) return std::nullopt;
  return ScaffoldMessage{std::move(*region), ScaffoldKind::transcript};
}

ProgressDecision decide_progress_injection(std::uint32_t step, const TurnRuntimeSignals& signals,
                                           const TailProjectionReport& report,
                                           const std::vector<LlmMessage>& projected_tail, InjectMode continuity_mode,
                                           InjectMode tool_recovery_mode) {
  const bool reuse = signals.deep_read_pressure != SignalLevel::low && signals.artifact_reuse_ready;
  const bool continues = signals.continuation_strength != SignalLevel::low;
  const bool first_step_continuity = step == 1 && (continues || reuse);
  const bool empty_tool_lane = lane_tool_envelopes_empty(step == 1 ? 1 : 0, first_step_continuity, projected_tail);
  const bool lost = empty_tool_lane || report.lost_tool_pair_count > 0;

  // Lost tool pairs or an empty lane ask for continuity by themselves, while dropped messages do
  // so only below high continuation strength. The mode checks come after this so that a forced
  // value wins over the signals.
  bool continuity = lost || (report.dropped_non_scaffold_message_count > 0 &&
                             signals.continuation_strength != SignalLevel::high);
  if (continuity_mode == InjectMode::on) continuity = true;
  if (continuity_mode == InjectMode::off) continuity = false;

  ProgressDecision out;
  bool recovery = false;
  // The on mode forces recovery at every step, whereas automatic allows it only at step 1. Without
  // recovery the emphasis follows the tool loss, even if continuity was switched off and nothing
  // is to be injected.
  if (tool_recovery_mode == InjectMode::on || (tool_recovery_mode == InjectMode::automatic && first_step_continuity)) {
    recovery = true;
    out.emphasis = true;
  } else {
    out.emphasis = lost;
  }
  out.should_inject = continuity || recovery;
  return out;
}

// With a budget of 64000 a reserve of 15999 fits (63996), but 16000 does not, as the comparison is
// strict. The saturating product keeps a huge reserve from wrapping round to a small number.
bool recent_recovery_fits(bool checkpoint, std::uint64_t reserved, std::uint64_t input_budget) {
  return !checkpoint && saturating_mul(reserved, 4) < input_budget;
}

ProgressLayer build_progress_layer(const LiveSessionRuntime& session, const ProgressPackInputs& inputs) {
  ProgressLayer out;
  std::optional<SessionContinuitySnapshot> pack = render_progress_pack(session, inputs);
  if (!pack) return out;
  out.recovery_records = pack->recent_tool_recovery.entries.size();
  Result<Json> value = serialize_continuity_snapshot(*pack);
  if (!value) return out;
  // The text is measured before the value is moved into the layer on the next step.
  out.chars = scalar_count(json_value_text(*value));
  out.layer = layer_message(ScaffoldKind::progress, std::move(*value));
  return out;
}

}  // namespace halvet
