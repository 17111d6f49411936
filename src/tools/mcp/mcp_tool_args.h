#pragma once
// The arguments of the model's `mcp` tool, the checks that turn an install call into the
// server manager's install request, the server-name rule of every action, and the approval
// proposals of the other mutations. Pure functions: no file, no network.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/result.h"
#include "mcp/mcp_servers/mcp_install.h"

namespace halvet {

// The typed view of an `mcp` call's arguments, values exactly as given (no trimming, no
// folding). Absent and null are both none.
struct McpToolArgs {
  std::string action;
  std::optional<std::string> name;
  std::optional<std::string> transport;
  std::optional<std::string> launcher;
  std::optional<std::string> package;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::string> cwd;
  std::optional<std::string> url;
  std::optional<std::string> bearer_token;
  std::optional<std::string> credential_provider;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<std::map<std::string, std::string>> env;

  // An object (keys exact, unknown keys ignored) or an array of the 13 fields in declared
  // order; the shared record reader's texts ("struct McpToolArgs", "struct McpToolArgs
  // with 13 elements", "fewer elements in array").
  static Result<McpToolArgs> from_json(const Json& value);
};

// The name trimmed and ASCII lower-cased when it satisfies the server-name rule, else the
// INVALID_MCP_SERVER_NAME tool error text.
Result<std::string> normalize_mcp_server_name(std::string_view name);

// None for an absent or blank provider, the access-key provider for "lumetra_access_key"
// (trimmed, exact case), else the MCP_CHAT_INSTALL_ARGS_INVALID tool error text.
Result<std::optional<McpCredentialProvider>> parse_install_credential_provider(
    const std::optional<std::string>& provider);

// The install request of an install call, checked in this order: retired Python fields of
// the raw object, name, transport, then for HTTP stdio fields, credential provider, URL;
// for stdio the launcher and its exclusive field. Plain "mcp.install requires ..." texts
// for missing fields, tool error texts for the rest. A header or variable key given twice
// after trimming keeps the value of the later key in byte order.
Result<McpInstallRequest> parse_chat_install_request(const Json& raw, const McpToolArgs& args);

// The approval question and body of an enable, disable, refresh or delete (any other action
// takes the general row). Keys of the body: action, risk_level, rollback, runtime_scope,
// server, summary, validation.
struct McpMutationProposal {
  std::string title;
  Json body;
};
McpMutationProposal mcp_mutation_proposal(std::string_view action, const std::optional<std::string>& name);

// The name when present (blank or not), else "mcp.delete requires 'name'".
Result<std::string> require_delete_name(const std::optional<std::string>& name);

}  // namespace halvet
