/*
 * Converts session records between structs and JSON, and appends pieces of compact JSON text for
 * the skill runtime state. On the way in, from_json fills a default-constructed struct through a
 * JsonObjectReader, and finish turns it into the Result. On the way out, to_json assigns keys in
 * the order from_json reads them; that one order is both the written key order and the element
 * order of the array form, so the two methods change together. The key writers instead share a
 * caller's string and depend on call order: open the key, append a value, add further members,
 * close the brace.
 */
#include "runtime/session/runtime_records.h"

#include <algorithm>
#include <tuple>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"

namespace halvet {
namespace {

// Optional in the sense of "absent takes the default", yet null is refused: the fields
// of these records are not nullable.
template <class T>
void defaulted(JsonObjectReader& in, std::string_view key, T& out) {
  // In the array form a value is found by its position, not by key, so the lookup by name below
  // cannot apply and the null check is skipped.
  if (in.positional()) {
    in.optional(key, out);
    return;
  }
  // find gives a null pointer for a missing key, so that test has to come before is_null. For
  // retrieval_topk, {} keeps 8, a value of 3 gives 3, and an explicit null is an error instead of
  // a silent 8.
  if (const Json* v = in.find(key); v != nullptr && v->is_null()) {
    in.required(key, out);  // reads the null and reports the type error
    return;
  }
  // Reached for a missing key or a non-null value. When the key is missing, out keeps what the
  // caller put there, which is the struct's member initialiser.
  in.optional(key, out);
}

}  // namespace

// ---- Skill runtime-state keys ------------------------------------------------------------

namespace {

// `"key":{` with the first member's name.
void open_runtime_state_key(std::string& out, std::string_view key, std::string_view first_member) {
  // Leaves the object open right after the colon, for example "context_policy":{"retrieval_topk":
  // and so the caller must append a value next and the closing brace at the end.
  append_json_string(out, key);
  out += ":{";
  append_json_string(out, first_member);
  out.push_back(':');
}

// The comma is written first, so this may only follow a finished value inside an object opened by
// open_runtime_state_key; the first member's name is written there and gets no comma.
void append_runtime_state_member(std::string& out, std::string_view name) {
  out.push_back(',');
  append_json_string(out, name);
  out.push_back(':');
}

}  // namespace

// The braces fill the snapshot by member position. Both numbers share one type and both texts
// another, so reordering the members of ContextPolicySnapshot without reordering this list would
// still compile and swap the values.
ContextPolicySnapshot ContextPolicySnapshot::of(const ContextPolicy& policy) {
  return {policy.retrieval_topk, policy.dialogue_horizon_turns, policy.evidence_mode,
          policy.search_metrics_visibility};
}

// The value is inserted as JSON text, not as a quoted string: an array ["a"] gives
// "turn_skill_selection":{"selected":["a"]}. No comma is added before or after, since the
// enclosing writer places those.
void write_turn_skill_selection_key(std::string& out, const OrderedJson& selected) {
  open_runtime_state_key(out, "turn_skill_selection", "selected");
  out += to_json_text(selected);
  out.push_back('}');
}

// Both values are inserted as JSON text in the fixed order projected, then omitted. Empty arrays
// are still written as [], so both members are present whatever the input.
void write_step_skill_projection_key(std::string& out, const OrderedJson& projected_skill_docs,
                                     const OrderedJson& omitted_loaded_skills) {
  open_runtime_state_key(out, "step_skill_projection", "projected_skill_docs");
  out += to_json_text(projected_skill_docs);
  append_runtime_state_member(out, "omitted_loaded_skills");
  out += to_json_text(omitted_loaded_skills);
  out.push_back('}');
}

// Numbers are appended bare, while the two texts go through append_json_string for quoting. A
// snapshot of the default policy gives
// "context_policy":{"retrieval_topk":8,"dialogue_horizon_turns":8,"evidence_mode":"balanced","search_metrics_visibility":"internal_only"}.
void write_context_policy_key(std::string& out, const ContextPolicySnapshot& snapshot) {
  open_runtime_state_key(out, "context_policy", "retrieval_topk");
  out += std::to_string(snapshot.retrieval_topk);
  append_runtime_state_member(out, "dialogue_horizon_turns");
  out += std::to_string(snapshot.dialogue_horizon_turns);
  append_runtime_state_member(out, "evidence_mode");
  append_json_string(out, snapshot.evidence_mode);
  append_runtime_state_member(out, "search_metrics_visibility");
  append_json_string(out, snapshot.search_metrics_visibility);
  out.push_back('}');
}

void write_skill_content_registry_key(std::string& out, const OrderedJson& entries) {
  open_runtime_state_key(out, "skill_content_registry", "entries");
  out += to_json_text(entries);
  out.push_back('}');
}

// ---- Mission ----------------------------------------------------------------------------

MissionProgress default_mission_progress() { return MissionProgress{}; }

Result<MissionProgress> MissionProgress::from_json(const Json& value) {
  MissionProgress p;
  // kPositional admits the array form, where the order of the reads below decides which element
  // goes to which field. Moving a read changes the meaning of such arrays even though the object
  // form would not notice.
  JsonObjectReader in(value, "struct MissionProgress", kPositional);
  in.required("status", p.status)
      .required("completed_items", p.completed_items)
      .required("current_focus", p.current_focus)
      .required("pending_items", p.pending_items)
      .required("blockers", p.blockers)
      .required("next_action", p.next_action)
      .required("evidence_refs", p.evidence_refs)
      .optional("based_on_turn_id", p.based_on_turn_id)
      .required("mission_revision", p.mission_revision)
      .required("updated_at_ms", p.updated_at_ms);
  // The reads return no Result of their own, so a failed one surfaces only here; p must not be
  // used before finish has accepted it.
  return in.finish(std::move(p));
}

// based_on_turn_id is assigned whether or not it has a value, so the object has all ten keys.
OrderedJson MissionProgress::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["status"] = status;
  out["completed_items"] = json_text_array<OrderedJson>(completed_items);
  out["current_focus"] = current_focus;
  out["pending_items"] = json_text_array<OrderedJson>(pending_items);
  out["blockers"] = json_text_array<OrderedJson>(blockers);
  out["next_action"] = next_action;
  out["evidence_refs"] = json_text_array<OrderedJson>(evidence_refs);
  out["based_on_turn_id"] = optional_text(based_on_turn_id);
  out["mission_revision"] = mission_revision;
  out["updated_at_ms"] = updated_at_ms;
  return out;
}

