#pragma once
// The session outputs commands: the deliverable files of all sessions, their summary and
// the thumbnails of Office deliverables.
#include "main/commands/command_registry.h"

namespace halvet::commands {

// list_session_output_files, get_session_outputs_summary and
// read_session_output_thumbnail_preview.
void register_outputs_commands(CommandRegistry& registry);

}  // namespace halvet::commands
