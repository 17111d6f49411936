#include "mcp/mcp_servers/mcp_server_records.h"

#include <utility>

#include "infra/logger.h"
#include "infra/secret_box.h"
#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::string_view kKindStreamableHttp = "streamable_http";
constexpr std::string_view kKindStdio = "stdio";

bool is_authorization_header(std::string_view name) { return ascii_iequals(name, "authorization"); }

// The plain value of a stored credential: a sealed value is opened, a plain one (from a file
// written before credentials were sealed) is kept. A sealed value that no longer opens (the
// key file was lost or replaced) reads as unset, so the rest of the registry stays usable.
std::optional<std::string> open_stored_credential(std::string stored) {
  if (!is_protected_secret(stored)) return stored;
  auto opened = unprotect_secret(stored);
  if (opened) return std::move(*opened);
  write_log_line(kLogInfo, "[mcp-state] A stored MCP credential could not be unsealed; treating it as unset: " +
                               opened.error());
  return std::nullopt;
}

template <class E>
std::optional<E> parse_spelling(std::string_view spelling) {
  const auto names = json_detail::enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == spelling) return static_cast<E>(i);
  }
  return std::nullopt;
}

Result<OrderedJson> transport_json(const McpTransportConfig& transport) {
  OrderedJson out = OrderedJson::object();
  out["kind"] = std::string(transport.kind());
  if (const auto* http = std::get_if<McpTransportConfig::StreamableHttp>(&transport.value)) {
    out["url"] = http->url;
    if (http->bearer_token) {
      auto sealed = protect_secret(*http->bearer_token);
      if (!sealed) return fail(std::move(sealed.error()));
      out["bearer_token"] = std::move(*sealed);
    } else {
      out["bearer_token"] = nullptr;
    }
    out["credential_provider"] = http->credential_provider
                                     ? OrderedJson(std::string(json_enum_name(*http->credential_provider)))
                                     : OrderedJson(nullptr);
    OrderedJson headers = OrderedJson::object();
    for (const auto& [name, value] : http->headers) {
      if (is_authorization_header(name)) {
        auto sealed = protect_secret(value);
        if (!sealed) return fail(std::move(sealed.error()));
        headers[name] = std::move(*sealed);
      } else {
        headers[name] = value;
      }
    }
    out["headers"] = std::move(headers);
  } else {
    const auto& stdio = std::get<McpTransportConfig::Stdio>(transport.value);
    out["launcher"] = std::string(json_enum_name(stdio.launcher));
    out["command"] = stdio.command;
    out["args"] = OrderedJson::array();
    for (const std::string& arg : stdio.args) out["args"].push_back(arg);
    OrderedJson env = OrderedJson::object();
    for (const auto& [name, value] : stdio.env) env[name] = value;
    out["env"] = std::move(env);
    out["cwd"] = optional_text(stdio.cwd);
  }
  return out;
}

OrderedJson snapshot_json(const McpToolSnapshot& snapshot) {
  OrderedJson out = OrderedJson::object();
  out["alias_name"] = snapshot.alias_name;
  out["original_name"] = snapshot.original_name;
  out["description"] = snapshot.description;
  out["input_schema"] = to_ordered_json(snapshot.input_schema);
  out["role"] = std::string(json_enum_name(snapshot.role));
  return out;
}

Result<OrderedJson> entry_json(const McpServerEntry& entry) {
  auto transport = transport_json(entry.transport);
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

std::string_view mcp_launcher_spelling(McpLauncher launcher) { return json_enum_name(launcher); }
std::optional<McpLauncher> parse_mcp_launcher(std::string_view spelling) {
  return parse_spelling<McpLauncher>(spelling);
}
std::string_view mcp_credential_provider_spelling(McpCredentialProvider provider) { return json_enum_name(provider); }
std::optional<McpCredentialProvider> parse_mcp_credential_provider(std::string_view spelling) {
  return parse_spelling<McpCredentialProvider>(spelling);
}

std::string_view McpTransportConfig::kind() const {
  return std::holds_alternative<StreamableHttp>(value) ? kKindStreamableHttp : kKindStdio;
}

Result<McpTransportConfig> McpTransportConfig::from_json(const Json& value) {
  JsonVariantReader in(value, "internally tagged enum McpTransportConfig");
  switch (in.select({kKindStreamableHttp, kKindStdio})) {
    case 0: {
      StreamableHttp http;
      in.required("url", http.url)
          .optional("bearer_token", http.bearer_token)
          .optional("credential_provider", http.credential_provider)
          .later_value_wins()
          .optional_not_null("headers", http.headers);
      if (!in.ok()) return fail(in.error());
      if (http.bearer_token) http.bearer_token = open_stored_credential(std::move(*http.bearer_token));
      for (auto it = http.headers.begin(); it != http.headers.end();) {
        if (!is_authorization_header(it->first)) {
          ++it;
          continue;
        }
        if (auto plain = open_stored_credential(std::move(it->second))) {
          it->second = std::move(*plain);
          ++it;
        } else {
          it = http.headers.erase(it);
        }
      }
      return in.finish(McpTransportConfig{std::move(http)});
    }
    case 1: {
      Stdio stdio;
      in.required("launcher", stdio.launcher)
          .required("command", stdio.command)
          .optional_not_null("args", stdio.args)
          .later_value_wins()
          .optional_not_null("env", stdio.env)
          .optional("cwd", stdio.cwd);
      return in.finish(McpTransportConfig{std::move(stdio)});
    }
    default:
      return fail(in.error());
  }
}

Result<McpToolSnapshot> McpToolSnapshot::from_json(const Json& value) {
  McpToolSnapshot s;
  JsonObjectReader in(value, "struct McpToolSnapshot");
  in.required("alias_name", s.alias_name)
      .required("original_name", s.original_name)
      .optional_not_null("description", s.description)
      .required("input_schema", s.input_schema)
      .optional_not_null("role", s.role);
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