Result<SessionMission> SessionMission::from_json(const Json& value) {
  SessionMission m;
  JsonObjectReader in(value, "struct SessionMission", kPositional);
  // The reads are split into separate statements because defaulted is a free function and cannot
  // join the chain. Their sequence still counts: in the array form source is the sixth value,
  // after the four defaulted ones.
  in.required("objective_raw", m.objective_raw);
  defaulted(in, "constraints", m.constraints);
  // A missing progress leaves the "not_started" default, but one that is present has to be
  // complete: {"progress":{}} fails because MissionProgress requires its status.
  defaulted(in, "progress", m.progress);
  defaulted(in, "progress_revision", m.progress_revision);
  defaulted(in, "progress_update_seq", m.progress_update_seq);
  in.required("source", m.source)
      .required("revision", m.revision)
      .required("created_at_ms", m.created_at_ms)
      .required("updated_at_ms", m.updated_at_ms);
  return in.finish(std::move(m));
}

OrderedJson SessionMission::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["objective_raw"] = objective_raw;
  out["constraints"] = json_text_array<OrderedJson>(constraints);
  out["progress"] = progress.to_json();
  out["progress_revision"] = progress_revision;
  out["progress_update_seq"] = progress_update_seq;
  // The enum is stored by name, such as "user_pinned", so the texts in JsonEnumNames are part of
  // the saved format.
  out["source"] = std::string(json_enum_name(source));
  out["revision"] = revision;
  out["created_at_ms"] = created_at_ms;
  out["updated_at_ms"] = updated_at_ms;
  return out;
}

// ---- Context policy ---------------------------------------------------------------------

Result<LaneBudgetTokens> LaneBudgetTokens::from_json(const Json& value) {
  // Starts with the default budgets, so a partial object changes only the lanes it names:
  // {"task_state":500} gives 500 there and leaves mission_recap at 6000. An explicit 0 is kept as
  // 0.
  LaneBudgetTokens b;
  JsonObjectReader in(value, "struct LaneBudgetTokens", kPositional);
  defaulted(in, "mission_recap", b.mission_recap);
  defaulted(in, "task_state", b.task_state);
  defaulted(in, "phase_state", b.phase_state);
  defaulted(in, "evidence_cards", b.evidence_cards);
  defaulted(in, "recent_dialogue", b.recent_dialogue);
  defaulted(in, "tool_envelopes", b.tool_envelopes);
  return in.finish(std::move(b));
}

