#pragma once
// Small builders for the catalogue's schemas, so each tool's definition reads like its
// list of properties. Objects are JSON maps: the order in which members are set here never
// reaches the written text.
#include <initializer_list>
#include <string_view>

#include "infra/json.h"
#include "infra/llm/tool_definition.h"

namespace halvet::catalogue {

// An array of strings, in the given order.
Json texts(std::initializer_list<std::string_view> values);
// {"type": type}.
Json typed(std::string_view type);
// {"type": type, "description": description}.
Json described(std::string_view type, std::string_view description);
// A string with a closed set of values, with or without a description.
Json choice(std::initializer_list<std::string_view> values);
Json choice(std::initializer_list<std::string_view> values, std::string_view description);
// An array whose items are strings, with a description.
Json string_array(std::string_view description);
// An object whose members are free-form strings, with a description.
Json string_map(std::string_view description);
// {"type": "object", "additionalProperties": false, "properties": ..., "required": [...]}.
Json closed_object(Json properties, std::initializer_list<std::string_view> required);
// {"required": [...]}.
Json requiring(std::initializer_list<std::string_view> names);
// A conditional rule {"if": {"properties": {selector: {"const": value}}}, "then": then}.
Json when_const(std::string_view selector, std::string_view value, Json then);
// The same with {"enum": [values...]} as the test.
Json when_one_of(std::string_view selector, std::initializer_list<std::string_view> values, Json then);
// A definition from its three parts.
ToolDefinition tool(std::string_view name, std::string_view description, Json input_schema);

// The definitions of the fourteen tools, in catalogue order.
ToolDefinition web_fetch_tool();
ToolDefinition files_tool();
ToolDefinition office_tool();
ToolDefinition skills_tool();
ToolDefinition mcp_tool();
ToolDefinition python_tool();
ToolDefinition runtime_tool();
ToolDefinition exec_tool();
ToolDefinition ask_tool();
ToolDefinition scheduler_tool();
ToolDefinition user_tool();
ToolDefinition images_tool();
ToolDefinition stat_tool();
ToolDefinition report_tool();

}  // namespace halvet::catalogue
