/*
 * Converts the diagnostics of a turn to and from JSON, builds the record at a running step and at
 * a normal end, and passes the result on as a stored line or a JSON value. The end-of-turn builder
 * starts from the step builder's record and then replaces or fills its sections. Both ways out go
 * through the record's to_json and the checked text step, so a new member needs its place in the
 * reader, the writer and the builder that sets it.
 */
#include "chat/progress_pack/turn_diagnostics.h"

#include <cmath>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/time.h"

namespace halvet {

Result<TurnDiagKeyCounts> TurnDiagKeyCounts::from_json(const Json& value) {
  TurnDiagKeyCounts c;
  // With kPositional an array is accepted as well as an object, so the order of the calls below is
  // part of the format: swapping two of them would put array elements into the wrong fields.
  JsonObjectReader in(value, "struct TurnDiagKeyCounts", kPositional);
  in.optional_not_null("patent", c.patent).optional_not_null("paper", c.paper).optional_not_null("url", c.url);
  // The chained reads are not checked one by one; finish is the single point where a reading error
  // reaches the caller instead of the record.
  return in.finish(std::move(c));
}

// The order of the assignments is the order of the members in the text, so it is kept equal to the
// declaration and to the reading order above.
OrderedJson TurnDiagKeyCounts::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["patent"] = patent;
  out["paper"] = paper;
  out["url"] = url;
  return out;
}

Result<TurnDiagIntents> TurnDiagIntents::from_json(const Json& value) {
  TurnDiagIntents i;
  JsonObjectReader in(value, "struct TurnDiagIntents", kPositional);
  in.optional_not_null("patent_paper", i.patent_paper)
      .optional_not_null("public_web", i.public_web)
      .optional_not_null("explicit_web_search", i.explicit_web_search)
      .optional_not_null("follow_up_reference", i.follow_up_reference);
  return in.finish(std::move(i));
}

OrderedJson TurnDiagIntents::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["patent_paper"] = patent_paper;
  out["public_web"] = public_web;
  out["explicit_web_search"] = explicit_web_search;
  out["follow_up_reference"] = follow_up_reference;
  return out;
}

Result<TurnDiagSetup> TurnDiagSetup::from_json(const Json& value) {
  TurnDiagSetup s;
  JsonObjectReader in(value, "struct TurnDiagSetup", kPositional);
  // key_counts and intents are plain members, not optionals, so a missing one leaves zero counts
  // or false flags rather than an absent part.
  in.optional_not_null("task_kind", s.task_kind)
      .optional_not_null("key_counts", s.key_counts)
      .optional_not_null("intents", s.intents)
      .optional_not_null("active_problem_tag", s.active_problem_tag);
  return in.finish(std::move(s));
}

OrderedJson TurnDiagSetup::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["task_kind"] = task_kind;
  out["key_counts"] = key_counts.to_json();
  out["intents"] = intents.to_json();
  out["active_problem_tag"] = active_problem_tag;
  return out;
}

Result<TurnDiagContinuity> TurnDiagContinuity::from_json(const Json& value) {
  TurnDiagContinuity c;
  JsonObjectReader in(value, "struct TurnDiagContinuity", kPositional);
  in.optional_not_null("user_turn_count", c.user_turn_count)
      .optional_not_null("has_skill_context", c.has_skill_context)
      .optional_not_null("has_problem_focus", c.has_problem_focus)
      .optional_not_null("has_tool_history", c.has_tool_history)
      .optional_not_null("has_key_paths", c.has_key_paths);
  return in.finish(std::move(c));
}

OrderedJson TurnDiagContinuity::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["user_turn_count"] = user_turn_count;
  out["has_skill_context"] = has_skill_context;
  out["has_problem_focus"] = has_problem_focus;
  out["has_tool_history"] = has_tool_history;
  out["has_key_paths"] = has_key_paths;
  return out;
}

