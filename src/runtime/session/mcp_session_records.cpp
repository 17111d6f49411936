/*
 * Converts an MCP server's transport between stored JSON and memory, and derives tool roles and
 * lookup keys from names. Reading sends credentials through open_stored_mcp_credential, which
 * places each in a plain or a sealed member; mcp_transport_json joins the two again with the plain
 * value first, so a credential that did not open survives a read followed by a write. Role
 * classification is separate and works on keyword flags tested in a fixed order. The only state
 * kept between calls is the process-wide set of sealed values already warned about.
 */
#include "runtime/session/mcp_session_records.h"

#include <initializer_list>
#include <mutex>
#include <set>
#include <utility>

#include "infra/json_records.h"
#include "infra/logger.h"
#include "infra/secret_box.h"
#include "infra/text.h"

namespace halvet {
namespace {

// The reader's select and kind() share these spellings, so a written tag reads back as the same
// variant.
constexpr std::string_view kTransportKindStreamableHttp = "streamable_http";
constexpr std::string_view kTransportKindStdio = "stdio";

// The position in the names array is cast straight to the enum, so the array must follow the
// enumerators' order from zero. "npx" is at index 1 and gives McpLauncher::Npx; "NPX" matches
// nothing and gives none.
template <class E>
std::optional<E> parse_mcp_spelling(std::string_view spelling) {
  const auto names = json_detail::enum_names<E>();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == spelling) return static_cast<E>(i);
  }
  return std::nullopt;
}

// One WARN line per sealed value that does not open, for the life of the process: the
// registry is read on every turn and list, and the line would otherwise repeat each time.
void warn_unopened_credential_once(const std::string& stored, const std::string& reason) {
  static std::mutex mutex;
  // Never deleted, so a call made while the process is shutting down does not meet a destroyed
  // set.
  static std::set<std::string>* reported = new std::set<std::string>;
  {
    // The lock covers only the set and is released before the log line is written, so other
    // threads do not wait on logging. The sealed text itself is the key: the same credential
    // sealed to a different text is reported again.
    std::lock_guard lock(mutex);
    if (!reported->insert(stored).second) return;
  }
  write_log_line(kLogWarn,
                 "[mcp-state] A stored MCP credential could not be unsealed; it is not sent and is kept as stored: " +
                     reason);
}

// Opens a stored credential into `plain`, or keeps a sealed value that does not open in
// `kept` (and leaves `plain` unset). A plain stored value is taken as it is.
void open_stored_mcp_credential(std::string stored, std::optional<std::string>& plain,
                                std::optional<std::string>& kept) {
  if (!is_protected_secret(stored)) {
    plain = std::move(stored);
    return;
  }
  auto opened = unprotect_secret(stored);
  if (opened) {
    plain = std::move(*opened);
    return;
  }
  // The warning must come before the move on the next line, which gives up the contents of stored.
  warn_unopened_credential_once(stored, opened.error());
  kept = std::move(stored);
}

// Matches anywhere in the text, not at word boundaries: "run" is found in "truncate".
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

// Unlike contains_any, this needs a whole key: "tool" does not match a property called
// "tool_path".
bool holds_any(const std::set<std::string>& keys, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (keys.contains(std::string(word))) return true;
  }
  return false;
}

}  // namespace

std::string_view mcp_launcher_spelling(McpLauncher launcher) { return json_enum_name(launcher); }
std::optional<McpLauncher> parse_mcp_launcher(std::string_view spelling) {
  return parse_mcp_spelling<McpLauncher>(spelling);
}
std::string_view mcp_credential_provider_spelling(McpCredentialProvider provider) { return json_enum_name(provider); }
std::optional<McpCredentialProvider> parse_mcp_credential_provider(std::string_view spelling) {
  return parse_mcp_spelling<McpCredentialProvider>(spelling);
}
std::string_view mcp_tool_role_spelling(McpToolRole role) { return json_enum_name(role); }

bool is_authorization_header(std::string_view name) { return ascii_iequals(name, "authorization"); }

std::string_view McpTransportConfig::kind() const {
  return std::holds_alternative<StreamableHttp>(value) ? kTransportKindStreamableHttp : kTransportKindStdio;
}

