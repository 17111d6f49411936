#include "mcp/mcp_servers/mcp_server_records.h"

#include <utility>

#include "infra/json_records.h"
#include "infra/text.h"

namespace halvet {
namespace {

OrderedJson snapshot_json(const McpToolSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["alias_name"] = snapshot.alias_name;
  out["original_name"] = snapshot.original_name;
  out["description"] = snapshot.description;
  out["input_schema"] = to_ordered_json(*snapshot.input_schema);
  out["role"] = std::string(json_enum_name(snapshot.role));
  return out;
}

Result<OrderedJson> entry_json(const McpServerEntry& entry) {
  auto transport = mcp_transport_json(entry.transport);
  if (!transport) return fail(std::move(transport.error()));
  OrderedJson out = OrderedJson::object();
  out["name"] = entry.name;
  out["source"] = entry.source;
  out["enabled"] = entry.enabled;
  out["transport"] = std::move(*transport);
  out["installed_at"] = entry.installed_at;
  out["updated_at"] = entry.updated_at;
  out["tool_snapshots"] = OrderedJson::array();
  for (const McpToolSnapshot& snapshot : entry.tool_snapshots) out["tool_snapshots"].push_back(snapshot_json(snapshot));
  out["last_checked_at"] = optional_text(entry.last_checked_at);
  out["last_error"] = optional_text(entry.last_error);
  return out;
}

}  // namespace

Result<McpToolSnapshot> McpToolSnapshot::from_json(const Json& value) {
  McpToolSnapshot s;
  Json schema;
  JsonObjectReader in(value, "struct McpToolSnapshot");
  in.required("alias_name", s.alias_name)
      .required("original_name", s.original_name)
      .optional_not_null("description", s.description)
      .required("input_schema", schema)
      .optional_not_null("role", s.role);
  s.input_schema = std::move(schema);
  return in.finish(std::move(s));
}

Result<McpServerEntry> McpServerEntry::from_json(const Json& value) {
  McpServerEntry e;
  e.source = default_server_source();
  JsonObjectReader in(value, "struct McpServerEntry");
  in.required("name", e.name)
      .optional_not_null("source", e.source)
      .required("enabled", e.enabled)
      .required("transport", e.transport)
      .optional_not_null("installed_at", e.installed_at)
      .optional_not_null("updated_at", e.updated_at)
      .optional_not_null("tool_snapshots", e.tool_snapshots)
      .optional("last_checked_at", e.last_checked_at)
      .optional("last_error", e.last_error);
  return in.finish(std::move(e));
}

Result<McpServersStateStore> McpServersStateStore::from_json(const Json& value) {
  McpServersStateStore store;
  JsonObjectReader in(value, "struct McpServersStateStore");
  in.later_value_wins().optional_not_null("servers", store.servers).optional("updated_at", store.updated_at);
  return in.finish(std::move(store));
}

Result<McpServersStateStore> parse_mcp_state_text(std::string_view text) {
  return parse_json_as<McpServersStateStore>(text);
}

Result<std::string> mcp_state_text(const McpServersStateStore& store) {
  OrderedJson servers = OrderedJson::object();
  for (const auto& [name, entry] : store.servers) {
    auto written = entry_json(entry);
    if (!written) return fail(std::move(written.error()));
    servers[name] = std::move(*written);
  }
  OrderedJson out = OrderedJson::object();
  out["servers"] = std::move(servers);
  out["updated_at"] = optional_text(store.updated_at);
  return checked_json_text(out, 2);
}

std::string default_server_source() { return "user"; }

std::string normalize_server_source(std::string_view source) {
  const std::string_view trimmed = trim(source);
  if (trimmed.empty()) return default_server_source();
  return ascii_lower(trimmed);
}

bool is_builtin_server(const McpServerEntry& entry) {
  const std::string source = normalize_server_source(entry.source);
  return source == "builtin" || source == "built_in";
}

}  // namespace halvet
