#pragma once
// Tool schemas in the function-declaration forms of the OpenAI-compatible and Gemini APIs.
// The OpenAI-compatible form sends the normalised schema; Gemini reads only a subset of
// OpenAPI, so its declarations are converted further (gemini_parameters_schema).
//
// normalize_tool_parameters turns a tool's argument schema into one object schema usable as
// function parameters: a non-object becomes {"properties":{},"required":[],"type":"object"},
// and top-level oneOf/anyOf/allOf are flattened into a single object schema (properties
// merged, differing declarations of one property joined under anyOf). None of these fail,
// and the input is never changed. The Anthropic route sends definitions unnormalised.
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/llm/tool_definition.h"

namespace halvet {

// The parameters schema for one tool's argument schema.
Json normalize_tool_parameters(const Json& schema);

// One entry of a chat completions `tools` array:
// {"function":{"description","name","parameters"[,"strict":true]},"type":"function"}.
// `strict` adds only the "strict" key; the parameters are the same either way.
Json openai_tool_entry(const ToolDefinition& definition, bool strict);

// The parameters of a Gemini function declaration, in the OpenAPI subset Gemini reads
// (type, format, title, description, nullable, enum, items, properties, required, the
// min/max counts and bounds, pattern, anyOf, default, example, propertyOrdering):
//   - local references ("#", "#/$defs/X", any "#/json/pointer") are inlined; one that recurs
//     on its own path is expanded twice, then cut to its type and description with a note;
//   - the top level is flattened by normalize_tool_parameters and is always type "object";
//   - `const` becomes a one-value `enum`; `enum` stays only as strings on a string schema,
//     other allowed values are written into the description; "null" in a type list or an
//     enum becomes `nullable`; a type list of several names becomes `anyOf`;
//   - `oneOf` becomes `anyOf` when the node has none; `allOf` members are folded into the
//     node; a tuple `items` list becomes one `anyOf` items schema;
//   - `required` keeps the declared property names; empty `properties` are left out;
//   - every other keyword ($schema, additionalProperties, if/then/else, patternProperties,
//     not, ...) is dropped.
// A schema that cannot be converted (a reference outside the document or one that does not
// resolve, or more references than a schema may inline) becomes {"type": "object"} with
// its top-level description, and `reduced` gets the reason. Never fails.
Json gemini_parameters_schema(const Json& schema, std::string* reduced = nullptr);

// A JSON array with one {"description","name","parameters"} object per definition, in order
// (empty array for no definitions); the parameters are gemini_parameters_schema's, and a
// reduced schema is logged at WARN: "[llm] Gemini parameters of tool {name} reduced to a
// plain object: {reason}".
Json gemini_function_declarations(std::span<const ToolDefinition> definitions);

}  // namespace halvet