Result<McpTransportConfig> McpTransportConfig::from_json(const Json& value) {
  JsonVariantReader in(value, "internally tagged enum McpTransportConfig");
  switch (in.select({kTransportKindStreamableHttp, kTransportKindStdio})) {
    case 0: {
      StreamableHttp http;
      // Credentials are read into locals first, so a sealed text never stands in the members meant
      // for plain values.
      std::optional<std::string> stored_token;
      std::map<std::string, std::string> stored_headers;
      in.required("url", http.url)
          .optional("bearer_token", stored_token)
          .optional("credential_provider", http.credential_provider)
          .later_value_wins()
          .optional_not_null("headers", stored_headers);
      // Stops before any credential is opened, so a record with a bad member does not cause an
      // unsealing attempt or its warning.
      if (!in.ok()) return fail(in.error());
      if (stored_token) open_stored_mcp_credential(std::move(*stored_token), http.bearer_token, http.sealed_bearer_token);
      for (auto& [name, stored] : stored_headers) {
        if (!is_authorization_header(name)) {
          http.headers.emplace(name, std::move(stored));
          continue;
        }
        // Exactly one of these two is set by the call, so the header lands in headers or in
        // sealed_headers, not in both.
        std::optional<std::string> plain;
        std::optional<std::string> kept;
        open_stored_mcp_credential(std::move(stored), plain, kept);
        if (plain) http.headers.emplace(name, std::move(*plain));
        if (kept) http.sealed_headers.emplace(name, std::move(*kept));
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
    // Reached when select matched neither spelling; the reader then holds the error to return.
    default:
      return fail(in.error());
  }
}

Result<OrderedJson> mcp_transport_json(const McpTransportConfig& transport) {
  OrderedJson out = OrderedJson::object();
  // An ordered object keeps insertion order, so the order of the assignments below is the order of
  // the stored members.
  out["kind"] = std::string(transport.kind());
  if (const auto* http = transport.http()) {
    out["url"] = http->url;
    if (http->bearer_token) {
      auto sealed = protect_secret(*http->bearer_token);
      if (!sealed) return fail(std::move(sealed.error()));
      out["bearer_token"] = std::move(*sealed);
    } else {
      // The kept value is already sealed and goes out without protect_secret; sealing it again
      // would change the stored text and wrap it twice.
      out["bearer_token"] = optional_text(http->sealed_bearer_token);
    }
    out["credential_provider"] = http->credential_provider
                                     ? OrderedJson(std::string(json_enum_name(*http->credential_provider)))
                                     : OrderedJson(nullptr);
    OrderedJson headers = OrderedJson::object();
    for (const auto& [name, value] : http->headers) {
      if (is_authorization_header(name)) {
        auto sealed = protect_secret(value);
        // One credential that cannot be sealed fails the whole conversion, so no partial object or
        // plain credential is returned.
        if (!sealed) return fail(std::move(sealed.error()));
        headers[name] = std::move(*sealed);
      } else {
        headers[name] = value;
      }
    }
    // Kept headers follow the plain ones. A plain header of the same name wins, so entering a new
    // credential drops the kept one at this write.
    for (const auto& [name, stored] : http->sealed_headers) {
      if (!http->headers.contains(name)) headers[name] = stored;
    }
    out["headers"] = std::move(headers);
  } else {
    // The variant has two alternatives and http() returned null, so this pointer is set.
    const auto& stdio = *transport.stdio();
    out["launcher"] = std::string(json_enum_name(stdio.launcher));
    out["command"] = stdio.command;
    out["args"] = json_text_array<OrderedJson>(stdio.args);
    OrderedJson env = OrderedJson::object();
    for (const auto& [name, value] : stdio.env) env[name] = value;
    out["env"] = std::move(env);
    out["cwd"] = optional_text(stdio.cwd);
  }
  return out;
}

Result<McpServerRoleGroups> McpServerRoleGroups::from_json(const Json& value) {
  McpServerRoleGroups groups;
  JsonObjectReader in(value, "struct McpServerRoleGroups");
  in.required("discovery_tools", groups.discovery_tools)
      .required("inspect_tools", groups.inspect_tools)
      .required("execute_tools", groups.execute_tools)
      .required("broker_like", groups.broker_like);
  return in.finish(std::move(groups));
}

void to_json(OrderedJson& out, const McpServerRoleGroups& groups) {
  out = OrderedJson::object();
  out["discovery_tools"] = json_text_array<OrderedJson>(groups.discovery_tools);
  out["inspect_tools"] = json_text_array<OrderedJson>(groups.inspect_tools);
  out["execute_tools"] = json_text_array<OrderedJson>(groups.execute_tools);
  out["broker_like"] = groups.broker_like;
}

// Computes all keyword flags first, then lets the order of the tests settle conflicts. Whether the
// schema has an execute-shaped argument picks one of two test sequences, because that argument
// changes how much the tool's name counts.
McpToolRole classify_tool_role(std::string_view name, std::string_view description, const Json& input_schema) {
  const std::string n = ascii_lower(trim(name));
  const std::string d = ascii_lower(trim(description));
  std::set<std::string> keys;
  // A schema that is not an object, or has no "properties" object, leaves the key set empty; the
  // role then rests on the name and description.
  if (input_schema.is_object()) {
    if (auto properties = input_schema.find("properties"); properties != input_schema.end() && properties->is_object()) {
      for (auto it = properties->begin(); it != properties->end(); ++it) keys.insert(ascii_lower(trim(it.key())));
    }
  }

  const bool name_execute = contains_any(n, {"execute", "call", "run", "invoke"});
  const bool name_inspect = contains_any(n, {"get_tool_info", "tool_info", "describe", "schema", "inspect"});
  const bool name_discovery = contains_any(n, {"list", "search", "find", "grep", "browse", "catalog", "discover"});
  const bool text_execute = contains_any(d, {"execute a tool", "call a tool", "run a tool", "invoke a tool"});
  const bool text_inspect = contains_any(
      d, {"detailed information", "tool schema", "required parameters", "inspect a tool", "describe tool"});
  const bool text_discovery =
      contains_any(d, {"list tools", "search tools", "find tools", "browse tools", "discover tools"});
  // "tool_names" is listed here and among the inspect keys, so a tool taking it enters the first
  // sequence below. Named get_tool_info, with no execute phrase in its description, it still ends
  // as Inspect through its name.
  const bool key_execute = holds_any(keys, {"tool", "params", "tool_id", "tool_name", "tool_names", "arguments"});
  const bool key_discovery =
      holds_any(keys, {"query", "limit", "search", "offset", "pattern", "keyword", "keywords", "categories"});
  const bool key_inspect = holds_any(keys, {"schema", "fields", "tool_names", "detail_level"});
  const bool any_discovery = name_discovery || key_discovery || text_discovery;

  if (key_execute) {
    // Execute words come first here: run_query with a "tool_name" property is Execute even if it
    // also has "query".
    if (name_execute || text_execute) return McpToolRole::Execute;
    // A discovery word in the name outranks an inspect word: "list_schemas" holds both "list" and
    // "schema" and becomes Discovery.
    if (name_inspect) return name_discovery ? McpToolRole::Discovery : McpToolRole::Inspect;
    if (any_discovery) return McpToolRole::Discovery;
    if (key_inspect || text_inspect) return McpToolRole::Inspect;
    // The execute-shaped argument decides only when nothing else speaks. A tool named "lookup"
    // with no description is Execute with just "tool", Inspect with "tool" and "schema", and
    // Discovery with "tool" and "query".
    return McpToolRole::Execute;
  }
  // Without an execute-shaped argument a name such as run_query alone does not make a tool
  // an execute tool, and key-inspect is not consulted.
  if (text_execute) return McpToolRole::Execute;
  if (name_inspect) return name_discovery ? McpToolRole::Discovery : McpToolRole::Inspect;
  // With no description, run_query is Discovery when it has a "query" property, but falls through
  // to Unknown when its only property is "sql".
  if (any_discovery) return McpToolRole::Discovery;
  if (text_inspect) return McpToolRole::Inspect;
  return McpToolRole::Unknown;
}

bool is_mcp_tool_name(std::string_view name) {
  const std::string lowered = ascii_lower(trim(name));
  // The two tests may overlap: "mcp__x" passes because its double underscore shares a character
  // with the prefix. " MCP_files__read " passes after trimming and lowering, while "mcp_read" does
  // not.
  return lowered.starts_with("mcp_") && lowered.find("__") != std::string::npos;
}

std::optional<std::string> lowercase_name_pair(std::string_view server_name, std::string_view tool_name) {
  const std::string_view server = trim(server_name);
  const std::string_view tool = trim(tool_name);
  // Checked after trimming, so a blank part yields no key instead of one such as "::read". " Files
  // " and "Read" give "files::read".
  if (server.empty() || tool.empty()) return std::nullopt;
  return ascii_lower(server) + "::" + ascii_lower(tool);
}

}  // namespace halvet
