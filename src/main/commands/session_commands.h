#pragma once
// The front end's commands for the session list and stored chats: list, open, save, sync
// the chat.md mirror, delete and reconcile.
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat_manager.h"
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_session_store_commands(CommandRegistry& registry);

// delete_session, also forgetting the approvals remembered for the session.
Result<std::vector<std::string>> delete_session_local_files(ChatManager& manager, std::string_view session_id);

}  // namespace halvet::commands
