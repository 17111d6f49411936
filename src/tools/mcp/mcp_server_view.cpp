/*
 * Turns MCP server summaries into the views a sidebar shows, and those views into JSON. A summary
 * is taken by value and its strings are moved into the view, so a caller that moves its summary in
 * gives up the contents. The list function finds the state path, loads the summaries from it and
 * passes them through the same conversion, keeping their order. The two JSON writers only read a
 * finished view and emit the same server fields; they differ in JSON type and in whether the tool
 * list can be left out.
 */
#include "tools/mcp/mcp_server_view.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "mcp/mcp_paths.h"

namespace halvet {

McpServerView summarize_mcp_server_tools(McpServerSummary summary) {
  // These views point into the tools' own description strings, so the joined text must be built
  // before the loop further down moves those strings away.
  std::vector<std::string_view> taken;
  for (const McpToolSummary& tool : summary.tools) {
    if (taken.size() == 2) break;
    std::string_view text = trim(tool.description);
    // Blank and repeated texts don't use up one of the two places: "A", " A ", "", "B", "C" gives
    // "A", a blank line, then "B".
    if (text.empty() || std::find(taken.begin(), taken.end(), text) != taken.end()) continue;
    taken.push_back(text);
  }
  std::string description;
  for (std::string_view text : taken) {
    if (!description.empty()) description += "\n\n";
    description += text;
  }

  McpServerView view;
  view.description = std::move(description);
  view.tools.reserve(summary.tools.size());
  // The loop variable is a non-const reference because the strings are moved out of the summary.
  for (McpToolSummary& tool : summary.tools) {
    // A tool is usable exactly when its server is enabled; a "partial" server's tools are active.
    view.tools.push_back({std::move(tool.alias_name), std::move(tool.original_name), std::move(tool.description),
                          summary.enabled ? "active" : "disabled", summary.enabled});
  }
  view.name = std::move(summary.name);
  view.source = std::move(summary.source);
  view.transport = std::move(summary.transport);
  view.launcher = std::move(summary.launcher);
  view.status = std::move(summary.status);
  view.enabled = summary.enabled;
  view.can_delete = summary.can_delete;
  view.pinned = summary.pinned;
  // Taken from the summary as it stands, not recomputed from the tools listed above.
  view.tool_count = summary.tool_count;
  view.last_checked_at = std::move(summary.last_checked_at);
  view.last_error = std::move(summary.last_error);
  return view;
}

std::vector<McpServerView> mcp_server_sidebar_view(std::vector<McpServerSummary> summaries) {
  std::vector<McpServerView> views;
  views.reserve(summaries.size());
  for (McpServerSummary& summary : summaries) views.push_back(summarize_mcp_server_tools(std::move(summary)));
  return views;
}

Result<std::vector<McpServerView>> list_sidebar_mcp_servers() {
  auto path = mcp_state_path();
  if (!path) return fail("Failed to initialize MCP server manager: " + path.error());
  return mcp_server_sidebar_view(list_mcp_server_summaries(*path));
}

// The pointer refers into the caller's map and is null for an unknown name; it must not be used
// after that entry is erased or the map is gone.
const McpServerEntry* find_mcp_server_entry(const std::map<std::string, McpServerEntry>& servers,
                                            std::string_view name) {
  auto it = servers.find(std::string(name));
  return it == servers.end() ? nullptr : &it->second;
}

Json mcp_server_view_json(const McpServerView& view) {
  auto optional_text = [](const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); };
  // Starting from an explicit array makes a server without tools give [] instead of null.
  Json tools = Json::array();
  for (const McpToolView& tool : view.tools) {
    tools.push_back({{"name", tool.name},
                     {"original_name", tool.original_name},
                     {"description", tool.description},
                     {"status", tool.status},
                     {"can_use", tool.can_use}});
  }
  return Json{{"name", view.name},
              {"source", view.source},
              {"transport", view.transport},
              {"launcher", optional_text(view.launcher)},
              {"description", view.description},
              {"status", view.status},
              {"enabled", view.enabled},
              {"can_delete", view.can_delete},
              {"pinned", view.pinned},
              {"tool_count", view.tool_count},
              {"last_checked_at", optional_text(view.last_checked_at)},
              {"last_error", optional_text(view.last_error)},
              {"tools", std::move(tools)}};
}

OrderedJson mcp_server_item_json(const McpServerView& view, bool with_tools) {
  // An absent value becomes null, so its key still appears in the row.
  auto optional_text = [](const std::optional<std::string>& text) { return text ? OrderedJson(*text) : OrderedJson(); };
  OrderedJson row;
  row["name"] = view.name;
  row["source"] = view.source;
  row["transport"] = view.transport;
  row["launcher"] = optional_text(view.launcher);
  row["description"] = view.description;
  row["status"] = view.status;
  row["enabled"] = view.enabled;
  row["can_delete"] = view.can_delete;
  row["pinned"] = view.pinned;
  row["tool_count"] = view.tool_count;
  row["last_checked_at"] = optional_text(view.last_checked_at);
  row["last_error"] = optional_text(view.last_error);
  // Without tools the "tools" key is missing altogether, whereas a server that has none gives an
  // empty array when they are requested.
  if (!with_tools) return row;
  OrderedJson tools = OrderedJson::array();
  for (const McpToolView& tool : view.tools) {
    OrderedJson t;
    t["name"] = tool.name;
    t["original_name"] = tool.original_name;
    t["description"] = tool.description;
    t["status"] = tool.status;
    t["can_use"] = tool.can_use;
    tools.push_back(std::move(t));
  }
  row["tools"] = std::move(tools);
  return row;
}

}  // namespace halvet
