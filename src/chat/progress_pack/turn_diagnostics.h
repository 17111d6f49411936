#pragma once
// The diagnostics of one turn: what routing, policy, setup, memory, prompt shaping, tool
// calls and runtime signals it ran under. One record serves three places with the same
// JSON form: a line of `turn_diagnostics.jsonl` per completed turn, an entry of the turn
// context index per request, and the value handed to each step's model call with the
// step's context budget attached.
//
// Writing keeps the declared member order, always writes the nine leading members (but a
// non-finite `decision_confidence`, which is left out), leaves absent sections (and an
// empty `bindings`) out, and writes `decision_confidence` in shortest round-trip form (0 as
// 0.0). Reading follows the shared record rules: object or positional array, unknown
// members skipped, a repeated member fails, a missing member takes its default, a null
// section or `decision_confidence` is absent, types strict.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/setup/turn_records.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"

namespace halvet {

struct TurnDiagKeyCounts {
  std::uint64_t patent = 0;
  std::uint64_t paper = 0;
  std::uint64_t url = 0;
  static Result<TurnDiagKeyCounts> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagKeyCounts&) const = default;
};

struct TurnDiagIntents {
  bool patent_paper = false;
  bool public_web = false;
  bool explicit_web_search = false;
  bool follow_up_reference = false;
  static Result<TurnDiagIntents> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagIntents&) const = default;
};

struct TurnDiagSetup {
  std::string task_kind;
  TurnDiagKeyCounts key_counts;
  TurnDiagIntents intents;
  std::string active_problem_tag;
  static Result<TurnDiagSetup> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagSetup&) const = default;
};

struct TurnDiagContinuity {
  std::uint64_t user_turn_count = 0;
  bool has_skill_context = false;
  bool has_problem_focus = false;
  bool has_tool_history = false;
  bool has_key_paths = false;
  static Result<TurnDiagContinuity> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagContinuity&) const = default;
};

struct TurnDiagMemory {
  bool queried = false;
  std::string decision_reason;
  std::uint64_t selected_sessions = 0;
  std::uint64_t selected_fragments = 0;
  static Result<TurnDiagMemory> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagMemory&) const = default;
};

struct TurnDiagPrompt {
  std::string mode;
  std::string context_pressure;
  bool first_turn = false;
  bool early_session = false;
  bool complex_planning = false;
  bool memory_heavy = false;
  bool working_context_rich = false;
  static Result<TurnDiagPrompt> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagPrompt&) const = default;
};

struct TurnDiagBinding {
  std::string capability;
  std::string tool_name;
  static Result<TurnDiagBinding> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagBinding&) const = default;
};

struct TurnDiagExecution {
  std::vector<std::string> tool_sequence;
  std::vector<std::string> semantic_sequence;
  std::vector<std::string> guard_hits;
  bool completed = false;
  std::string outcome;
  static Result<TurnDiagExecution> from_json(const Json& value);
  OrderedJson to_json() const;
  bool operator==(const TurnDiagExecution&) const = default;
};

struct TurnDiagnosticRecord {
  std::string request_id;
  std::string decision_source;
  double decision_confidence = 0.0;
  std::vector<std::string> structural_signals;
  std::string policy_source;
  std::vector<std::string> phase_graph;
  std::string evidence_mode;
  std::uint32_t last_step = 0;
  std::string updated_at;
  std::optional<TurnDiagSetup> setup;
  std::optional<TurnDiagContinuity> continuity;
  std::optional<TurnDiagMemory> memory;
  std::optional<TurnDiagPrompt> prompt;
  std::vector<TurnDiagBinding> bindings;
  std::optional<TurnDiagExecution> execution;
  std::optional<TurnRuntimeSignals> runtime_signals;

  static Result<TurnDiagnosticRecord> from_json(const Json& value);
  // Declared order; absent sections and an empty `bindings` left out.
  OrderedJson to_json() const;
  bool operator==(const TurnDiagnosticRecord&) const = default;
};

// The record of a running step: the decision, phase graph and evidence mode of the turn's
// setup, `setup` present with empty texts, zero counts and false intents, and none of
// `continuity`, `memory`, `prompt`, `bindings`, `execution`. Stamped now (UTC).
TurnDiagnosticRecord new_step_turn_diagnostic(std::string_view request_id, std::uint32_t step,
                                              const TurnRoutingDecision& decision,
                                              const std::vector<std::string>& phase_graph,
                                              std::string_view evidence_mode,
                                              const std::optional<TurnRuntimeSignals>& runtime_signals);

// What the turn knows at its normal end, beyond the step record's inputs.
struct FinalTurnDiagnosticInputs {
  std::string_view request_id;
  std::uint32_t step = 0;
  const TurnRoutingDecision* decision = nullptr;  // null: no signals, confidence 0
  std::vector<std::string> phase_graph;
  std::string evidence_mode;
  std::optional<TurnRuntimeSignals> runtime_signals;
  const DocumentScope* routing = nullptr;  // null: empty setup
  std::string active_problem_tag;
  TurnContinuity continuity;
  std::optional<MemoryRecallSummary> memory_overlay;  // present when long-term memory was injected
  bool first_turn = false;
  bool early_session = false;
  bool complex_planning = false;
  bool memory_heavy = false;
  bool working_context_rich = false;
  std::string prompt_mode;
  std::string context_pressure;
  std::vector<std::string> tool_sequence;
  std::vector<std::string> semantic_sequence;
  std::vector<std::string> guard_hits;
  std::string outcome;  // `execution.completed` is true exactly for "completed"
};

// The record of a turn that ended normally, appended to `turn_diagnostics.jsonl`. Memory
// without an overlay reads {false, "local_continuity", 0, 0}; with one {true, "recalled",
// its counts}.
TurnDiagnosticRecord build_final_turn_diagnostic(const FinalTurnDiagnosticInputs& inputs);

// The label of one tool call in `semantic_sequence`: the class label of a classified
// search or fetch ("structured_search", "content_fetch", "web_search"), else the tool's
// own label ("unknown" for a tool outside the table).
std::string_view semantic_tool_label(std::string_view tool_name, std::optional<std::string_view> call_class);

// Appends the record's compact line and a line feed to `turn_diagnostics.jsonl` in the
// session folder (created with its parents). The file is opened without following a
// link and must be a regular file; otherwise, and on any write failure, the error text.
Status append_turn_diagnostics(const LiveSessionRuntime& session, const TurnDiagnosticRecord& record);

// The record's JSON value with `context_budget` added (the step's context-pressure record,
// built by the caller); JSON null when the record cannot be turned into a value.
Json build_turn_diagnostic(const TurnDiagnosticRecord& record, Json context_budget);

}  // namespace halvet
