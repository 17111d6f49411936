/*
 * Turns a folder's TOOL.md into a ToolDefinition by reading the text, cutting out the front
 * matter, parsing it as YAML and picking three members. Each step needs the one before it and
 * returns at the first failure, so a file with several faults reports just the earliest, and a
 * partly filled definition is not returned.
 */
#include "tools/dispatch/tool_md.h"

#include <string>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/yaml_reader.h"

namespace halvet {

namespace fs = std::filesystem;

Result<ToolDefinition> load_tool_md_definitions(const fs::path& tool_folder) {
  auto text = read_file_text(tool_folder / "TOOL.md");
  if (!text) return fail(text.error());
  auto block = front_matter_block(*text);
  if (!block) return fail("No YAML frontmatter found");
  if (!block->closed) return fail("YAML frontmatter not properly closed");
  auto document = parse_yaml_document(block->yaml);
  if (!document) return fail("Failed to parse YAML: " + document.error());

  ToolDefinition definition;
  auto name = yaml_text_member(*document, "name");
  if (!name) return fail("No name field found");
  definition.name = std::move(*name);
  auto description = yaml_text_member(*document, "description");
  if (!description) return fail("No description field found");
  definition.description = std::move(*description);
  const auto schema = yaml_member(*document, "input_schema");
  if (!schema) return fail("No input_schema field found");
  // An exception from the conversion gets the same prefix as a returned error, so callers see one
  // form of failure.
  try {
    auto converted = yaml_to_json(*schema);
    if (!converted) return fail("Failed to convert schema to JSON: " + converted.error());
    definition.input_schema = std::move(*converted);
  } catch (const std::exception& e) {
    return fail("Failed to convert schema to JSON: " + std::string(e.what()));
  }
  return definition;
}

}  // namespace halvet
