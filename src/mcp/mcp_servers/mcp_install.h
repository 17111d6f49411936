#pragma once
// Install requests for MCP servers (from the sidebar or the model's `mcp` tool), the checks
// that turn one into the transport to store or refuse it with a coded error, the server-name
// rule, and the derivation of a server name from free text (a server's self-reported name).
// Pure functions: no file, no network.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet {

// The transport part of a request, tagged by the request's own `transport` member.
struct McpInstallTransport {
  struct StreamableHttp {
    std::string url;
    std::optional<std::string> bearer_token;
    std::optional<McpCredentialProvider> credential_provider;
    std::map<std::string, std::string> headers;
  };
  struct Stdio {
    McpLauncher launcher = McpLauncher::Command;
    std::optional<std::string> package;
    std::optional<std::string> command;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::optional<std::string> cwd;
  };
  std::variant<StreamableHttp, Stdio> value;
};

// {"name": ..., "transport": "streamable_http" | "stdio", <the variant's fields>}. Null
// counts as absent for bearer_token, credential_provider, package, command and cwd; any
// other null, a wrong type or an unknown spelling fails with the JSON reader's text.
struct McpInstallRequest {
  std::string name;
  McpInstallTransport transport;

  static Result<McpInstallRequest> from_json(const Json& value);
};

// Trimmed (Unicode white space) and lower-cased (A-Z) name when it matches
// ^[a-z0-9][a-z0-9_-]{1,63}$; else "INVALID_MCP_SERVER_NAME: use lowercase letters,
// numbers, '-' or '_'".
Result<std::string> validate_server_name(std::string_view name);

// The transport to store for a request (its name is not looked at), or the first refusal:
// stdio "MCP_NPX_PACKAGE_REQUIRED", "MCP_COMMAND_REQUIRED", "MCP_ENV_KEY_REQUIRED"; HTTP
// "INVALID_MCP_URL: <reason>", the two "MCP_AUTH_CONFLICT: ..." texts, the header refusals
// (which name the header as sent, never its value).
Result<McpTransportConfig> validate_mcp_install(McpInstallRequest request);

// Absent stays absent; otherwise trimmed, and empty becomes absent.
std::optional<std::string> normalize_optional_text(std::optional<std::string> value);

// ASCII letters (lower-cased) and digits kept, every other run of characters one "-" (none
// leading or trailing), then one suffix of "-mcp-server", "-mcp", "-server" removed; the
// result when it satisfies the server name rule, else absent.
std::optional<std::string> slugify_server_name(std::string_view text);

}  // namespace halvet
