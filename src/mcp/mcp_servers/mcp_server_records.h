#pragma once
// The records of the MCP server registry and their stored form, the whole content of
// servers.json: how each server is reached, whether it takes part, who added it, the tools
// it listed at its last probe and how that probe went.
//
// Reading matches members exactly, skips unknown members at every level, fails for a known
// member given twice (a repeated key inside `servers`, `headers` or `env` keeps the later
// value), takes an enumeration also as {"spelling": null}, and reads a transport by its
// `kind` first. Writing is pretty-printed (two spaces), every member in declared order,
// nothing left out. The bearer token and the value of an Authorization header (any case)
// are stored sealed (infra/secret_box.h); in memory they are always plain, and a plain
// value found in the file is read as it is and sealed at the next write.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // the snapshot holds a shared Json

#include "infra/json.h"
#include "infra/result.h"
#include "infra/shared_value.h"
#include "runtime/session/mcp_session_records.h"

namespace halvet {

// One tool of a server as recorded at a probe.
struct McpToolSnapshot {
  std::string alias_name;     // mcp_<server>__<tool>
  std::string original_name;  // the name the server lists
  std::string description;
  // As the server listed it; may be null. Shared with the turn's tool table and the tool
  // catalogue built from a store, which only read it.
  SharedValue<Json> input_schema;
  McpToolRole role = McpToolRole::Unknown;

  bool operator==(const McpToolSnapshot&) const = default;
  static Result<McpToolSnapshot> from_json(const Json& value);
};

// One configured server.
struct McpServerEntry {
  std::string name;
  std::string source = "user";
  bool enabled = false;
  McpTransportConfig transport;
  std::string installed_at;
  std::string updated_at;
  std::vector<McpToolSnapshot> tool_snapshots;  // in the order the server listed them
  std::optional<std::string> last_checked_at;
  std::optional<std::string> last_error;

  bool operator==(const McpServerEntry&) const = default;
  static Result<McpServerEntry> from_json(const Json& value);
};

// The whole of servers.json.
struct McpServersStateStore {
  std::map<std::string, McpServerEntry> servers;  // keyed by server name
  std::optional<std::string> updated_at;

  bool operator==(const McpServersStateStore&) const = default;
  static Result<McpServersStateStore> from_json(const Json& value);
};

// The outcome of probing one server: its tool snapshots, or the probe's error text.
using McpProbeOutcome = Result<std::vector<McpToolSnapshot>>;

// One outcome of a probe of several servers: the transport that was probed travels with it
// so that storing it can tell whether the server changed meanwhile.
struct ServerProbeResult {
  std::string server_name;
  McpTransportConfig transport;
  McpProbeOutcome outcome;
};

// Reads the text of servers.json; all or nothing. Errors are the JSON reader's texts.
Result<McpServersStateStore> parse_mcp_state_text(std::string_view text);

// The text of servers.json, credentials sealed. Fails when a credential cannot be sealed
// or a text is not valid UTF-8 (the writer's message).
Result<std::string> mcp_state_text(const McpServersStateStore& store);

// "user": the source of an entry stored without one and of every server the user installs.
std::string default_server_source();

// Trims Unicode white space, gives "user" for nothing left, else lower-cases A-Z.
std::string normalize_server_source(std::string_view source);

// True when the entry's normalised source is "builtin" or "built_in".
bool is_builtin_server(const McpServerEntry& entry);

}  // namespace halvet
