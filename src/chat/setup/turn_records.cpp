/*
 * Converts the turn's signal and continuity records to JSON, and the signals back from it. Enum
 * values travel as the names listed in their JsonEnumNames tables, so renaming an entry there
 * changes the format read and written here.
 */
#include "chat/setup/turn_records.h"

#include <nlohmann/json.hpp>

#include "infra/json_records.h"

namespace halvet {

namespace {

OrderedJson signal_level_json(SignalLevel level) { return OrderedJson(std::string(json_enum_name(level))); }

}  // namespace

Result<TurnRuntimeSignals> TurnRuntimeSignals::from_json(const Json& value) {
  TurnRuntimeSignals s;
  JsonObjectReader in(value, "struct TurnRuntimeSignals", kPositional);
  // The order of these calls is part of the format: a positional array has no member names, so
  // each call has to match the declared order. A member that is missing keeps the default s was
  // built with, such as "open" for the boundary and "low" for a level.
  in.optional_not_null("working_set_relevance", s.working_set_relevance)
      .optional_not_null("evidence_boundary", s.evidence_boundary)
      .optional_not_null("answer_commitment", s.answer_commitment)
      .optional_not_null("verification_risk", s.verification_risk)
      .optional_not_null("deep_read_pressure", s.deep_read_pressure)
      .optional_not_null("artifact_reuse_ready", s.artifact_reuse_ready)
      .optional_not_null("continuation_strength", s.continuation_strength)
      .optional_not_null("mixed_evidence", s.mixed_evidence)
      .optional_not_null("comparison_pressure", s.comparison_pressure)
      .optional_not_null("output_commitment", s.output_commitment);
  return in.finish(std::move(s));
}

OrderedJson TurnRuntimeSignals::to_json() const {
  // The ordered object keeps insertion order, so the sequence of assignments is the order of the
  // output and should stay in step with from_json.
  OrderedJson out = OrderedJson::object();
  out["working_set_relevance"] = signal_level_json(working_set_relevance);
  out["evidence_boundary"] = std::string(json_enum_name(evidence_boundary));
  out["answer_commitment"] = signal_level_json(answer_commitment);
  out["verification_risk"] = signal_level_json(verification_risk);
  out["deep_read_pressure"] = signal_level_json(deep_read_pressure);
  out["artifact_reuse_ready"] = artifact_reuse_ready;
  out["continuation_strength"] = signal_level_json(continuation_strength);
  out["mixed_evidence"] = mixed_evidence;
  out["comparison_pressure"] = signal_level_json(comparison_pressure);
  out["output_commitment"] = signal_level_json(output_commitment);
  return out;
}

// Written under the field names in declared order.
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
