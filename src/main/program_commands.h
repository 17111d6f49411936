#pragma once
// The program's table of front-end commands, built from every command family of
// main/commands/, and the dispatcher start-up installs in the shell.
#include "main/commands/command_registry.h"

namespace halvet::commands {

// Every command of the catalogue: the registered bodies, and for the other rows the
// not-available answer after their arguments are taken.
const CommandRegistry& command_registry();

// dispatch_command over command_registry().
bool dispatch_command(shell::CommandInvocation invocation);

}  // namespace halvet::commands
