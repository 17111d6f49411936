/*
 * Builds the request texts for two model calls about a session's mission, runs them and turns the
 * replies into typed values. Each call function first builds its texts, then passes them with its
 * parser to call_memory_role_with_fallback inside run_side_call. Once a reply is readable as JSON,
 * unusable words and texts fall back to defaults instead of failing the call. The mission is only
 * read here; acting on a decision or on new progress is left to the caller.
 */
#include "chat/mission/mission_calls.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "chat/mission/mission_text.h"
#include "infra/json.h"
#include "infra/llm/stream/stream_usage.h"
#include "infra/robust_json.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::size_t kAssistantResponseMaxChars = 12000;

// The five relation words must stay in step with the schema in build_mission_router_call and with
// relation_of, which reads a word it does not know as continue. The keys are the ones
// parse_mission_router_decision looks up, so a key renamed only here would be lost without an
// error.
constexpr std::string_view kRouterSystemText =
    "You are mission_router for a coding agent session.\n"
    "Classify whether the latest user message continues, refines, side-tracks, explicitly switches, or ambiguously "
    "switches the current mission.\n"
    "Return JSON only with: relation, confidence, objective_candidate, constraints_delta, evidence_quote, reason.\n"
    "relation must be one of: continue, refine, side_task, explicit_switch, ambiguous_switch.\n"
    "Use explicit_switch only when the user clearly replaces the active target. evidence_quote must be an exact "
    "substring from the latest user message.\n"
    "When the latest message asks for a NEW deliverable or sub-task on the same subject (e.g. 'now also check X', "
    "'next, do a novelty check on plan A'), classify it as side_task; do NOT fold the task description into "
    "constraints_delta.\n"
    "constraints_delta is ONLY for DURABLE requirements/limits on how the work is done (scope, jurisdiction, output "
    "format, quality bars, must / must-not rules) — never new tasks, sub-goals, deliverables, or actions to perform. "
    "Use [] when the latest message adds none.\n"
    "Never rewrite the existing objective for continue, refine, side_task, or ambiguous_switch.";

// The keys listed here are repeated in the schema of build_mission_progress_call and looked up by
// parse_mission_progress; change all three together.
constexpr std::string_view kProgressSystemText =
    "You are mission_progress_curator for a coding agent session.\n"
    "Summarize durable progress for the active mission after the latest assistant turn.\n"
    "Return JSON only with: status, completed_items, current_focus, pending_items, blockers, next_action, "
    "evidence_refs, based_on_turn_id, mission_revision.\n"
    "mission_revision must exactly equal the supplied current mission revision. Do not update progress for any older "
    "or different mission.\n"
    "Keep items short, factual, and grounded in the latest user and assistant messages.";

// Uses the enumerator's numeric value as the index, so the name table must hold the matching name
// at each value of MissionSource.
std::string_view source_name(MissionSource source) {
  return JsonEnumNames<MissionSource>::names[static_cast<std::size_t>(source)];
}

// Accepts synonyms beside the words the prompt asks for. An unlisted or unreadable word ends as
// continue_mission, so a garbled reply cannot replace the mission: "reset" gives explicit_switch,
// while "postpone" gives continue_mission.
MissionRelation relation_of(const Json* value) {
  const std::string word = normalized_json_word(value).value_or("");
  if (word == "refine" || word == "clarify" || word == "constraint" || word == "add_constraint")
    return MissionRelation::refine;
  if (word == "side_task" || word == "side" || word == "aside" || word == "temporary") return MissionRelation::side_task;
  // These words alone lead to explicit_switch, the one relation for which the schema asks for an
  // objective_candidate.
  if (word == "explicit_switch" || word == "switch" || word == "reset" || word == "replace" || word == "new_task")
    return MissionRelation::explicit_switch;
  if (word == "ambiguous_switch" || word == "ambiguous" || word == "unclear_switch")
    return MissionRelation::ambiguous_switch;
  return MissionRelation::continue_mission;
}

// Reduces the model's word to one of the four statuses the schema lists. The fallback is
// in_progress, so an unknown word never marks the mission complete or blocked: "stuck" becomes
// blocked, "paused" becomes in_progress.
std::string progress_status(const Json* value) {
  const std::string word = normalized_json_word(value).value_or("");
  if (word == "not_started" || word == "pending" || word == "new") return "not_started";
  if (word == "complete" || word == "completed" || word == "done") return "complete";
  if (word == "blocked" || word == "stuck") return "blocked";
  return "in_progress";
}

}  // namespace

