#pragma once
// One step's message list: what the turn hands the builder, and the result:
// the messages and system prompt to send with the measures of how they were fitted into
// the budget, which the step's diagnostics and context epochs read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "chat/setup/turn_records.h"
#include "chat/evidence/artifact_lookup.h"
#include "chat/evidence/citation_units.h"
#include "chat/evidence/evidence_card.h"
#include "chat/evidence/source_list.h"
#include "chat/evidence/source_registry.h"
#include "chat/skill_resources/recovery_artifact.h"
#include "chat/skill_resources/skill_runtime_context.h"
#include "chat/transcript/history_tail.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/tool_definition.h"
#include "runtime/session/live_session.h"

namespace halvet {

// What the turn hands the builder at the start of a step. The pointers are borrowed for
// the call; a null one reads as empty.
struct StepMessagesInput {
  const std::vector<LlmMessage>* conversation = nullptr;  // earlier turns and this turn so far
  const LiveSessionRuntime* session = nullptr;
  const PreparedTurn* setup = nullptr;
  const ArtifactLookup* evidence = nullptr;  // the request's artifact lookup
  std::string_view request_id;
  std::uint32_t step = 0;  // 1-based
  std::uint32_t step_limit = 0;
  const std::vector<ToolDefinition>* tool_definitions = nullptr;
  std::uint64_t token_budget = 0;  // the configured input budget, at least 64000
  // The skill selection of the step; null: selected from the session's loaded skills.
  const StepSkillSelection* skill_selection = nullptr;
};

// How the history tail was fitted: the last projection's report as it stands. The
// transcript's compacted characters are its `pack_compacted_chars`.
using StepContextStats = TailProjectionReport;

struct StepMessages {
  std::vector<LlmMessage> messages;
  std::string system_prompt;
  std::string mode = "full";                  // prompt mode: "full" or "minimal"
  std::string context_pressure = "relaxed";  // "relaxed", "tight" or "critical"
  std::vector<std::string> policy_reasons;
  StepContextStats context;
  // The turn-context (progress) block.
  bool decision_should_inject = false;
  bool injected = false;
  bool emphasis = false;  // tool recovery rather than task continuity
  std::uint64_t recovery_records = 0;
  std::uint64_t chars = 0;
  // The long-term memory block.
  bool memory_injected = false;
  std::uint64_t memory_injected_chars = 0;
  // The payload fit of the runtime layers.
  bool payload_fit_applied = false;
  std::uint64_t runtime_reserved_tokens = 0;
  std::uint64_t planner_iterations = 0;
  std::vector<std::string> dropped_runtime_layers;
  std::uint64_t est_tokens_before_payload_fit = 0;
  std::uint64_t est_tokens_before_send = 0;
};

// The step's messages within `token_budget`: the skill registry and transcript summary
// layers, the projected history tail, then the transcript, progress and working set
// layers; the tail shrinks, and then the working set goes, until the list fits or nothing
// more can go. Pure apart from reading the session's turn context index; never fails.
StepMessages build_step_messages(const StepMessagesInput& input);

}  // namespace halvet
