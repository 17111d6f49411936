#pragma once
// Prompt-cache breakpoints of Anthropic requests. A breakpoint is the object
// {"type": "ephemeral"} under the key "cache_control" of a block; the provider reuses the
// unchanged request prefix up to it. A request carries at most four: the last tool, the
// first two system blocks and one block of the conversation history.
//
// Json members need the complete nlohmann::json type where these are called; the core
// library's precompiled header provides it, other translation units include
// <nlohmann/json.hpp> first.
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"

namespace halvet {

// A new marker object {"type": "ephemeral"}.
Json ephemeral_cache_control();

// Sets "cache_control" of an object to a new marker, replacing any earlier value and
// keeping the other keys. Any other JSON value is left unchanged.
void mark_cache_breakpoint(Json& block);

// {"type": "text", "text": <trimmed text>}, marked when `cache` is set; nothing when the
// text trims to empty (Unicode white space).
std::optional<Json> anthropic_text_block(std::string_view text, bool cache);

// The system prompt as Anthropic system text blocks, split where the prompt's dynamic
// parts begin (split_system_prompt): the stable prefix and the dynamic-capabilities
// section marked, the runtime section unmarked, blank sections left out. Zero to three
// blocks; none for a blank prompt.
std::vector<Json> anthropic_system_blocks(std::string_view system_prompt);

// Marks the last content block of the newest message that is sent (its converted
// "content" has a block) and carries no context-pack part (labels "progress_v1",
// "transcript_v1", "working_set_v1", "skill_resource_directive_v1"). `converted` holds the
// Anthropic message objects of `messages`, one per message in the same order. The
// newest-first walk stops with no mark at a position `converted` lacks or whose "content"
// is missing or not an array. Marks at most one block.
void mark_history_cache_breakpoint(const std::vector<LlmMessage>& messages, std::vector<Json>& converted);

}  // namespace halvet