MissionCallTexts build_mission_router_call(const SessionMission& mission, std::string_view latest_user_message,
                                           std::span<const std::string> recent_user_messages) {
  // The JSON library makes an object of a braced list only when each element is a pair starting
  // with a string; one entry of another shape would turn the whole into an array. Progress is
  // reduced here to focus, next action, status and revision, without the item lists the curator
  // gets.
  const Json current{{"constraints", json_text_array(mission.constraints)},
                     {"objective", mission.objective_raw},
                     {"progress",
                      Json{{"current_focus", mission.progress.current_focus},
                           {"next_action", mission.progress.next_action},
                           {"progress_revision", mission.progress_revision},
                           {"status", mission.progress.status}}},
                     {"revision", mission.revision},
                     {"source", std::string(source_name(mission.source))}};
  // The values are descriptions for the model to read, not a formal JSON Schema, and nothing in
  // this code validates a reply against them.
  const Json schema{
      {"confidence", "number from 0 to 1"},
      {"constraints_delta",
       "array of durable requirements/limits to add (scope, jurisdiction, format, quality bars, must/must-not); [] for "
       "none — never tasks, sub-goals, or actions"},
      {"evidence_quote", "exact substring from latest_user_message"},
      {"objective_candidate", "string or null; only for explicit_switch"},
      {"reason", "short private diagnostic"},
      {"relation", "continue|refine|side_task|explicit_switch|ambiguous_switch"}};
  // The latest message goes in exactly as received, because the prompt wants evidence_quote to be
  // an exact substring of it; cleaning it here could yield quotes that do not occur in the
  // caller's text.
  const Json user{{"current_mission", current},
                  {"decision_schema", schema},
                  {"latest_user_message", std::string(latest_user_message)},
                  {"recent_user_messages", json_text_array(recent_user_messages)}};
  return {std::string(kRouterSystemText), to_json_text(user)};
}

MissionCallTexts build_mission_progress_call(const SessionMission& mission, std::string_view latest_user_message,
                                             std::string_view latest_assistant_response) {
  const MissionProgress& progress = mission.progress;
  // Carries the completed, pending and blocker lists too, because parse_mission_progress starts
  // from an empty MissionProgress: an item the model does not repeat is missing from the result.
  const Json current{{"constraints", json_text_array(mission.constraints)},
                     {"objective", mission.objective_raw},
                     {"progress",
                      Json{{"blockers", json_text_array(progress.blockers)},
                           {"completed_items", json_text_array(progress.completed_items)},
                           {"current_focus", progress.current_focus},
                           {"next_action", progress.next_action},
                           {"pending_items", json_text_array(progress.pending_items)},
                           {"progress_revision", mission.progress_revision},
                           {"status", progress.status}}},
                     {"revision", mission.revision},
                     {"source", std::string(source_name(mission.source))}};
  // Unlike its neighbours, mission_revision holds the real number for the model to echo. For a
  // mission at revision 7 the schema shows 7, and a reply that follows it returns 7, which ties
  // the progress to the mission it was made from.
  const Json schema{{"based_on_turn_id", "string or null"},
                    {"blockers", "array"},
                    {"completed_items", "array"},
                    {"current_focus", "short string"},
                    {"evidence_refs", "array"},
                    {"mission_revision", mission.revision},
                    {"next_action", "short string"},
                    {"pending_items", "array"},
                    {"status", "not_started|in_progress|blocked|complete"}};
  // The response is trimmed before it is cut, so surrounding whitespace does not use up the limit.
  const Json user{{"current_mission", current},
                  {"latest_assistant_response",
                   truncate_chars(trim(latest_assistant_response), kAssistantResponseMaxChars)},
                  {"latest_user_message", std::string(latest_user_message)},
                  {"output_schema", schema}};
  return {std::string(kProgressSystemText), to_json_text(user)};
}

