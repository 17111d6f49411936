#pragma once
// The front end's commands of running chat requests: start a turn, stop one, list the
// running ones, and answer a question or an approval a turn is waiting for.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_chat_request_commands(CommandRegistry& registry);

}  // namespace halvet::commands