Result<TurnDiagMemory> TurnDiagMemory::from_json(const Json& value) {
  TurnDiagMemory m;
  JsonObjectReader in(value, "struct TurnDiagMemory", kPositional);
  in.optional_not_null("queried", m.queried)
      .optional_not_null("decision_reason", m.decision_reason)
      .optional_not_null("selected_sessions", m.selected_sessions)
      .optional_not_null("selected_fragments", m.selected_fragments);
  return in.finish(std::move(m));
}

OrderedJson TurnDiagMemory::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["queried"] = queried;
  out["decision_reason"] = decision_reason;
  out["selected_sessions"] = selected_sessions;
  out["selected_fragments"] = selected_fragments;
  return out;
}

Result<TurnDiagPrompt> TurnDiagPrompt::from_json(const Json& value) {
  TurnDiagPrompt p;
  JsonObjectReader in(value, "struct TurnDiagPrompt", kPositional);
  in.optional_not_null("mode", p.mode)
      .optional_not_null("context_pressure", p.context_pressure)
      .optional_not_null("first_turn", p.first_turn)
      .optional_not_null("early_session", p.early_session)
      .optional_not_null("complex_planning", p.complex_planning)
      .optional_not_null("memory_heavy", p.memory_heavy)
      .optional_not_null("working_context_rich", p.working_context_rich);
  return in.finish(std::move(p));
}

OrderedJson TurnDiagPrompt::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["mode"] = mode;
  out["context_pressure"] = context_pressure;
  out["first_turn"] = first_turn;
  out["early_session"] = early_session;
  out["complex_planning"] = complex_planning;
  out["memory_heavy"] = memory_heavy;
  out["working_context_rich"] = working_context_rich;
  return out;
}

Result<TurnDiagBinding> TurnDiagBinding::from_json(const Json& value) {
  TurnDiagBinding b;
  JsonObjectReader in(value, "struct TurnDiagBinding", kPositional);
  in.optional_not_null("capability", b.capability).optional_not_null("tool_name", b.tool_name);
  return in.finish(std::move(b));
}

OrderedJson TurnDiagBinding::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["capability"] = capability;
  out["tool_name"] = tool_name;
  return out;
}

Result<TurnDiagExecution> TurnDiagExecution::from_json(const Json& value) {
  TurnDiagExecution e;
  JsonObjectReader in(value, "struct TurnDiagExecution", kPositional);
  in.optional_not_null("tool_sequence", e.tool_sequence)
      .optional_not_null("semantic_sequence", e.semantic_sequence)
      .optional_not_null("guard_hits", e.guard_hits)
      .optional_not_null("completed", e.completed)
      .optional_not_null("outcome", e.outcome);
  return in.finish(std::move(e));
}

OrderedJson TurnDiagExecution::to_json() const {
  OrderedJson out = OrderedJson::object();
  // The three lists are assigned without a test for emptiness, so their keys stay in the output
  // when a turn called no tool.
  out["tool_sequence"] = json_text_array<OrderedJson>(tool_sequence);
  out["semantic_sequence"] = json_text_array<OrderedJson>(semantic_sequence);
  out["guard_hits"] = json_text_array<OrderedJson>(guard_hits);
  out["completed"] = completed;
  out["outcome"] = outcome;
  return out;
}

Result<TurnDiagnosticRecord> TurnDiagnosticRecord::from_json(const Json& value) {
  TurnDiagnosticRecord r;
  JsonObjectReader in(value, "struct TurnDiagnosticRecord", kPositional);
  // Two kinds of read are mixed on purpose: optional lets a null stand for an absent section,
  // while optional_not_null is for members that have no absent state, such as the texts and lists.
  in.optional_not_null("request_id", r.request_id)
      .optional_not_null("decision_source", r.decision_source)
      .optional("decision_confidence", r.decision_confidence)  // null, as older files hold, reads as absent
      .optional_not_null("structural_signals", r.structural_signals)
      .optional_not_null("policy_source", r.policy_source)
      .optional_not_null("phase_graph", r.phase_graph)
      .optional_not_null("evidence_mode", r.evidence_mode)
      .optional_not_null("last_step", r.last_step)
      .optional_not_null("updated_at", r.updated_at)
      .optional("setup", r.setup)
      .optional("continuity", r.continuity)
      .optional("memory", r.memory)
      .optional("prompt", r.prompt)
      .optional_not_null("bindings", r.bindings)
      .optional("execution", r.execution)
      .optional("runtime_signals", r.runtime_signals);
  return in.finish(std::move(r));
}

