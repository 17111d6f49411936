#pragma once
// `start_chat`: admits a request and runs its turn as a detached task that always cleans
// up, leaves the registry and reports exactly one ending.
#include <exception>
#include <string>

#include "chat/requests/chat_manager.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kStoppedByUser = "[Stopped by user]";

// Fixes the effective ids (a missing request id becomes a v4 UUID, a missing session id
// the request id), admits the request, logs `chat.start`, spawns the turn task and returns
// the request id. A refused request logs, files and spawns nothing. `app` is copied for the
// task's events and may be null (no events).
Result<std::string> start_chat(std::shared_ptr<ChatManager> manager, const shell::App* app, ChatRequest request);

// The text of a caught throw: what() of a standard exception, else "unknown panic payload".
std::string panic_payload_text(const std::exception_ptr& payload);

}  // namespace halvet
