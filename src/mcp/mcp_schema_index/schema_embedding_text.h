#pragma once
// The rows of the MCP tool schema index: for every indexable tool the single-line text that
// is embedded and searched, its identity, role and a content hash that tells the refresh
// whether a stored row is current. The same rows feed the lexical ranking.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/llm/tool_definition.h"
#include "mcp/mcp_schema_index/schema_index_db.h"
#include "mcp/mcp_servers/mcp_registry.h"
#include "mcp/mcp_servers/mcp_server_records.h"

namespace halvet {

// One tool of a server as the index reads it from the server's summary.
struct McpSchemaTool {
  std::string alias_name;  // mcp_<server>__<tool>
  std::string original_name;
  std::string description;  // as listed in the summary; may be empty
  McpToolRole role = McpToolRole::Unknown;
  bool operator==(const McpSchemaTool&) const = default;
};

// One configured server as the index and the visibility decision read it.
struct McpSchemaServer {
  std::string name;
  std::string transport;  // "streamable_http" or "stdio"
  bool enabled = false;
  std::size_t tool_count = 0;
  std::optional<std::string> last_error;
  bool builtin = false;
  std::vector<McpSchemaTool> tools;
  bool operator==(const McpSchemaServer&) const = default;
};

// The index's view of the registry's summary rows, in their order: built-in is the pinned
// flag, each tool keeps its alias, name, description and (re-classified) role.
std::vector<McpSchemaServer> schema_servers_from_summaries(std::vector<McpServerSummary> summaries);
// The enabled servers' catalogue tools as tool definitions, in their order.
std::vector<ToolDefinition> schema_tool_definitions(std::vector<McpCatalogTool> tools);

// Lower-case and title-case role names: "discovery" / "Discovery", ...
std::string_view mcp_tool_role_name(McpToolRole role);
std::string_view mcp_tool_role_title(McpToolRole role);

// Enabled, with tools, without a last error (a present one, even blank, counts).
bool is_active_schema_server(const McpSchemaServer& server);
// Active, not built-in and not broker-like: the servers whose tools are indexed and ranked.
bool is_indexable_schema_server(const McpSchemaServer& server);

// Whether rows carry their schema_hash; a reader that never compares them leaves it empty.
enum class SchemaHashes { computed, skipped };
// Whether rows carry their embedding_text; a reader that only compares hashes leaves it empty.
enum class SchemaTexts { computed, skipped };

// The rows of every tool of the indexable servers that has a tool definition (looked up by
// alias), sorted by alias_name (bytes). Never fails; other tools are skipped.
std::vector<SchemaIndexRow> schema_embedding_text(std::span<const McpSchemaServer> servers,
                                                  std::span<const ToolDefinition> definitions,
                                                  SchemaHashes hashes = SchemaHashes::computed,
                                                  SchemaTexts texts = SchemaTexts::computed);

// Trimmed and with line feeds as blanks; past `max_chars` characters: the first max_chars,
// trimmed, line feeds as blanks, then "...". Carriage returns stay.
std::string truncate_single_line(std::string_view text, std::size_t max_chars);

// Appends the field lines of a schema's properties ("- path type=.. desc=.. enum=.."), in key
// order with nested properties after their parent, then those of oneOf/anyOf/allOf items;
// never more than 48 lines in the list.
void collect_schema_fields(const Json& schema, const std::optional<std::string>& prefix,
                           std::vector<std::string>& lines);

// Compact JSON with object members in byte order of their keys; the hashed form of a schema.
std::string canonical_json_text(const Json& value);

// SHA-256 (64 lower-case hex digits) of server, alias, original name, summary description
// and canonical schema text, joined by line feeds.
std::string schema_hash(std::string_view server, std::string_view alias, std::string_view original_name,
                        std::string_view description, const Json& input_schema);

}  // namespace halvet
