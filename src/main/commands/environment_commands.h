#pragma once
// The front end's commands of the service environment (region).
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_environment_commands(CommandRegistry& registry);

}  // namespace halvet::commands