OrderedJson TurnDiagnosticRecord::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["request_id"] = request_id;
  out["decision_source"] = decision_source;
  // A value that is not finite has no JSON number: it is left out and reads back as 0.
  if (std::isfinite(decision_confidence)) out["decision_confidence"] = decision_confidence;
  out["structural_signals"] = json_text_array<OrderedJson>(structural_signals);
  out["policy_source"] = policy_source;
  out["phase_graph"] = json_text_array<OrderedJson>(phase_graph);
  out["evidence_mode"] = evidence_mode;
  out["last_step"] = last_step;
  out["updated_at"] = updated_at;
  // Presence decides here, not content: a setup holding only default values is still written in
  // full, which is how a step record shows its empty setup.
  if (setup) out["setup"] = setup->to_json();
  if (continuity) out["continuity"] = continuity->to_json();
  if (memory) out["memory"] = memory->to_json();
  if (prompt) out["prompt"] = prompt->to_json();
  // Dropping the key loses nothing, since a missing bindings reads back as the same empty list.
  if (!bindings.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const TurnDiagBinding& b : bindings) list.push_back(b.to_json());
    out["bindings"] = std::move(list);
  }
  if (execution) out["execution"] = execution->to_json();
  if (runtime_signals) out["runtime_signals"] = runtime_signals->to_json();
  return out;
}

// The call class wins over the tool name: web_fetch with class "structured_search" gives
// "structured_search", while web_fetch without a class finds its table row and gives
// "content_fetch". The returned view points at a string literal, so it stays valid after the
// arguments are gone.
std::string_view semantic_tool_label(std::string_view tool_name, std::optional<std::string_view> call_class) {
  // An empty optional compares unequal to any text, so a call without a class, or with one not
  // named here, falls through to the table.
  if (call_class == "structured_search") return "structured_search";
  if (call_class == "content_fetch") return "content_fetch";
  if (call_class == "web_search") return "web_search";
  struct Row {
    std::string_view tool;
    std::string_view label;
  };
  static constexpr Row kLabels[] = {
      {"ask", "user_interaction"}, {"user", "user_profile"},   {"files", "file_system"},
      {"skills", "skill_management"}, {"python", "code_execution"}, {"web_fetch", "content_fetch"},
      {"scheduler", "scheduler"},  {"tool_result_read", "result_read"},
  };
  // Names must match exactly, including case: "files" gives "file_system", but "Files" gives
  // "unknown".
  for (const Row& row : kLabels) {
    if (row.tool == tool_name) return row.label;
  }
  return "unknown";
}

// Runs in the order folder, text, append, and returns at the first failure, so a folder or
// serialization error leaves the file untouched.
Status append_turn_diagnostics(const LiveSessionRuntime& session, const TurnDiagnosticRecord& record) {
  std::error_code ec;
  std::filesystem::create_directories(session.folder, ec);
  // The error code is tested rather than the returned bool, because create_directories also
  // returns false when the folder already exists.
  if (ec) return fail(os_error_text(ec));
  Result<std::string> line = checked_json_text(record.to_json());
  if (!line) return fail(std::move(line.error()));
  auto appended = append_line_no_follow(session.folder / "turn_diagnostics.jsonl", *line);
  if (!appended) return fail(std::move(appended.error().text));
  return ok();
}

