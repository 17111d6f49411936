#pragma once
// What turn setup hands the turn loop: the prepared turn with its routing, continuity,
// memory recall and runtime signals. Fields and JSON writers; setup fills them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/document_scope.h"
#include "infra/json.h"
#include "infra/result.h"
#include "infra/llm/llm_reports.h"
#include "infra/llm/messages.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

enum class SignalLevel { low, medium, high };
enum class EvidenceBoundary { closed, mixed, open };

template <>
struct JsonEnumNames<SignalLevel> {
  static constexpr std::string_view names[] = {"low", "medium", "high"};
};
template <>
struct JsonEnumNames<EvidenceBoundary> {
  static constexpr std::string_view names[] = {"closed", "mixed", "open"};
};

struct TurnRuntimeSignals {
  SignalLevel working_set_relevance = SignalLevel::low;
  EvidenceBoundary evidence_boundary = EvidenceBoundary::open;
  SignalLevel answer_commitment = SignalLevel::low;
  SignalLevel verification_risk = SignalLevel::low;
  SignalLevel deep_read_pressure = SignalLevel::low;
  bool artifact_reuse_ready = false;
  SignalLevel continuation_strength = SignalLevel::low;
  bool mixed_evidence = false;
  SignalLevel comparison_pressure = SignalLevel::low;
  SignalLevel output_commitment = SignalLevel::low;

  // Shared record rules: object or positional array, a missing member takes its default.
  static Result<TurnRuntimeSignals> from_json(const Json& value);
  // The ten members in declared order; levels and the boundary as lower-case strings.
  OrderedJson to_json() const;
  bool operator==(const TurnRuntimeSignals&) const = default;
};

struct TurnContinuity {
  std::uint64_t user_turn_count = 0;
  bool has_skill_context = false;
  bool has_problem_focus = false;
  bool has_tool_history = false;
  bool has_key_paths = false;

  OrderedJson to_json() const;
  bool operator==(const TurnContinuity&) const = default;
};

// The routing decision of the turn; its source is always "session_default".
struct TurnRoutingDecision {
  std::vector<std::string> structural_signals;
  double decision_confidence = 0.0;
  bool operator==(const TurnRoutingDecision&) const = default;
};

// The turn's context budgets as setup computed them.
struct TurnContextBudgets {
  LaneBudgetTokens lane_budget_tokens;
  std::vector<std::string> effective_phase_graph;
  std::string effective_evidence_mode;
  std::uint64_t retrieval_top_k = 0;
  bool operator==(const TurnContextBudgets&) const = default;
};

// The recalled long-term memory block as a user message for this turn's steps.
struct MemoryOverlay {
  LlmMessage message;
  std::string scope_key;
  std::optional<std::string> scope_hint;
  std::uint64_t selected_sessions = 0;
  std::uint64_t selected_fragments = 0;
  std::uint64_t injected_chars = 0;
};

struct PreparedTurn {
  DocumentScope routing;
  std::vector<LlmMessage> messages;
  std::string task_kind = "general";
  TurnContextBudgets budgets;
  TurnRoutingDecision routing_decision;
  std::string system_prompt;
  std::string minimal_system_prompt;
  std::optional<std::string> latest_user_text;
  std::optional<MemoryOverlay> memory_overlay;
  // Present exactly when a long-term memory overlay was injected.
  std::optional<MemoryRecallSummary> memory_summary;
  TurnContinuity continuity;
  std::optional<TurnRuntimeSignals> runtime_signals;
  bool first_turn = false;
  bool early_session = false;
  bool complex_planning = false;
  bool verification_risk_high = false;
  bool deep_read_pressure_high = false;
  bool memory_heavy = false;
  bool working_context_rich = false;
  bool mission_seeded = false;
  bool mission_changed = false;
};

}  // namespace halvet
