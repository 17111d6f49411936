#pragma once
// The front end's scheduler commands: the task panel, the run cycle and one-time tasks from
// chat text, each a thin layer over one body of src/scheduler.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_scheduler_commands(CommandRegistry& registry);

}  // namespace halvet::commands
