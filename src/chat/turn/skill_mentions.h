#pragma once
// Skills the user names with "@skill:<name>" in the latest user message, and the synthetic
// `skills` load call that preloads each one before the first model step.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "infra/llm/messages.h"

namespace halvet {

// In the last message whose role is exactly "user": after each "@skill:", the run of ASCII
// letters, digits, '-', '_' and ':', trimmed and stripped of trailing ':'; distinct
// non-empty runs in order of first occurrence, case kept.
std::vector<std::string> collect_explicit_skill_mentions(const std::vector<ChatMessageInput>& messages);

// {id "preflight_explicit_skill_<counter>", name "skills", {"action": "load", "name": name}}.
LlmToolCall build_preflight_skill_load_call(std::uint32_t counter, std::string_view name);

}  // namespace halvet
