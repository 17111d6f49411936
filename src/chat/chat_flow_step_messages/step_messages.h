#pragma once
// The result of assembling one step's message list: the messages and system prompt to send
// and the measures of how they were fitted into the budget, which the step's diagnostics
// and context epochs read. Fields only.
#include <cstdint>
#include <string>
#include <vector>

#include "infra/llm/messages.h"

namespace halvet {

// How the history tail and the context pack were fitted.
struct StepContextStats {
  std::string tail_projection_mode = "full";  // "full", "budgeted" or "minimal"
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
  std::string pack_fit_mode;
  std::uint64_t transcript_compacted_chars = 0;
  bool operator==(const StepContextStats&) const = default;
};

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

}  // namespace halvet
