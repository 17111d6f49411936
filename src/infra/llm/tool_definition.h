#pragma once
// One tool offered to the model: built-in, custom or from an MCP server.
#include <span>
#include <string>

#include <nlohmann/json.hpp>  // the record holds a shared Json

#include "infra/json.h"
#include "infra/shared_value.h"

namespace halvet {

struct ToolDefinition {
  std::string name;
  std::string description;
  // JSON schema of the arguments, as the tool declares it. Shared: the definitions of a
  // turn and the registry's cached catalogue hold one instance of each MCP schema.
  SharedValue<Json> input_schema;
  bool operator==(const ToolDefinition&) const = default;
};

// The whole record as JSON text: an object with exactly the keys "name", "description" and
// "input_schema", in this order (the record's field order, which providers that take a
// definition unchanged receive); the schema's own objects list their keys in byte order.
// A negative indent writes compact text, otherwise each level is indented by that many
// spaces, as to_json_pretty lays out. Never throws.
std::string tool_definition_json_text(const ToolDefinition& definition, int indent = -1);

// The definitions as one compact JSON array of those objects, in their order ("[]" when
// there are none).
std::string tool_definitions_json_text(std::span<const ToolDefinition> definitions);

}  // namespace halvet
