#pragma once
// The front end's commands of start-up and shared services: log profile, deep links,
// remote configuration and the usage quota.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_startup_commands(CommandRegistry& registry);

}  // namespace halvet::commands
