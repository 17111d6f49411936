#pragma once
// The front end's control-plane commands: the snapshot, and the sidebar's MCP server and
// skill package commands. None emits an event.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_control_plane_commands(CommandRegistry& registry);

}  // namespace halvet::commands