// The record goes out as text and is parsed again because to_json yields OrderedJson while the
// caller gets Json.
Json build_turn_diagnostic(const TurnDiagnosticRecord& record, Json context_budget) {
  Result<std::string> text = checked_json_text(record.to_json());
  if (!text) return Json(nullptr);
  Result<Json> value = parse_json_strict(*text);
  // The object test protects the keyed assignment below, which throws on a value such as an array
  // or a number.
  if (!value || !value->is_object()) return Json(nullptr);
  (*value)["context_budget"] = std::move(context_budget);
  // The explicit move is needed: *value is not a local variable's name, so a plain return would
  // copy the whole tree.
  return std::move(*value);
}

TurnDiagnosticRecord new_step_turn_diagnostic(std::string_view request_id, std::uint32_t step,
                                              const TurnRoutingDecision& decision,
                                              const std::vector<std::string>& phase_graph,
                                              std::string_view evidence_mode,
                                              const std::optional<TurnRuntimeSignals>& runtime_signals) {
  TurnDiagnosticRecord record;
  record.request_id = std::string(request_id);
  record.decision_source = "session_default";
  record.decision_confidence = decision.decision_confidence;
  record.structural_signals = decision.structural_signals;
  record.policy_source = "session_default";
  record.phase_graph = phase_graph;
  record.evidence_mode = std::string(evidence_mode);
  record.last_step = step;
  // The clock is read on each call, so two records built from equal inputs can still compare
  // unequal through updated_at.
  record.updated_at = rfc3339_utc_offset(now());
  // Engages the optional with default values; without this line the setup key would be missing
  // from a step's JSON.
  record.setup = TurnDiagSetup{};
  record.runtime_signals = runtime_signals;
  return record;
}

TurnDiagnosticRecord build_final_turn_diagnostic(const FinalTurnDiagnosticInputs& in) {
  // A static default gives both arms of the conditional below an lvalue of the same const type, so
  // the chosen decision is passed by reference without a copy.
  static const TurnRoutingDecision kNoDecision;
  TurnDiagnosticRecord record =
      new_step_turn_diagnostic(in.request_id, in.step, in.decision ? *in.decision : kNoDecision, in.phase_graph,
                               in.evidence_mode, in.runtime_signals);
  TurnDiagSetup setup;
  if (in.routing) {
    setup.task_kind = in.routing->task_kind;
    // Only the sizes are kept, in the order patent, paper, url: two patent numbers, no paper and
    // one URL give {2, 0, 1}. All three share a type, so a swapped pair would still compile.
    setup.key_counts = {in.routing->patent_numbers.size(), in.routing->paper_ids.size(), in.routing->urls.size()};
    setup.intents = {in.routing->patent_paper_intent, in.routing->public_web_intent, in.routing->explicit_web_search,
                     in.routing->follow_up_reference_intent};
  }
  // Set outside the routing test, so the tag is recorded even when routing is null.
  setup.active_problem_tag = in.active_problem_tag;
  record.setup = std::move(setup);
  // Values are matched to members by position, so reordering the has_ flags in the struct would
  // silently mislabel them here.
  record.continuity = TurnDiagContinuity{in.continuity.user_turn_count, in.continuity.has_skill_context,
                                         in.continuity.has_problem_focus, in.continuity.has_tool_history,
                                         in.continuity.has_key_paths};
  // The overlay's presence alone decides queried: an overlay with zero counts still gives {true,
  // "recalled", 0, 0}.
  record.memory = in.memory_overlay ? TurnDiagMemory{true, "recalled", in.memory_overlay->selected_sessions,
                                                     in.memory_overlay->selected_fragments}
                                    : TurnDiagMemory{false, "local_continuity", 0, 0};
  record.prompt = TurnDiagPrompt{in.prompt_mode,      in.context_pressure, in.first_turn,         in.early_session,
                                 in.complex_planning, in.memory_heavy,     in.working_context_rich};
  // completed is derived here from the exact outcome text, so the two cannot disagree in a record
  // fresh from this builder.
  record.execution = TurnDiagExecution{in.tool_sequence, in.semantic_sequence, in.guard_hits,
                                       in.outcome == "completed", in.outcome};
  // bindings is not filled on this path, so the JSON of a final record has no such key.
  return record;
}


}  // namespace halvet
