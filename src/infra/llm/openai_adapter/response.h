#pragma once
// Readers of OpenAI-compatible replies. Providers and gateways put text, reasoning,
// tool-call fragments and token counts in different places; each reader looks at a fixed
// list of alternatives, and a missing or wrongly typed value counts as absent. Only the
// first element of `choices` (the choice) is ever read. A choice carries its data under
// `delta` (streamed events), under `message` (whole completions) or directly.
//
// The think-tag splitter separates reasoning written between <think> and </think> from the
// answer, also when a tag is cut across stream chunks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/stream/sse.h"
#include "infra/llm/stream/tool_call_assembly.h"

namespace halvet {

using Json = nlohmann::json;

// The text rule: a string that holds a non-whitespace character (whole, blanks kept); a
// list of values whose texts, joined without separator, hold a non-whitespace character;
// an object's `text`, else `refusal`, else `content`. Anything else gives nothing.
std::optional<std::string> extract_text_value(const Json& value);

// The first text of delta.content, message.content, delta.refusal, message.refusal.
std::optional<std::string> openai_choice_text(const Json& choice);

// The first text of delta.reasoning_content, delta.reasoning, message.reasoning_content,
// message.reasoning, reasoning_content, reasoning.
std::optional<std::string> openai_choice_reasoning(const Json& choice);

// The first choice's `finish_reason` trimmed, when it is a non-blank string.
std::optional<std::string> openai_finish_reason(const Json& reply);

// Token counts of a reply: from its non-null `usage`, else from the reply itself. Cache
// counts are read only inside `prompt_tokens_details` (else `input_tokens_details`).
ProviderUsage openai_usage(const Json& reply);

// The first non-empty list of delta.tool_calls, message.tool_calls, tool_calls; the
// pointer refers into `choice`.
const Json* choice_tool_calls(const Json& choice);

// A fragment's `index`: a non-negative integer number, or a string of decimal digits with
// an optional leading '+' (not trimmed; overflow gives nothing).
std::optional<std::uint64_t> tool_call_index(const Json& fragment);

// function.name when present, else the fragment's `name`; a string is trimmed, anything
// else gives the empty text.
std::string tool_call_name(const Json& fragment);

// function.arguments when present, else the fragment's `arguments`: a string is appended
// to the call's arguments; a non-empty list or object, a boolean or a number replaces them
// with its compact JSON text; null and empty lists or objects change nothing.
void append_tool_call_arguments(PendingStreamToolCall& call, const Json& fragment);

// Whether the fragment's arguments value (as append_tool_call_arguments finds it) brings
// anything: a non-empty string, list or object, a boolean or a number.
bool tool_call_brings_arguments(const Json& fragment);

// The text when it holds a non-whitespace character.
std::optional<std::string> non_blank_text(std::string_view text);

// Splitter state carried across chunks: a possible tag not yet decided, and whether the
// text so far is inside a think block.
struct ThinkTagState {
  std::string pending;
  bool inside_think = false;
};

// One chunk's share of answer and reasoning.
struct ThinkSplit {
  std::string answer;
  std::string reasoning;
};

// Splits a chunk at <think> and </think> (ASCII case ignored); the tags themselves are
// dropped. A tag cut at the end of the chunk stays pending in the state. "<think>" inside
// a block and "</think>" outside one are ordinary text.
ThinkSplit split_think_tags(std::string_view chunk, ThinkTagState& state);

// End of a reply: the pending text goes, unchanged, to the side the state is on.
ThinkSplit flush_think_tags(ThinkTagState& state);

}  // namespace halvet
