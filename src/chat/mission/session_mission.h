#pragma once
// The session mission's changes: its creation from the first user text, and a router
// decision applied to it. A refine only adds constraints; an explicit switch replaces the
// objective only when the model is confident and the user's own words back it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "infra/llm/messages.h"
#include "runtime/session/runtime_records.h"

namespace halvet {

struct MissionRouterDecision;

// How a router decision changed the mission; logged as kept, refined, reset and
// needs_confirmation.
enum class MissionOutcome { kept, refined, reset, needs_confirmation };

std::string_view mission_outcome_name(MissionOutcome outcome);

// Confidence an explicit switch needs.
inline constexpr double kMissionSwitchMinConfidence = 0.85;

// A new mission (revision 1, source first_user, empty progress, created and updated now)
// whose objective is the first text part of a user message that is not blank once cleaned;
// none when no user message has one.
std::optional<SessionMission> mission_from_first_user_message(std::span<const LlmMessage> messages);

// Applies the decision to `mission` in place; `latest_user_message` is the text the quote
// and candidate must occur in, `now_ms` the time of a change.
MissionOutcome apply_mission_route(SessionMission& mission, std::string_view latest_user_message,
                                   const MissionRouterDecision& decision, std::int64_t now_ms);

}  // namespace halvet
