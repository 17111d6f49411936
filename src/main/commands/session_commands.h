#pragma once
// The front end's commands for the session list and stored chats: list, open, save, sync
// the chat.md mirror, delete and reconcile.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

#include "chat/chat_manager.h"
#include "infra/hook_slot.h"
#include "main/commands/command_registry.h"

namespace halvet::commands {

// Stops every managed background process of a session and answers how many it stopped, or
// the stop's error text. The exec process table does it; an installed stop replaces that
// (tests use it to make the stop fail).
using SessionProcessStop = std::function<Result<std::size_t>(const shell::App& app, std::string_view session_id)>;
HookSlot<SessionProcessStop>& session_process_stop_slot();

Result<std::size_t> stop_session_processes(const shell::App& app, std::string_view session_id,
                                           std::stop_token stop_token = {});

void register_session_store_commands(CommandRegistry& registry);

// delete_session, also forgetting the approvals remembered for the session.
Result<std::vector<std::string>> delete_session_local_files(ChatManager& manager, std::string_view session_id);

}  // namespace halvet::commands
