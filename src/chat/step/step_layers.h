#pragma once
// The runtime layers of a step besides the working set: the skill registry and the
// transcript summary, built once per step, and the transcript and progress layers, built
// again from every tail projection; and the decision whether the progress pack goes in and
// with which emphasis. Each layer is a user message with one labelled context part.
#include <cstdint>
#include <optional>
#include <vector>

#include "chat/step/step_messages.h"
#include "chat/setup/turn_records.h"
#include "chat/progress_pack/progress_pack.h"
#include "chat/transcript/history_tail.h"
#include "chat/transcript/step_scaffold.h"
#include "infra/context_settings.h"
#include "infra/llm/messages.h"
#include "runtime/session/live_session.h"

namespace halvet {

// Spans kept in the transcript summary while there is more than one and they sum above this.
inline constexpr std::uint64_t kTranscriptSummaryMaxChars = 24000;

// The selection's skill runtime state block as "registry_v1"; none without a block.
std::optional<ScaffoldMessage> build_skill_registry_layer(const std::optional<StepSkillSelection>& selection);

// The evicted span summaries as "transcript_summary_v1", oldest dropped first while more
// than one remains and they sum above kTranscriptSummaryMaxChars; none without spans.
std::optional<ScaffoldMessage> build_transcript_summary_layer(const HistorySummaryState& summary);

// The projection's report as "transcript_v1"; none when it cannot be written.
std::optional<ScaffoldMessage> build_transcript_layer(const TailProjectionReport& report);

struct ProgressDecision {
  bool should_inject = false;
  bool emphasis = false;  // tool recovery rather than task continuity
  bool operator==(const ProgressDecision&) const = default;
};

// Continuity goes in when tool pairs were lost (or a first step with an empty tool lane
// continues earlier work), or when messages were dropped and continuation is not strong;
// tool recovery on a first step that continues or reuses artifacts. The inject modes force
// their half on or off.
ProgressDecision decide_progress_injection(std::uint32_t step, const TurnRuntimeSignals& signals,
                                           const TailProjectionReport& report,
                                           const std::vector<LlmMessage>& projected_tail, InjectMode continuity_mode,
                                           InjectMode tool_recovery_mode);

// Whether the previous request's recovery entries fit: no context checkpoint, and four
// times the reserve below the budget.
bool recent_recovery_fits(bool checkpoint, std::uint64_t reserved, std::uint64_t input_budget);

struct ProgressLayer {
  std::optional<ScaffoldMessage> layer;  // "progress_v1"
  std::uint64_t recovery_records = 0;
  std::uint64_t chars = 0;  // characters of the value's text
};

// The progress pack of the session for these inputs, as a layer.
ProgressLayer build_progress_layer(const LiveSessionRuntime& session, const ProgressPackInputs& inputs);

}  // namespace halvet
