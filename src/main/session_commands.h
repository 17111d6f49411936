#pragma once
// The front end's commands for the session list and stored chats: list, open, save, sync
// the chat.md mirror, delete and reconcile.
#include "main/commands.h"

namespace halvet::commands {

void register_session_store_commands(CommandRegistry& registry);

}  // namespace halvet::commands
