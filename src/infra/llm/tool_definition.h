#pragma once
// One tool offered to the model: built-in, custom or from an MCP server.
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"

namespace halvet {

struct ToolDefinition {
  std::string name;
  std::string description;
  Json input_schema;  // JSON schema of the arguments, as the tool declares it
  bool operator==(const ToolDefinition&) const = default;
};

}  // namespace halvet
