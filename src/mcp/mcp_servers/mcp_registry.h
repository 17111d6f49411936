#pragma once
// Reads of the MCP server registry for the rest of the program. Reads are tolerant: a
// missing path, a broken file or a poisoned lock shows as an empty registry.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>  // the record holds a Json by value

#include "infra/json.h"

namespace halvet {

// One tool of an enabled server as offered to the model.
struct McpCatalogTool {
  std::string alias_name;  // mcp_<server>__<tool>
  std::string description;
  Json input_schema;  // the stored schema after rewrite_image_schema_inputs
  bool operator==(const McpCatalogTool&) const = default;
};

// Every tool snapshot of every enabled server of the registry at `path`, its schema's base64
// image input turned into an image reference, sorted by alias (bytes compared; stable). The
// stored snapshots are not changed.
std::vector<McpCatalogTool> collect_enabled_tool_snapshots(const std::optional<std::filesystem::path>& path);

}  // namespace halvet
