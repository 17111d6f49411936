/*
 * Turns a turn's runtime signals and continuity facts into JSON objects. Graded signals pass
 * through the two name functions and go out as words, while the remaining fields are written as
 * they are. Keys appear in the order they are assigned, so moving a line changes the output.
 */
#include "chat/chat_flow_turn_setup/turn_records.h"

#include <nlohmann/json.hpp>

namespace halvet {

std::string_view signal_level_name(SignalLevel level) {
  switch (level) {
    case SignalLevel::low: return "low";
    case SignalLevel::medium: return "medium";
    case SignalLevel::high: return "high";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast; it then reads as
  // the lowest level.
  return "low";
}

std::string_view evidence_boundary_name(EvidenceBoundary boundary) {
  switch (boundary) {
    case EvidenceBoundary::closed: return "closed";
    case EvidenceBoundary::mixed: return "mixed";
    case EvidenceBoundary::open: return "open";
  }
  // A value outside the enumerators reads as "open", never as a closed boundary.
  return "open";
}

OrderedJson TurnRuntimeSignals::to_json() const {
  // Copies the name into a string, so the JSON value owns its text.
  auto level = [](SignalLevel l) { return std::string(signal_level_name(l)); };
  OrderedJson out = OrderedJson::object();
  out["working_set_relevance"] = level(working_set_relevance);
  out["evidence_boundary"] = std::string(evidence_boundary_name(evidence_boundary));
  out["answer_commitment"] = level(answer_commitment);
  out["verification_risk"] = level(verification_risk);
  out["deep_read_pressure"] = level(deep_read_pressure);
  out["artifact_reuse_ready"] = artifact_reuse_ready;
  out["continuation_strength"] = level(continuation_strength);
  out["mixed_evidence"] = mixed_evidence;
  out["comparison_pressure"] = level(comparison_pressure);
  out["output_commitment"] = level(output_commitment);
  return out;
}

OrderedJson TurnContinuity::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["user_turn_count"] = user_turn_count;
  out["has_skill_context"] = has_skill_context;
  out["has_problem_focus"] = has_problem_focus;
  out["has_tool_history"] = has_tool_history;
  out["has_key_paths"] = has_key_paths;
  return out;
}

}  // namespace halvet