// Lanes are written even when they equal their defaults, so a saved policy keeps its budgets if
// the defaults change later.
OrderedJson LaneBudgetTokens::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["mission_recap"] = mission_recap;
  out["task_state"] = task_state;
  out["phase_state"] = phase_state;
  out["evidence_cards"] = evidence_cards;
  out["recent_dialogue"] = recent_dialogue;
  out["tool_envelopes"] = tool_envelopes;
  return out;
}

Result<ContextPolicy> ContextPolicy::from_json(const Json& value) {
  ContextPolicy p;
  JsonObjectReader in(value, "struct ContextPolicy", kPositional);
  defaulted(in, "phase_graph", p.phase_graph);
  defaulted(in, "evidence_mode", p.evidence_mode);
  defaulted(in, "search_metrics_visibility", p.search_metrics_visibility);
  defaulted(in, "retrieval_topk", p.retrieval_topk);
  defaulted(in, "dialogue_horizon_turns", p.dialogue_horizon_turns);
  // Defaults apply at both levels: without this key the lanes all keep their defaults, and with a
  // partial object the unnamed lanes do. A null is refused in the object form.
  defaulted(in, "lane_budget_tokens", p.lane_budget_tokens);
  return in.finish(std::move(p));
}

OrderedJson ContextPolicy::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["phase_graph"] = json_text_array<OrderedJson>(phase_graph);
  out["evidence_mode"] = evidence_mode;
  out["search_metrics_visibility"] = search_metrics_visibility;
  out["retrieval_topk"] = retrieval_topk;
  out["dialogue_horizon_turns"] = dialogue_horizon_turns;
  out["lane_budget_tokens"] = lane_budget_tokens.to_json();
  return out;
}

// Takes its values from the member initialisers, the same ones ContextPolicy::from_json starts
// with, so reading {} yields a policy equal to this one.
ContextPolicy default_context_policy() { return ContextPolicy{}; }

// ---- History summary --------------------------------------------------------------------

Result<HistorySummaryState> HistorySummaryState::from_json(const Json& value) {
  HistorySummaryState h;
  JsonObjectReader in(value, "struct HistorySummaryState", kPositional);
  // Both fields have defaults, so {} reads as an empty summary with a count of 0.
  defaulted(in, "evicted_span_summaries", h.evicted_span_summaries);
  defaulted(in, "summarized_message_count", h.summarized_message_count);
  return in.finish(std::move(h));
}

OrderedJson HistorySummaryState::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["evicted_span_summaries"] = json_text_array<OrderedJson>(evicted_span_summaries);
  out["summarized_message_count"] = summarized_message_count;
  return out;
}

// ---- Skill resource states --------------------------------------------------------------

Result<SkillResourceState> SkillResourceState::from_json(const Json& value) {
  SkillResourceState s;
  JsonObjectReader in(value, "struct SkillResourceState", kPositional);
  // content_sha256 is read with optional directly, without the null refusal that defaulted adds,
  // because its absence is a valid state of the record.
  in.required("skill_name", s.skill_name)
      .required("resource_id", s.resource_id)
      .required("status", s.status)
      .optional("content_sha256", s.content_sha256)
      .required("updated_at", s.updated_at);
  return in.finish(std::move(s));
}

OrderedJson SkillResourceState::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["skill_name"] = skill_name;
  out["resource_id"] = resource_id;
  out["status"] = std::string(json_enum_name(status));
  // Omitted, not written as null, when there is no hash; from_json accepts the missing key, so the
  // record survives a round trip.
  if (content_sha256) out["content_sha256"] = *content_sha256;
  out["updated_at"] = updated_at;
  return out;
}

// Compares the three fields in turn, with older records first among equal names and ids: (a, r,
// 5), (a, r, 2), (a, q, 9) becomes (a, q, 9), (a, r, 2), (a, r, 5). Records equal in all three
// keep their input order.
void sort_skill_resource_states(std::vector<SkillResourceState>& states) {
  std::stable_sort(states.begin(), states.end(), [](const SkillResourceState& a, const SkillResourceState& b) {
    return std::tie(a.skill_name, a.resource_id, a.updated_at) < std::tie(b.skill_name, b.resource_id, b.updated_at);
  });
}

