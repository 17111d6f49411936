#pragma once
// The front end's sign-in commands: the loopback browser sign-in (start, cancel) and the
// token requests (a code from the page, a refresh token).
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_sign_in_commands(CommandRegistry& registry);

}  // namespace halvet::commands
