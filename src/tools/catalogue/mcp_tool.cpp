#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// Lists, installs, refreshes, enables, disables and deletes MCP servers from chat.
ToolDefinition mcp_tool() {
  Json p = Json::object();
  p["action"] =
      choice({"list_servers", "install", "refresh", "enable", "disable", "delete"}, "MCP lifecycle action");
  p["name"] = described("string", "Server name for install, optional targeted refresh, enable, disable, or delete");
  p["transport"] = choice({"stdio", "streamable_http"}, "Required for install");
  p["launcher"] = choice({"npx", "command"}, "Required for stdio install");
  p["package"] = described("string", "Required when transport=stdio and launcher=npx");
  p["command"] = described("string", "Required when transport=stdio and launcher=command");
  p["args"] = string_array("Optional CLI args for stdio install");
  p["cwd"] = described("string", "Optional working directory for stdio install");
  p["env"] = string_map("Optional environment-variable overrides for stdio install");
  p["url"] = described("string", "Required when transport=streamable_http");
  p["bearer_token"] = described("string", "Optional bearer token for streamable_http install");
  p["credential_provider"] = choice(
      {"lumetra_access_key"},
      "Optional runtime credential provider for streamable_http install. Use lumetra_access_key for MCP endpoints.");
  p["headers"] = string_map("Optional custom HTTP headers for streamable_http install");

  return tool("mcp",
              "Manage built-in and installed MCP servers from chat. Install mutations are approval-gated, may include "
              "auth/env config, and take effect next turn.",
              closed_object(std::move(p), {"action"}));
}

}  // namespace halvet::catalogue
