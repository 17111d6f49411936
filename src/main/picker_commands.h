#pragma once
// The front end's commands for file and folder pickers, folder mounts, the session
// workspace folder and pasted images.
#include "main/commands.h"

namespace halvet::commands {

void register_picker_commands(CommandRegistry& registry);

}  // namespace halvet::commands
