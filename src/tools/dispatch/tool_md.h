#pragma once
// Custom tools defined on disk: a folder holding a TOOL.md whose YAML front matter gives
// the tool's name, description and input schema.
//
// TOOL.md is UTF-8 text. Its front matter (the block between a first line and the next
// line that begin with "---", see front_matter_block) is one YAML document read by
// infra/yaml_reader.h; what comes after the closing line is ignored. Its mapping holds
// the string values `name` and `description` (a tag on them is ignored) and
// `input_schema`, any value, converted to JSON by yaml_to_json.
#include <filesystem>

#include "infra/llm/tool_definition.h"
#include "infra/result.h"

namespace halvet {

// Reads TOOL.md in `tool_folder`. Errors, in the order the checks run: the read error's
// text (the operating system's, or "stream did not contain valid UTF-8"); "No YAML
// frontmatter found"; "YAML frontmatter not properly closed"; "Failed to parse YAML: "
// and the reader's message (also for more than one document, a repeated mapping key,
// nesting deeper than 128 levels and aliases that expand past a million values); "No name
// field found"; "No description field found"; "No input_schema field found"; "Failed to
// convert schema to JSON: " and "key must be a string" or "float key must be finite (got
// NaN or +/-inf)". An empty name or description is accepted; the schema is not checked
// against JSON Schema.
Result<ToolDefinition> load_tool_md_definitions(const std::filesystem::path& tool_folder);

}  // namespace halvet
