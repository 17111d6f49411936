#pragma once
// Commands that read, preview, open and reveal the files the front end shows.
#include "main/commands/command_registry.h"

namespace halvet::commands {

// read_file_content, read_local_image_preview, open_file_in_default_app,
// reveal_path_in_file_manager and get_session_image_assets.
void register_local_file_commands(CommandRegistry& registry);

}  // namespace halvet::commands
