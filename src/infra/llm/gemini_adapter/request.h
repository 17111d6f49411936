#pragma once
// Gemini generateContent bodies: the chat body of a streamed step (system instruction, the
// whole conversation with "model" as the assistant's role, the output limit and the tools)
// and the one-shot body of a side call. The model travels in the URL, never in the body.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/llm/tool_definition.h"

namespace halvet {

// [] for no definitions, else [{"functionDeclarations": [one declaration per tool]}].
Json gemini_tool_declarations(std::span<const ToolDefinition> tools);

// {"text": text}.
Json gemini_text_part(std::string_view text);

// {contents, generationConfig: {maxOutputTokens}, systemInstruction: {parts: [{text}]}} and,
// with at least one tool, tools and toolConfig {functionCallingConfig: {mode: "AUTO"}}.
// User messages give text, functionResponse (named after the earlier tool use with the
// result's id, else "tool"; response {content[, is_error]}) and context payload text parts;
// assistant messages give text and functionCall {name, args} parts, each with the
// `thoughtSignature` its part carries (none when empty). A message that gives
// no part is left out; a role other than "user" and "assistant" is skipped with the INFO
// line "[llm] Skip unsupported message role in Gemini conversion: {role}".
Json build_gemini_chat_request(std::string_view system_prompt, const std::vector<LlmMessage>& messages,
                               std::span<const ToolDefinition> tools, std::uint32_t max_tokens);

// {contents: [{parts: [{text: user}], role: "user"}], generationConfig: {maxOutputTokens},
// systemInstruction: {parts: [{text: system}]}}; texts sent as given.
Json build_gemini_request(std::string_view system_text, std::string_view user_text, std::uint32_t max_tokens);

}  // namespace halvet
