#pragma once
// Custom tools defined on disk: a folder holding a TOOL.md whose YAML front matter gives
// the tool's name, description and input schema.
//
// TOOL.md is UTF-8 text cut into lines at line feeds (a carriage return before a line feed
// belongs to the break). Its first line begins with "---"; the front matter runs to the
// next line that begins with "---", whatever follows the hyphens on either line; what
// comes after the closing line is ignored. The front matter is one YAML document read with
// the YAML 1.2 core schema (plain ~, null and the empty value are null; true/false in three
// spellings are booleans; decimal, 0o and 0x integers; decimals, exponents, .inf and .nan
// are floats; anything else, and every quoted or block scalar, is a string). Its mapping
// holds the string values `name` and `description` (a tag on them is ignored) and
// `input_schema`, any value, converted to JSON:
//   null, boolean, integer, string as themselves; a float as a number, null when not
//   finite; a sequence as an array; a mapping as an object whose keys are strings, or the
//   text of a boolean or number key (a float key as the JSON writer writes the number), any
//   other key failing; a value with a local tag as an object with one key, the tag written
//   with its "!", holding the untagged value. A core tag (!!str, !!int, !!float, !!bool,
//   !!null) reads the scalar as that kind when it can.
// A YAML value with a local tag reads its scalar by the plain rules even when quoted: the
// reader does not tell the two apart.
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
