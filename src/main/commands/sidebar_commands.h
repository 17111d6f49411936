#pragma once
// The front end's sidebar commands over the MCP server registry.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_sidebar_commands(CommandRegistry& registry);

}  // namespace halvet::commands
