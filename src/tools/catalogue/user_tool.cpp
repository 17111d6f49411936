#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// Reads the user's information or saves the user's name. Its schema is open: no
// additionalProperties.
ToolDefinition user_tool() {
  Json p = Json::object();
  p["mode"] = choice({"get", "set"}, "get=retrieve user info, set=save user name");
  p["name"] = described("string", "User name to save (required for set)");
  Json schema = typed("object");
  schema["properties"] = std::move(p);
  schema["required"] = texts({"mode"});
  return tool("user", "Get or set user information (like name for session organization)", std::move(schema));
}

}  // namespace halvet::catalogue
