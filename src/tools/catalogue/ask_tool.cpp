#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// A clarifying question to the user, with optional answer options. Its schemas are open:
// no additionalProperties at any level.
ToolDefinition ask_tool() {
  Json option_properties = Json::object();
  option_properties["id"] = typed("string");
  option_properties["label"] = typed("string");
  Json option_object = typed("object");
  option_object["properties"] = std::move(option_properties);
  option_object["required"] = texts({"id", "label"});
  Json option_forms = Json::array();
  option_forms.push_back(typed("string"));
  option_forms.push_back(std::move(option_object));

  Json p = Json::object();
  p["question"] = typed("string");
  p["options"] = typed("array");
  p["options"]["items"] = Json::object();
  p["options"]["items"]["oneOf"] = std::move(option_forms);

  Json schema = typed("object");
  schema["properties"] = std::move(p);
  schema["required"] = texts({"question"});
  return tool("ask", "Ask user a clarifying question", std::move(schema));
}

}  // namespace halvet::catalogue
