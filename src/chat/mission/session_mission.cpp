/*
 * Creates a session's mission from user text and later changes it in place as a router decision
 * asks. apply_mission_route picks the path by the decision's relation: a refine goes to
 * refine_mission, an explicit switch to switch_mission, and the remaining relations leave the
 * mission alone. switch_mission finishes its checks before its first write, so a refused switch
 * leaves no half-changed mission. A reset starts the progress afresh and stamps it with the
 * mission's new revision, which ties the two together.
 */
#include "chat/mission/session_mission.h"

#include <algorithm>
#include <limits>
#include <string>

#include "chat/mission/mission_calls.h"
#include "chat/mission/mission_text.h"
#include "infra/text.h"
#include "infra/time.h"

namespace halvet {
namespace {

// Tried in this order; the Chinese ones match byte for byte, the English ones against the
// message with ASCII letters lowered.
constexpr std::string_view kTaskSwitchKeywords[] = {
    "换个任务", "新任务", "先不做", "不做了", "重新开始", "现在目标", "目标改成", "改成",
    "new task", "switch task", "instead", "forget that",
};

// A clock value before the epoch becomes 0; a plain cast to the unsigned type would turn -1 into a
// huge time.
std::uint64_t epoch_ms_of(std::int64_t now_ms) { return now_ms < 0 ? 0 : static_cast<std::uint64_t>(now_ms); }

bool names_task_switch(std::string_view message) {
  const std::string lowered = ascii_lower(message);
  return std::any_of(std::begin(kTaskSwitchKeywords), std::end(kTaskSwitchKeywords),
                     [&](std::string_view keyword) { return contains_text(lowered, keyword); });
}

MissionOutcome refine_mission(SessionMission& mission, const MissionRouterDecision& decision, std::int64_t now_ms) {
  bool added = false;
  for (std::string& item : normalize_text_list(decision.constraints_delta)) {
    // The push stands left of the || so that it runs for every item; the other way round, the
    // first item added would short-circuit the rest away.
    added = push_unique_capped(mission.constraints, std::move(item)) || added;
  }
  // Items that add nothing leave updated_at_ms alone, so the time marks real changes only.
  if (!added) return MissionOutcome::kept;
  mission.updated_at_ms = epoch_ms_of(now_ms);
  return MissionOutcome::refined;
}

MissionOutcome switch_mission(SessionMission& mission, std::string_view message, const MissionRouterDecision& decision,
                              std::int64_t now_ms) {
  // Written as a negated >= so that a NaN confidence, which fails every comparison, is refused
  // too.
  if (!(decision.confidence >= kMissionSwitchMinConfidence)) return MissionOutcome::kept;
  const std::string_view quote = trim(decision.evidence_quote);
  if (quote.empty() || !contains_text(message, quote)) return MissionOutcome::kept;
  const std::string_view candidate = decision.objective_candidate ? trim(*decision.objective_candidate) : "";
  const bool candidate_in_message = !candidate.empty() && contains_text(message, candidate);
  // The quote alone is not enough. Either the candidate occurs in the message or the quote, or the
  // message holds a switch keyword: "New task: fix the login" passes by "new task" even without a
  // candidate.
  const bool confirmed = (!candidate.empty() && (candidate_in_message || contains_text(quote, candidate))) ||
                         names_task_switch(message);
  if (!confirmed) return MissionOutcome::kept;
  // A candidate the user did not write word for word is not stored; the whole message becomes the
  // objective instead. Cleaning can leave nothing, hence the blank check after it.
  std::string objective = clean_message_text(candidate_in_message ? candidate : message);
  if (trim(objective).empty()) return MissionOutcome::kept;

  const std::uint64_t now = epoch_ms_of(now_ms);
  mission.objective_raw = std::move(objective);
  // Replaces the old constraints rather than adding to them, since they belonged to the previous
  // objective. created_at_ms keeps its value.
  mission.constraints = normalize_text_list(decision.constraints_delta);
  mission.source = MissionSource::user_reset;
  // Stops at the largest value instead of wrapping to 0, which would make a newer mission look
  // older.
  if (mission.revision < std::numeric_limits<std::uint32_t>::max()) ++mission.revision;
  mission.updated_at_ms = now;
  mission.progress = default_mission_progress();
  mission.progress.updated_at_ms = now;
  // Must follow the increment above, or the fresh progress would carry the previous mission's
  // revision.
  mission.progress.mission_revision = mission.revision;
  mission.progress_revision = 0;
  mission.progress_update_seq = 0;
  return MissionOutcome::reset;
}

}  // namespace

std::string_view mission_outcome_name(MissionOutcome outcome) {
  switch (outcome) {
    case MissionOutcome::kept:
      return "kept";
    case MissionOutcome::refined:
      return "refined";
    case MissionOutcome::reset:
      return "reset";
    case MissionOutcome::needs_confirmation:
      return "needs_confirmation";
  }
  return "kept";
}

std::optional<SessionMission> mission_from_first_user_message(std::span<const LlmMessage> messages) {
  for (const LlmMessage& message : messages) {
    if (message.role != "user") continue;
    for (const LlmContentPart& part : message.parts) {
      const auto* text = part.get<LlmTextPart>();
      if (text == nullptr) continue;
      std::string objective = clean_message_text(text->text);
      // A part that is blank after cleaning is passed over, and the search goes on through later
      // parts and later user messages.
      if (trim(objective).empty()) continue;
      const std::uint64_t now = now_epoch_ms_clamped();
      SessionMission mission;
      mission.objective_raw = std::move(objective);
      mission.progress = default_mission_progress();
      mission.source = MissionSource::first_user;
      mission.revision = 1;
      mission.created_at_ms = now;
      mission.updated_at_ms = now;
      return mission;
    }
  }
  return std::nullopt;
}

MissionOutcome apply_mission_route(SessionMission& mission, std::string_view latest_user_message,
                                   const MissionRouterDecision& decision, std::int64_t now_ms) {
  switch (decision.relation) {
    case MissionRelation::continue_mission:
    case MissionRelation::side_task:
      return MissionOutcome::kept;
    case MissionRelation::ambiguous_switch:
      return MissionOutcome::needs_confirmation;
    case MissionRelation::refine:
      return refine_mission(mission, decision, now_ms);
    case MissionRelation::explicit_switch:
      return switch_mission(mission, latest_user_message, decision, now_ms);
  }
  return MissionOutcome::kept;
}

}  // namespace halvet
