#pragma once
// Which history messages go into a model step: tool calls stay with their results, the
// newest tool exchange and the newest user request always stay, the rest of the token
// budget is filled newest first, and the step context pack that describes the rest of the
// chat is fitted to what is left. The figures of the projection feed the turn's context
// pressure, which can switch the step to the other system prompt and project once more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/transcript/context_mode.h"
#include "chat/transcript/pack_lanes.h"
#include "infra/llm/messages.h"
#include "infra/llm/tool_definition.h"

namespace halvet {

// The figures of one projection. The step's diagnostics carry them as they are.
struct TailProjectionReport {
  std::string tail_projection_mode = "standard";  // "standard" or "post_checkpoint_low_watermark"
  std::string pack_fit_mode = "full";             // "full", "budgeted" or "minimal"
  std::uint64_t recent_dialogue_chars = 0;
  std::uint64_t messages_before_trim = 0;
  std::uint64_t messages_after_trim = 0;
  std::uint64_t tail_messages_reclaimed = 0;
  std::uint64_t dropped_non_scaffold_message_count = 0;
  std::uint64_t total_tool_pair_count = 0;
  std::uint64_t retained_tail_tokens = 0;
  std::uint64_t retained_message_count = 0;
  std::uint64_t retained_tool_pair_count = 0;
  std::uint64_t lost_tool_pair_count = 0;
  std::uint64_t pack_budget_tokens = 0;
  std::uint64_t pack_estimated_tokens = 0;
  std::uint64_t pack_source_chars = 0;
  std::uint64_t pack_fit_chars = 0;
  std::uint64_t pack_compacted_chars = 0;
  std::uint64_t pack_fit_iterations = 0;
  bool operator==(const TailProjectionReport&) const = default;
};

struct HistoryTailProjection : TailProjectionReport {
  std::vector<LlmMessage> retained_messages;  // oldest first
};

// The token figures of one projection.
struct TailBudget {
  std::uint64_t input_budget = 0;
  std::uint64_t reserve = 0;
  bool post_checkpoint = false;  // caps the history budget at a quarter of the budget
};

struct ProjectedHistoryTail {
  ContextModeDecision decision;  // the second decision
  HistoryTailProjection projection;
  std::string system_prompt;     // the prompt of the second decision's choice
  ContextModeSignals signals;    // with the pressure the last projection gave
};

// The groups a history is kept or dropped by: a tool call with its result, a user or an
// assistant message with dialogue text, or any other message.
enum class TailGroupKind { tool_pair = 0, user_dialogue = 1, assistant_dialogue = 2, other = 3 };

struct TailGroup {
  std::size_t first = 0;
  std::size_t end = 0;  // exclusive
  std::uint64_t cost = 0;
  TailGroupKind kind = TailGroupKind::other;
};

// What every projection of one history shares, whatever the prompt and the reserve: the
// groups with their costs, and the pack figures of the whole history.
struct TailProjectionBasis {
  std::vector<TailGroup> groups;
  std::uint64_t tool_pairs = 0;
  std::uint64_t full_pack_chars_all = 0;  // F_all
  std::uint64_t minimal_reserve = 0;      // m
  std::uint64_t tools_tokens = 0;
};

TailProjectionBasis tail_projection_basis(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs,
                                          const std::vector<ToolDefinition>& tools);

// One projection against one system prompt.
HistoryTailProjection project_tail_once(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs,
                                        std::string_view system_prompt, const std::vector<ToolDefinition>& tools,
                                        const TailBudget& budget);

// Decides the prompt, projects, derives the pressure from the projection, decides again and
// projects once more with the other prompt only when the choice changed.
ProjectedHistoryTail project_history_tail(const std::vector<LlmMessage>& messages, const PackLaneInputs& inputs,
                                          std::string_view full_system_prompt,
                                          std::string_view minimal_system_prompt,
                                          const std::vector<ToolDefinition>& tools, const TailBudget& budget,
                                          const ContextModeSignals& signals);
// The same over a basis of these messages, inputs and tools, for a caller that projects
// one history against several reserves.
ProjectedHistoryTail project_history_tail(const TailProjectionBasis& basis, const std::vector<LlmMessage>& messages,
                                          const PackLaneInputs& inputs, std::string_view full_system_prompt,
                                          std::string_view minimal_system_prompt, const TailBudget& budget,
                                          const ContextModeSignals& signals);

// The pressure a projection gives: tight when its pack was budgeted, critical when minimal,
// else tight when it lost a tool pair or dropped a message, else relaxed.
ContextPressure projection_pressure(const HistoryTailProjection& projection);

// An assistant message with tool uses followed by the user message answering one of them.
inline bool is_tool_pair(const LlmMessage& first, const LlmMessage& second) {
  return is_tool_exchange_pair(first, second);
}

// Whether a plain text part of the message holds something after cleaning.
bool has_dialogue_text(const LlmMessage& message);

}  // namespace halvet
