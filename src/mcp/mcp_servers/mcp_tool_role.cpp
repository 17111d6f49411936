/*
 * Turns a tool's name, description and top-level schema property names into yes/no keyword
 * signals, then walks an ordered list of rules in which the first match decides the role. Name and
 * description are searched for fragments, while property names must match whole. The texts are
 * lowered before the comparison, so the word lists have to stay in lower case too.
 */
#include "mcp/mcp_servers/mcp_tool_role.h"

#include <initializer_list>
#include <set>
#include <string>

#include "infra/text.h"

namespace halvet {
namespace {

// Finds a word anywhere in the text, so "list" also matches inside "listing".
bool role_text_has_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Compares whole property names: "tools" does not count as "tool".
bool role_keys_hold_any(const std::set<std::string>& keys, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (keys.contains(std::string(word))) return true;
  }
  return false;
}

}  // namespace

McpToolRole classify_tool_role(std::string_view name, std::string_view description, const Json& input_schema) {
  const std::string n = ascii_lower(trim(name));
  const std::string d = ascii_lower(trim(description));
  std::set<std::string> keys;
  if (const Json* properties = json_member(input_schema, "properties"); properties != nullptr && properties->is_object()) {
    for (const auto& [key, value] : properties->items()) keys.insert(ascii_lower(trim(key)));
  }

  const bool name_execute = role_text_has_any(n, {"execute", "call", "run", "invoke"});
  const bool name_inspect = role_text_has_any(n, {"get_tool_info", "tool_info", "describe", "schema", "inspect"});
  const bool name_discovery = role_text_has_any(n, {"list", "search", "find", "grep", "browse", "catalog", "discover"});
  const bool text_execute = role_text_has_any(d, {"execute a tool", "call a tool", "run a tool", "invoke a tool"});
  const bool text_inspect = role_text_has_any(
      d, {"detailed information", "tool schema", "required parameters", "inspect a tool", "describe tool"});
  const bool text_discovery =
      role_text_has_any(d, {"list tools", "search tools", "find tools", "browse tools", "discover tools"});
  const bool key_execute = role_keys_hold_any(keys, {"tool", "params", "tool_id", "tool_name", "tool_names", "arguments"});
  const bool key_discovery =
      role_keys_hold_any(keys, {"query", "limit", "search", "offset", "pattern", "keyword", "keywords", "categories"});
  const bool key_inspect = role_keys_hold_any(keys, {"schema", "fields", "tool_names", "detail_level"});
  const bool any_discovery = name_discovery || key_discovery || text_discovery;

  // Properties such as "tool" or "arguments" point to a tool that runs others, but the name can
  // still overrule them. For example, "describe_tools" with a "tool_names" property sets both
  // key_execute and key_inspect, matches no execute word, and returns Inspect through
  // name_inspect.
  if (key_execute) {
    if (name_execute || text_execute) return McpToolRole::Execute;
    if (name_inspect) return name_discovery ? McpToolRole::Discovery : McpToolRole::Inspect;
    if (any_discovery) return McpToolRole::Discovery;
    if (key_inspect || text_inspect) return McpToolRole::Inspect;
    return McpToolRole::Execute;
  }
  // Without such a property, an execute word in the name alone does not count: "run_query" taking
  // "query" ends as Discovery.
  if (text_execute) return McpToolRole::Execute;
  if (name_inspect) return name_discovery ? McpToolRole::Discovery : McpToolRole::Inspect;
  if (any_discovery) return McpToolRole::Discovery;
  if (text_inspect) return McpToolRole::Inspect;
  return McpToolRole::Unknown;
}

}  // namespace halvet
