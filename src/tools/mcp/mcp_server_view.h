#pragma once
// The shown form of an MCP server and its tools, as the mcp tool answers the model and the
// sidebar lists them: the registry's summary with a description drawn from its tools.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_registry.h"

namespace halvet {

struct McpToolView {
  std::string name;           // the alias mcp_<server>__<tool> as cached
  std::string original_name;  // the tool's own name at its server
  std::string description;    // as cached, not trimmed
  std::string status;         // "active" when the server is enabled, else "disabled"
  bool can_use = false;       // the server's enabled flag
  bool operator==(const McpToolView&) const = default;
};

struct McpServerView {
  std::string name;
  std::string source;
  std::string transport;
  std::optional<std::string> launcher;
  std::string description;
  std::string status;
  bool enabled = false;
  bool can_delete = false;
  bool pinned = false;
  std::size_t tool_count = 0;
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_error;
  std::vector<McpToolView> tools;
  bool operator==(const McpServerView&) const = default;
};

// The view of one summary: `description` joins the first two distinct non-empty trimmed
// tool descriptions, in tool order, with "\n\n" (empty when no tool has one); every other
// field is the summary's.
McpServerView summarize_mcp_server_tools(McpServerSummary summary);

// summarize_mcp_server_tools of each summary, in order.
std::vector<McpServerView> mcp_server_sidebar_view(std::vector<McpServerSummary> summaries);

// Every configured server's view, sorted by name. Fails with "Failed to initialize MCP
// server manager: <error>" when the state file's path cannot be resolved; an unreadable
// state file lists nothing.
Result<std::vector<McpServerView>> list_sidebar_mcp_servers();

// The entry stored under exactly `name`, or null.
const McpServerEntry* find_mcp_server_entry(const std::map<std::string, McpServerEntry>& servers,
                                            std::string_view name);

// All 13 members (absent texts as null; each tool with its 5 members), keys in ascending
// byte order.
Json mcp_server_view_json(const McpServerView& view);

// The sidebar's row: the members in declaration order (absent texts as null), `tools` last
// with each tool's members in declaration order; without `tools` when `with_tools` is false.
OrderedJson mcp_server_item_json(const McpServerView& view, bool with_tools = true);

}  // namespace halvet
