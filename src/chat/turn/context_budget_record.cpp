/*
 * Turns one step's finished StepMessages, with optional lane budgets and mission, into a nested
 * JSON record. Most values are copied straight across; the pack's lane sizes are instead measured
 * from the message text by finding the newest pack and counting the characters between each lane's
 * tags. Nothing passed in is changed.
 */
#include "chat/turn/context_budget_record.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/transcript/mission_recap.h"
#include "infra/text.h"

namespace halvet {
namespace {

// Each name serves both as the tag suffix searched for in the pack and as the key in the record,
// so it must match the pack's `<lane_...>` tags exactly; a mismatch would show up as a size of 0.
constexpr std::array<std::string_view, 6> kPackLanes = {"mission_recap",  "task_state",      "phase_state",
                                                        "evidence_cards", "recent_dialogue", "tool_envelopes"};

// The text of the latest text part that holds a history tail or a context pack.
const std::string* latest_pack_text(const std::vector<LlmMessage>& messages) {
  // Messages are searched newest first, but the parts inside one message first to last, so the
  // first matching part of the newest matching message wins. The returned pointer refers into
  // `messages` and must not outlive it.
  for (auto message = messages.rbegin(); message != messages.rend(); ++message)
    for (const LlmContentPart& part : message->parts)
      if (const auto* text = part.get<LlmTextPart>())
        if (contains_text(text->text, "<history_tail>") || contains_text(text->text, "<ucmf_context_pack>"))
          return &text->text;
  return nullptr;
}

// For the lane "task_state", the text "<lane_task_state> ab </lane_task_state>" gives 2: the tags
// and outer blanks are left out. A missing opening or closing tag gives 0. The unit is Unicode
// scalars, not bytes.
std::uint64_t lane_chars(std::string_view pack, std::string_view lane) {
  const std::string open = concat("<lane_", lane, ">");
  const std::string close = concat("</lane_", lane, ">");
  const std::size_t start = pack.find(open);
  if (start == std::string_view::npos) return 0;
  const std::size_t body = start + open.size();
  // Searching from the body onward keeps a closing tag that stands before the opening one from
  // being matched.
  const std::size_t end = pack.find(close, body);
  if (end == std::string_view::npos) return 0;
  return scalar_count(trim(pack.substr(body, end - body)));
}

Json lane_budget_object(const LaneBudgetTokens& lanes) {
  return Json{{"mission_recap", std::max<std::uint64_t>(lanes.mission_recap, 1)},
              {"task_state", std::max<std::uint64_t>(lanes.task_state, 1)},
              {"phase_state", std::max<std::uint64_t>(lanes.phase_state, 1)},
              {"evidence_cards", lanes.evidence_cards},
              {"recent_dialogue", lanes.recent_dialogue},
              {"tool_envelopes", lanes.tool_envelopes}};
}

}  // namespace

Json build_context_pressure_record(const StepMessages& step, const std::optional<LaneBudgetTokens>& lane_budgets,
                                   const std::optional<SessionMission>& mission) {
  const StepContextStats& c = step.context;
  // `transcript_compacted_chars` carries the same value as `pack_compacted_chars`, so a reader
  // must not add the two together.
  Json step_context{{"recent_dialogue_chars", c.recent_dialogue_chars},
                    {"messages_before_trim", c.messages_before_trim},
                    {"messages_after_trim", c.messages_after_trim},
                    {"tail_messages_reclaimed", c.tail_messages_reclaimed},
                    {"dropped_non_scaffold_message_count", c.dropped_non_scaffold_message_count},
                    {"total_tool_pair_count", c.total_tool_pair_count},
                    {"retained_tail_tokens", c.retained_tail_tokens},
                    {"retained_message_count", c.retained_message_count},
                    {"retained_tool_pair_count", c.retained_tool_pair_count},
                    {"lost_tool_pair_count", c.lost_tool_pair_count},
                    {"tail_projection_mode", c.tail_projection_mode},
                    {"pack_budget_tokens", c.pack_budget_tokens},
                    {"pack_estimated_tokens", c.pack_estimated_tokens},
                    {"pack_source_chars", c.pack_source_chars},
                    {"pack_fit_chars", c.pack_fit_chars},
                    {"pack_compacted_chars", c.pack_compacted_chars},
                    {"pack_fit_iterations", c.pack_fit_iterations},
                    {"pack_fit_mode", c.pack_fit_mode},
                    {"transcript_compacted_chars", c.pack_compacted_chars}};
  step_context["lane_budget_tokens"] = lane_budgets ? lane_budget_object(*lane_budgets) : Json(nullptr);
  // Null means that no pack was found. Once one is found, every lane gets a key, and 0 then stands
  // for a lane that is absent, unclosed or blank.
  Json pack_chars(nullptr);
  if (const std::string* pack = latest_pack_text(step.messages)) {
    pack_chars = Json::object();
    for (std::string_view lane : kPackLanes) pack_chars[std::string(lane)] = lane_chars(*pack, lane);
  }
  step_context["legacy_context_pack_final_chars"] = std::move(pack_chars);

  // `source` and `revision` exist only when there is a mission, so readers should check `present`
  // first.
  Json mission_section{{"present", mission.has_value()}};
  if (mission) {
    mission_section["source"] = std::string(mission_source_name(mission->source));
    mission_section["revision"] = mission->revision;
  }

  // nlohmann makes a brace list an object only when every element is a pair whose first item is a
  // string. Keep that shape when adding entries, or the whole section becomes an array.
  return Json{
      {"prompt",
       {{"mode", step.mode},
        {"context_pressure", step.context_pressure},
        {"policy_reasons", step.policy_reasons},
        {"system_prompt_chars", scalar_count(step.system_prompt)}}},
      {"step_context", std::move(step_context)},
      {"turn_context",
       {{"decision_should_inject", step.decision_should_inject},
        {"injected", step.injected},
        {"emphasis", step.emphasis ? "tool_recovery" : "task_continuity"},
        {"recovery_records", step.recovery_records},
        {"chars", step.chars}}},
      {"memory", {{"injected", step.memory_injected}, {"injected_chars", step.memory_injected_chars}}},
      {"mission", std::move(mission_section)},
      {"runtime",
       {{"payload_fit_applied", step.payload_fit_applied},
        {"runtime_reserved_tokens", step.runtime_reserved_tokens},
        {"planner_iterations", step.planner_iterations},
        {"dropped_runtime_layers", step.dropped_runtime_layers},
        {"est_tokens_before_payload_fit", step.est_tokens_before_payload_fit},
        {"est_tokens_before_send", step.est_tokens_before_send}}},
  };
}

}  // namespace halvet
