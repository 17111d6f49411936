#pragma once
// The front end's commands for file and folder pickers, folder mounts, the session
// workspace folder and pasted images.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_picker_commands(CommandRegistry& registry);

// The body cap of save_pasted_images, above the server's default.
std::size_t pasted_images_body_limit();

}  // namespace halvet::commands
