#pragma once
// The session outputs commands: the deliverable files of all sessions, their summary and
// the thumbnails of Office deliverables, and the chat export.
#include "main/commands/command_registry.h"

namespace halvet::commands {

// list_session_output_files, get_session_outputs_summary,
// read_session_output_thumbnail_preview and export_report.
void register_outputs_commands(CommandRegistry& registry);

}  // namespace halvet::commands