Result<MissionRouterDecision> parse_mission_router_decision(std::string_view reply) {
  auto parsed = parse_robust_json(reply);
  if (!parsed) return fail(concat("Mission decision response ", parsed.error().message()));
  const Json& root = *parsed;
  MissionRouterDecision decision;
  decision.relation = relation_of(json_member(root, "relation"));
  decision.confidence = json_confidence(json_member(root, "confidence"));
  // Blankness is tested twice: capped_json_text drops blank and "null" values, but the cleaning
  // that follows may leave nothing of what passed. The candidate is kept whatever the relation, so
  // a caller must look at relation before using it.
  if (auto candidate = capped_json_text(json_member(root, "objective_candidate"))) {
    std::string cleaned = clean_message_text(*candidate);
    if (!trim(cleaned).empty()) decision.objective_candidate = std::move(cleaned);
  }
  decision.constraints_delta = json_text_list(json_member(root, "constraints_delta"));
  // Trimmed and capped only; the parser has no user message at hand to compare the quote with.
  decision.evidence_quote = capped_json_text(json_member(root, "evidence_quote")).value_or("");
  decision.reason = capped_json_text(json_member(root, "reason")).value_or("");
  return decision;
}

Result<MissionProgress> parse_mission_progress(std::string_view reply) {
  auto parsed = parse_robust_json(reply);
  if (!parsed) return fail(concat("Mission progress response ", parsed.error().message()));
  const Json& root = *parsed;
  MissionProgress progress;
  progress.status = progress_status(json_member(root, "status"));
  progress.completed_items = json_text_list(json_member(root, "completed_items"));
  progress.current_focus = capped_json_text(json_member(root, "current_focus")).value_or("");
  progress.pending_items = json_text_list(json_member(root, "pending_items"));
  progress.blockers = json_text_list(json_member(root, "blockers"));
  progress.next_action = capped_json_text(json_member(root, "next_action")).value_or("");
  progress.evidence_refs = json_text_list(json_member(root, "evidence_refs"));
  // Stays optional, so a missing, blank or "null" id remains absent instead of becoming an empty
  // string.
  progress.based_on_turn_id = capped_json_text(json_member(root, "based_on_turn_id"));
  const std::uint64_t revision = json_u64(json_member(root, "mission_revision"));
  // A revision beyond 32 bits becomes 0 instead of losing its high bits: 4294967303 cast directly
  // would turn into 7 and pass for revision 7.
  progress.mission_revision =
      revision <= std::numeric_limits<std::uint32_t>::max() ? static_cast<std::uint32_t>(revision) : 0;
  progress.updated_at_ms = json_u64(json_member(root, "updated_at_ms"));
  return progress;
}

SideCallOutcome<MissionRouterDecision> call_mission_router(
    const LlmConfig& config, const http::Options& client, std::optional<std::string_view> result_id,
    const SessionMission& mission, std::string_view latest_user_message,
    std::span<const std::string> recent_user_messages, std::stop_token stop, std::chrono::milliseconds deadline) {
  const MissionCallTexts texts = build_mission_router_call(mission, latest_user_message, recent_user_messages);
  // The lambda borrows texts, config, client and result_id by reference, so it must have finished
  // before this function returns. It passes on inner, the token run_side_call hands it, since stop
  // has been moved away.
  return run_side_call<MissionRouterDecision>(std::move(stop), deadline, [&](std::stop_token inner) {
    return call_memory_role_with_fallback<MissionRouterDecision>(config, client, result_id, texts.system_text,
                                                                 texts.user_text, kMissionRouterCall,
                                                                 parse_mission_router_decision, std::move(inner));
  });
}

SideCallOutcome<MissionProgress> call_mission_progress_curator(
    const LlmConfig& config, const http::Options& client, std::optional<std::string_view> result_id,
    const SessionMission& mission, std::string_view latest_user_message, std::string_view latest_assistant_response,
    std::stop_token stop, std::chrono::milliseconds deadline) {
  // The mission is read only here, before the call starts, so the request describes one state of
  // it. The revision echoed in the reply lets the caller notice that the mission has moved on
  // since.
  const MissionCallTexts texts = build_mission_progress_call(mission, latest_user_message, latest_assistant_response);
  return run_side_call<MissionProgress>(std::move(stop), deadline, [&](std::stop_token inner) {
    return call_memory_role_with_fallback<MissionProgress>(config, client, result_id, texts.system_text,
                                                           texts.user_text, kMissionProgressCall,
                                                           parse_mission_progress, std::move(inner));
  });
}

}  // namespace halvet
