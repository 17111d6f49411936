#pragma once
// The turn's views of the installed skills: the skill list and manifests the system prompt
// names, and the store records the turn unloads, reports and forks skills by.
#include "chat/turn_services.h"

namespace halvet {

// Fills open_skill_service and open_skill_store; each call scans the skill roots afresh.
void install_skill_turn_hooks(TurnServices& services);

}  // namespace halvet
