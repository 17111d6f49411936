#pragma once
// The front end's hub commands: installing a catalogue skill from the hub, deleting an
// installed hub skill (or a user skill of that name), switching one on or off, and the two
// sharing commands (a file read for upload, a received package staged).
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_hub_commands(CommandRegistry& registry);

}  // namespace halvet::commands
