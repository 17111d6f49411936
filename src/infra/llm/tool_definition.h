#pragma once
// One tool offered to the model: built-in, custom or from an MCP server.
#include <span>
#include <string>

#include <nlohmann/json.hpp>  // the record holds a Json by value

#include "infra/json.h"

namespace halvet {

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;  // JSON schema of the arguments, as the tool declares it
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
