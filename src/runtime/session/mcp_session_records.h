#pragma once
// The MCP records an open session holds for its turn: how a server is reached
// (McpTransportConfig, with its stored JSON form), the capability role of a tool, the role
// grouping of a server's tools and one entry of the per-turn MCP tool table. They sit here,
// below the MCP registry, because the live session runtime keeps them; the registry and the
// call path include them from here.
//
// The transport's credentials (the bearer token and the value of an Authorization header,
// any letter case) are plain in memory and sealed in the stored form (infra/secret_box.h).
// A plain value found in stored JSON is read as it is and sealed at the next write. A sealed
// value that no longer opens under the current key is kept aside as stored: it is never
// sent, it is written back unchanged, and the first time a process meets it one WARN line
// says so (without any part of the value).
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>  // the records hold a Json by value

#include "infra/json.h"
#include "infra/result.h"
#include "infra/shared_value.h"

namespace halvet {

// How a stdio server's child process is started.
enum class McpLauncher { Command, Npx };
// The user's search-service credential, supplied by the program itself.
enum class McpCredentialProvider { LumetraAccessKey };
// The capability role of an MCP tool.
enum class McpToolRole { Discovery, Inspect, Execute, Unknown };

template <>
struct JsonEnumNames<McpLauncher> {
  static constexpr std::string_view names[] = {"command", "npx"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<McpCredentialProvider> {
  static constexpr std::string_view names[] = {"lumetra_access_key"};
  static constexpr bool single_key_object = true;
};
template <>
struct JsonEnumNames<McpToolRole> {
  static constexpr std::string_view names[] = {"discovery", "inspect", "execute", "unknown"};
  static constexpr bool single_key_object = true;
};

// Spellings each way; parsing is exact (case-sensitive).
std::string_view mcp_launcher_spelling(McpLauncher launcher);
std::optional<McpLauncher> parse_mcp_launcher(std::string_view spelling);
std::string_view mcp_credential_provider_spelling(McpCredentialProvider provider);
std::optional<McpCredentialProvider> parse_mcp_credential_provider(std::string_view spelling);
std::string_view mcp_tool_role_spelling(McpToolRole role);

// How a server is reached; the tag `kind` is "streamable_http" or "stdio".
struct McpTransportConfig {
  struct StreamableHttp {
    std::string url;
    std::optional<std::string> bearer_token;  // plain; absent when unset or when it did not open
    std::optional<McpCredentialProvider> credential_provider;
    std::map<std::string, std::string> headers;  // header name -> plain value
    // Stored sealed credentials that did not open under the current key: not sent, written
    // back as stored unless a plain value of the same member replaces them.
    std::optional<std::string> sealed_bearer_token;
    std::map<std::string, std::string> sealed_headers;
    bool operator==(const StreamableHttp&) const = default;
  };
  struct Stdio {
    McpLauncher launcher = McpLauncher::Command;
    std::string command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;  // variable name -> value
    std::optional<std::string> cwd;
    bool operator==(const Stdio&) const = default;
  };

  std::variant<StreamableHttp, Stdio> value;

  // Field by field; a different kind always differs. This is the comparison that decides
  // whether a probe's outcome still belongs to the stored server.
  bool operator==(const McpTransportConfig&) const = default;
  std::string_view kind() const;
  const StreamableHttp* http() const { return std::get_if<StreamableHttp>(&value); }
  const Stdio* stdio() const { return std::get_if<Stdio>(&value); }

  // Reads the stored form: `kind` first wherever it stands, then the chosen variant's
  // members (the other variant's are unknown there and skipped); credentials opened.
  static Result<McpTransportConfig> from_json(const Json& value);
};

// The stored form: `kind`, then the variant's members in declared order, nothing left out,
// credentials sealed. Fails only when a credential cannot be sealed (the sealer's text).
Result<OrderedJson> mcp_transport_json(const McpTransportConfig& transport);

// True for a header name that carries a credential: "Authorization" in any letter case.
bool is_authorization_header(std::string_view name);

// The role grouping of one server's tools: alias names by role, in snapshot order (tools of
// unknown role in no list); broker_like when there is an execute tool and a discovery or
// inspect tool.
struct McpServerRoleGroups {
  std::vector<std::string> discovery_tools;
  std::vector<std::string> inspect_tools;
  std::vector<std::string> execute_tools;
  bool broker_like = false;

  bool operator==(const McpServerRoleGroups&) const = default;
  static Result<McpServerRoleGroups> from_json(const Json& value);
};
void to_json(OrderedJson& out, const McpServerRoleGroups& groups);

// One entry of the per-turn MCP tool table (keyed by alias name): the tool behind an alias.
struct McpTurnTool {
  std::string server_name;
  std::string original_name;  // the name under which the server is called
  SharedValue<McpServerRoleGroups> role_groups;  // the server's grouping, one instance for all its tools
  McpTransportConfig transport;     // a copy of the server's
  SharedValue<Json> input_schema;   // as stored (the server's own schema)
  McpToolRole role = McpToolRole::Unknown;

  bool operator==(const McpTurnTool&) const = default;
};

// The per-turn tool table, keyed by alias name.
using McpTurnToolTable = std::unordered_map<std::string, McpTurnTool>;

// One parameter of an inner tool as a broker's inspect call described it.
struct McpInspectedParameter {
  std::string name;
  std::optional<std::string> type;         // a string type, or the string types joined by "|"
  std::optional<std::string> description;  // trimmed, never blank
  std::optional<Json> default_value;       // any JSON value, null included
  bool required = false;

  bool operator==(const McpInspectedParameter&) const = default;
};

// One inner tool of a broker server as its inspect call described it.
struct McpInspectedTool {
  std::string name;           // never empty
  std::string original_name;  // the name when the result gives none
  std::vector<std::string> required;
  std::vector<McpInspectedParameter> parameters;  // ascending byte order of the names
  std::string source = "inspect";

  bool operator==(const McpInspectedTool&) const = default;
};

// Trimmed and ASCII lower-cased, the name begins with "mcp_" and holds "__": the form of an
// MCP tool's alias.
bool is_mcp_tool_name(std::string_view name);

// The role of a tool from its own name, description and input schema: keywords in the
// trimmed lower-cased name and description, and the trimmed lower-cased names of the
// schema's top-level "properties". Pure; never fails.
McpToolRole classify_tool_role(std::string_view name, std::string_view description, const Json& input_schema);

// "<server>::<tool>", each part trimmed and ASCII lower-cased; none when either part is
// empty after trimming. The key of a session's inspected MCP tools.
std::optional<std::string> lowercase_name_pair(std::string_view server_name, std::string_view tool_name);

}  // namespace halvet
