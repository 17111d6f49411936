#include "infra/llm/tool_definition.h"

#include <nlohmann/json.hpp>

namespace halvet {

std::string tool_definition_json_text(const ToolDefinition& definition, int indent) {
  const Json name(definition.name);
  const Json description(definition.description);
  if (indent < 0) {
    return "{\"name\":" + to_json_text(name) + ",\"description\":" + to_json_text(description) +
           ",\"input_schema\":" + to_json_text(*definition.input_schema) + "}";
  }
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  // The schema's own lines move one level in. Strings never hold a raw line feed (the
  // writer escapes it), so every line feed of the text starts a new line of the layout.
  std::string schema;
  for (char c : to_json_pretty(*definition.input_schema, indent)) {
    schema.push_back(c);
    if (c == '\n') schema += pad;
  }
  return "{\n" + pad + "\"name\": " + to_json_text(name) + ",\n" + pad + "\"description\": " +
         to_json_text(description) + ",\n" + pad + "\"input_schema\": " + schema + "\n}";
}

std::string tool_definitions_json_text(std::span<const ToolDefinition> definitions) {
  std::string text = "[";
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    if (i > 0) text += ',';
    text += tool_definition_json_text(definitions[i]);
  }
  text += ']';
  return text;
}

}  // namespace halvet
