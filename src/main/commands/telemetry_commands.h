#pragma once
// The front end's telemetry and client-warning commands.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_telemetry_commands(CommandRegistry& registry);

}  // namespace halvet::commands
