#pragma once
// Tool schemas in the function-declaration forms of the OpenAI-compatible and Gemini APIs.
//
// normalize_tool_parameters turns a tool's argument schema into one object schema usable as
// function parameters: a non-object becomes {"properties":{},"required":[],"type":"object"},
// and top-level oneOf/anyOf/allOf are flattened into a single object schema (properties
// merged, differing declarations of one property joined under anyOf). None of these fail,
// and the input is never changed. The Anthropic route sends definitions unnormalised.
#include <span>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "tools/tool_definition.h"

namespace halvet {

// The parameters schema for one tool's argument schema.
Json normalize_tool_parameters(const Json& schema);

// One entry of a chat completions `tools` array:
// {"function":{"description","name","parameters"[,"strict":true]},"type":"function"}.
// `strict` adds only the "strict" key; the parameters are the same either way.
Json openai_tool_entry(const ToolDefinition& definition, bool strict);

// A JSON array with one {"description","name","parameters"} object per definition, in order
// (empty array for no definitions).
Json gemini_function_declarations(std::span<const ToolDefinition> definitions);

}  // namespace halvet
