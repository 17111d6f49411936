#pragma once
// Bindings of the five logical capabilities (patent.search, paper.search, patent.fetch,
// paper.fetch, web.search) to the best search, fetch and web-search tools a turn offers.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/llm/tool_definition.h"
#include "mcp/capability_registry/capability_registry.h"
#include "mcp/capability_registry/tool_traits.h"

namespace halvet {

// One row of the fixed table of logical capabilities.
struct LogicalCapability {
  std::string_view capability;
  std::string_view summary;
  std::string_view follow_up;
  std::string_view content_format;
};

// The five logical capabilities, in their fixed order.
std::span<const LogicalCapability> logical_capabilities();

// One bound logical capability.
struct CapabilityBinding {
  std::string tool;      // the chosen capability's name
  std::string provider;  // the MCP server name, or "local_tool"
  std::string source;    // "mcp_server" or "tool"
  std::string capability;
  std::string summary;
  std::string follow_up;
  std::string content_format;
  bool operator==(const CapabilityBinding&) const = default;
};

using CapabilityTrait = TraitMatch (*)(const ToolCapability&);

// The capability the trait scores highest. On an equal score the lower rank wins (an MCP
// discovery tool, then an MCP tool of another role, then an MCP tool without a role, then a
// tool that is not MCP), and on an equal rank a name not greater in byte order. Nullptr when
// nothing matches.
const ToolCapability* select_best_capability(std::span<const ToolCapability> capabilities, CapabilityTrait trait);

// At most five bindings: the best search tool as patent.search and paper.search, the best
// fetch tool as patent.fetch and paper.fetch, and the best web-search tool that is neither
// of those as web.search; a kind that finds no tool adds nothing.
std::vector<CapabilityBinding> capability_summary_rows(std::span<const ToolDefinition> tools);

}  // namespace halvet
