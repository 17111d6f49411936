#pragma once
// The chat manager that commands find under the managed state name "state".
#include <memory>

#include "chat/requests/chat_manager.h"
#include "infra/result.h"
#include "main/commands/command_registry.h"

namespace halvet::commands {

inline Result<std::shared_ptr<ChatManager>> chat_manager_of(const CommandArgs& args) {
  return args.state<ChatManager>("state");
}

inline Result<SessionTable*> sessions_of(const CommandArgs& args) {
  auto manager = chat_manager_of(args);
  if (!manager) return fail(std::move(manager.error()));
  return &(*manager)->sessions;
}

}  // namespace halvet::commands
