/*
 * Builds the definition of the web_fetch tool: a closed argument object in which only url is
 * required, with a description that sends local files to the files tool.
 */
#include <nlohmann/json.hpp>

#include "tools/catalogue/schema_parts.h"

namespace halvet::catalogue {

// Fetches a web URL, optionally saving it into the session folder.
ToolDefinition web_fetch_tool() {
  Json properties = Json::object();
  properties["url"] = described("string", "URL to fetch");
  // run_web_fetch reads the same three names through FetchArgs, so renaming one here means
  // renaming it there.
  properties["save_to_ref"] = described(
      "string",
      "Optional: session-scoped handle path to save fetched content, for example @session/downloads/page.html");
  properties["refresh"] = described(
      "boolean", "Optional: true reads the page again instead of using the cached copy");
  return tool("web_fetch", "Fetch web URL content (online); a page read in the last day comes from the cache unless 'refresh' is "
              "true. Use 'files' for local files.",
              closed_object(std::move(properties), {"url"}));
}

}  // namespace halvet::catalogue
