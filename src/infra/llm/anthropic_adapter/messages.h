#pragma once
// Conversion of the provider-neutral conversation into the "messages" array of an
// Anthropic messages request.
//
// Json members need the complete nlohmann::json type where these are called; the core
// library's precompiled header provides it, other translation units include
// <nlohmann/json.hpp> first.
#include <optional>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"

namespace halvet {

// The Anthropic content block of one part, or nothing for a reasoning part (reasoning is
// not sent back to this provider) and for a text or context part whose text is empty or
// white space only (the API refuses such blocks):
//   text        -> {"type": "text", "text"}
//   tool use    -> {"type": "tool_use", "id", "name", "input": a copy of the input}
//   tool result -> {"type": "tool_result", "tool_use_id", "content": json_value_text of the
//                  content, "is_error" only when the part states it}
//   context     -> {"type": "text", "text": json_value_text of the payload} (label dropped)
std::optional<Json> anthropic_content_block(const LlmContentPart& part);

// One {"role", "content": [blocks in part order]} object per message, in order. Roles are
// copied unchanged; a message whose parts give no block gets an empty "content" array,
// which the request leaves out (drop_empty_messages) once the cache breakpoint is placed.
std::vector<Json> anthropic_messages_json(const std::vector<LlmMessage>& messages);

// The converted messages without those whose "content" is an empty array: the API refuses
// a message without content blocks.
Json drop_empty_messages(std::vector<Json> converted);

}  // namespace halvet
