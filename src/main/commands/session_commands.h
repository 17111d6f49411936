#pragma once
// The front end's commands for the session list and stored chats: list, open, save, sync
// the chat.md mirror, delete and reconcile.
#include <cstddef>
#include <string>
#include <string_view>
#include <stop_token>
#include <vector>

#include "chat/requests/chat_manager.h"
#include "main/commands/command_registry.h"

namespace halvet::commands {

// Stops every managed background process of a session through the exec process table and
// answers how many it stopped, or the stop's error text; 0 without a table.
Result<std::size_t> stop_session_processes(const shell::App& app, std::string_view session_id,
                                           std::stop_token stop_token = {});

void register_session_store_commands(CommandRegistry& registry);

// The body cap of the commands that carry a whole conversation (save_chat_session,
// sync_chat_history, start_chat, export_report): a long chat with pasted logs or answers
// far exceeds the server's default cap, and each such body is held in memory once.
inline constexpr std::size_t kConversationBodyLimit = 256u * 1024u * 1024u;
inline constexpr std::string_view kConversationCommands[] = {"save_chat_session", "sync_chat_history", "start_chat",
                                                             "export_report"};

// delete_session, also forgetting the approvals remembered for the session.
Result<std::vector<std::string>> delete_session_local_files(ChatManager& manager, std::string_view session_id);

}  // namespace halvet::commands
