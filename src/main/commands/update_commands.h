#pragma once
// The front end's self-update commands: read the state, check, retry, dismiss a failure
// and apply the downloaded release.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_update_commands(CommandRegistry& registry);

}  // namespace halvet::commands
