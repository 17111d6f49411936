#include "mcp/capability_registry/capability_registry.h"

#include <array>

#include "infra/text.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {
namespace {

std::optional<std::string> non_empty_trimmed_text(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

QualifiedToolName parse_qualified_tool_name(std::string_view name) {
  const std::string_view trimmed = trim(name);
  constexpr std::string_view kPrefix = "mcp_";
  if (trimmed.size() < kPrefix.size() || !trimmed.starts_with(kPrefix)) return {};
  const std::string_view rest = trimmed.substr(kPrefix.size());
  const std::size_t separator = rest.find("__");
  if (separator == std::string_view::npos) return {};
  return QualifiedToolName{non_empty_trimmed_text(rest.substr(0, separator)),
                           non_empty_trimmed_text(rest.substr(separator + 2))};
}

ToolCapability build_tool_capability(std::string_view name, std::string_view description,
                                     const std::optional<SharedValue<Json>>& input_schema,
                                     const std::optional<std::string>& server_override,
                                     const std::optional<std::string>& original_name_override,
                                     std::optional<McpToolRole> role) {
  ToolCapability capability;
  capability.name = std::string(trim(name));
  QualifiedToolName parsed = parse_qualified_tool_name(capability.name);
  if (server_override) {
    if (auto server = non_empty_trimmed_text(*server_override)) parsed.server = std::move(server);
  }
  if (original_name_override) {
    if (auto tool = non_empty_trimmed_text(*original_name_override)) parsed.tool = std::move(tool);
  }
  capability.input_schema = input_schema ? *input_schema : SharedValue<Json>(Json{{"type", "object"}});
  capability.description = std::string(trim(description));
  capability.server = std::move(parsed.server);
  capability.original_name = std::move(parsed.tool);
  capability.is_mcp = capability.server.has_value();
  if (capability.is_mcp) {
    // Without a stored role, the one classifier decides from the tool's own name (the whole
    // name when no tool name is known).
    capability.role = role ? *role
                           : classify_tool_role(capability.original_name.value_or(capability.name),
                                                capability.description, *capability.input_schema);
  }
  return capability;
}

std::vector<ToolCapability> capabilities_from_tools(std::span<const ToolDefinition> tools) {
  std::vector<ToolCapability> capabilities;
  capabilities.reserve(tools.size());
  for (const ToolDefinition& tool : tools)
    capabilities.push_back(build_tool_capability(tool.name, tool.description, tool.input_schema));
  return capabilities;
}

McpRoleCounts format_mcp_role_counts(std::span<const McpToolRole> roles) {
  std::array<std::size_t, 4> counts{};
  for (McpToolRole role : roles) ++counts[static_cast<std::size_t>(role)];
  McpRoleCounts out;
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] == 0) continue;
    if (!out.text.empty()) out.text += ", ";
    out.text += concat(JsonEnumNames<McpToolRole>::names[i], "=", counts[i]);
  }
  const auto at = [&](McpToolRole role) { return counts[static_cast<std::size_t>(role)]; };
  out.broker_like = at(McpToolRole::Execute) > 0 && (at(McpToolRole::Discovery) > 0 || at(McpToolRole::Inspect) > 0);
  return out;
}

}  // namespace halvet