// Ignores updated_at, which cannot matter while each name and id pair occurs once. If a pair did
// repeat, (a, r, 5), (a, r, 2) would stay in that order, where sort_skill_resource_states would
// swap them.
void sort_normalized_skill_resource_states(std::vector<SkillResourceState>& states) {
  std::stable_sort(states.begin(), states.end(), [](const SkillResourceState& a, const SkillResourceState& b) {
    return std::tie(a.skill_name, a.resource_id) < std::tie(b.skill_name, b.resource_id);
  });
}

// ---- Image-analysis continuations -------------------------------------------------------

Result<ImageAnalysisContinuationState> ImageAnalysisContinuationState::from_json(const Json& value) {
  ImageAnalysisContinuationState s;
  JsonObjectReader in(value, "struct ImageAnalysisContinuationState", kPositional);
  in.required("continuation_state_id", s.continuation_state_id);
  defaulted(in, "source_identity", s.source_identity);
  defaulted(in, "manifest_item_id", s.manifest_item_id);
  // The std::optional members bypass defaulted, while the plain ones around them use it and so
  // refuse null in the object form. The alternation follows the field order that the array form
  // needs.
  in.optional("manifest_path", s.manifest_path).optional("session_file_path", s.session_file_path);
  defaulted(in, "scope_kind", s.scope_kind);
  defaulted(in, "last_instruction", s.last_instruction);
  in.optional("selection_reason", s.selection_reason);
  defaulted(in, "image_urls", s.image_urls);
  defaulted(in, "image_refs", s.image_refs);
  defaulted(in, "image_ordinals", s.image_ordinals);
  defaulted(in, "next_index", s.next_index);
  defaulted(in, "opening_batch_size", s.opening_batch_size);
  defaulted(in, "batches_completed", s.batches_completed);
  defaulted(in, "total_available", s.total_available);
  in.optional("updated_at", s.updated_at);
  return in.finish(std::move(s));
}

OrderedJson ImageAnalysisContinuationState::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["continuation_state_id"] = continuation_state_id;
  out["source_identity"] = source_identity;
  out["manifest_item_id"] = manifest_item_id;
  out["manifest_path"] = optional_text(manifest_path);
  out["session_file_path"] = optional_text(session_file_path);
  out["scope_kind"] = scope_kind;
  out["last_instruction"] = last_instruction;
  out["selection_reason"] = optional_text(selection_reason);
  out["image_urls"] = json_text_array<OrderedJson>(image_urls);
  out["image_refs"] = json_text_array<OrderedJson>(image_refs);
  // Built by hand so the ordinals stay JSON numbers, unlike the text lists above. Starting from
  // array() makes an empty list come out as [], where a default-constructed value would be null.
  OrderedJson ordinals = OrderedJson::array();
  for (std::uint64_t n : image_ordinals) ordinals.push_back(n);
  out["image_ordinals"] = std::move(ordinals);
  out["next_index"] = next_index;
  out["opening_batch_size"] = opening_batch_size;
  out["batches_completed"] = batches_completed;
  out["total_available"] = total_available;
  out["updated_at"] = optional_text(updated_at);
  return out;
}

// ---- Records owned by the runtime file --------------------------------------------------

Result<OfficialSkillSourceFollowupContext> OfficialSkillSourceFollowupContext::from_json(const Json& value) {
  OfficialSkillSourceFollowupContext c;
  JsonObjectReader in(value, "struct OfficialSkillSourceFollowupContext", kPositional);
  in.required("skill_name", c.skill_name);
  // Labels may be missing and then stay empty; only the skill name is needed for a valid record.
  defaulted(in, "asset_labels", c.asset_labels);
  return in.finish(std::move(c));
}

OrderedJson OfficialSkillSourceFollowupContext::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["skill_name"] = skill_name;
  out["asset_labels"] = json_text_array<OrderedJson>(asset_labels);
  return out;
}

Result<SessionContextCheckpointState> SessionContextCheckpointState::from_json(const Json& value) {
  SessionContextCheckpointState c;
  JsonObjectReader in(value, "struct SessionContextCheckpointState", kPositional);
  in.optional("current_epoch_id", c.current_epoch_id);
  return in.finish(std::move(c));
}

OrderedJson SessionContextCheckpointState::to_json() const {
  // Starting from object() is what yields {} without an epoch; a default-constructed value would
  // serialise as null.
  OrderedJson out = OrderedJson::object();
  if (current_epoch_id) out["current_epoch_id"] = *current_epoch_id;
  return out;
}

}  // namespace halvet
