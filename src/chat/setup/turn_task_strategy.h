#pragma once
// What the user's newest message says about the kind of turn ahead: a skill package to
// install or work on, MCP server definitions, skill or MCP mentions, GitHub links and local
// paths. Purely textual and cheap: no model call, no file access, no network.
#include <optional>
#include <span>
#include <string_view>

#include "chat/setup/setup_neighbours.h"
#include "documents/message_inputs.h"

namespace halvet {

// The text contains the word, ASCII letters of both compared without case and every other
// byte as it is.
bool contains_ignore_ascii_case(std::string_view text, std::string_view word);

// The path's extension, trimmed, is "zip" or "skill" in any ASCII case. A name that is all
// extension (".skill"), no extension and an extension that is not UTF-8 are not.
bool is_skill_package_path(std::string_view path);

// The strategy of the newest message whose role is exactly "user"; none without one.
std::optional<TurnTaskStrategy> detect_turn_task_strategy(std::span<const ChatMessageInput> messages);

}  // namespace halvet
