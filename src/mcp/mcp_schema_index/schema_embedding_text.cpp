/*
 * Converts server summaries and tool definitions into the rows of a search index. Summaries first
 * become the index's own server records and catalogue tools become definitions;
 * schema_embedding_text then joins the two by alias, keeping only tools of indexable servers. For
 * each joined tool it can compute a content hash and a flattened description of the tool and its
 * schema fields. The hash goes through a process-wide cache guarded by a mutex, the only state
 * kept between calls.
 */
#include "mcp/mcp_schema_index/schema_embedding_text.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "infra/crypto.h"
#include "infra/text.h"
#include "mcp/capability_registry/capability_registry.h"

namespace halvet {
namespace {

// Bounds on how much one tool may contribute. Lengths are in characters, and a cut text gets three
// dots on top, so an embedding text can reach 3603.
constexpr std::size_t kMaxSchemaFieldLines = 48;
constexpr std::size_t kDescriptionChars = 800;
constexpr std::size_t kFieldDescriptionChars = 180;
constexpr std::size_t kEmbeddingTextChars = 3600;
constexpr std::size_t kEnumItems = 12;

std::string line_feeds_as_blanks(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  return out;
}

// " type=..." of a property: a string, or the string items of an array joined with "|".
std::string schema_field_type(const Json& property) {
  const Json* type = json_member(property, "type");
  if (type == nullptr) return {};
  if (type->is_string()) return " type=" + type->get<std::string>();
  if (!type->is_array()) return {};
  std::string joined;
  bool first = true;
  for (const Json& item : *type) {
    // Items that are not strings are passed over, so ["string", "null"] gives " type=string|null".
    // The separator depends on a flag rather than on the joined text being empty, so an empty
    // first string still gets its "|".
    if (!item.is_string()) continue;
    if (!first) joined += "|";
    joined += item.get<std::string>();
    first = false;
  }
  return " type=" + joined;
}

// " enum=..." of a property: strings and integers of the first 12 items.
std::string schema_field_enum(const Json& property) {
  const Json* values = json_member(property, "enum");
  if (values == nullptr || !values->is_array()) return {};
  std::string joined;
  bool any = false;
  std::size_t taken = 0;
  for (const Json& item : *values) {
    // The count covers every item looked at, including booleans, nulls and fractions that are then
    // skipped. With 12 nulls followed by "a", the loop ends before "a" and no enum part is
    // written.
    if (taken++ == kEnumItems) break;
    std::string text;
    if (item.is_string()) {
      text = item.get<std::string>();
    } else if (item.is_number_integer()) {
      text = item.dump();
    } else {
      continue;
    }
    if (any) joined += "|";
    joined += text;
    any = true;
  }
  return any ? " enum=" + joined : std::string();
}

// Equal kinds and values, as their canonical texts would be: 1 and 1.0 differ, and so do
// 0.0 and -0.0 (Json's own == takes both pairs as equal).
bool same_schema_json(const Json& a, const Json& b) {
  // A mismatch reported too often only costs a fresh hash, whereas a false match would return an
  // outdated one, so the comparison leans to the strict side.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Json::value_t::object: {
      const auto& x = a.get_ref<const Json::object_t&>();
      const auto& y = b.get_ref<const Json::object_t&>();
      if (x.size() != y.size()) return false;
      // Both objects iterate in key order and have equal sizes, so walking them in step is enough;
      // the first differing key settles it.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->first != j->first || !same_schema_json(i->second, j->second)) return false;
      return true;
    }
    case Json::value_t::array: {
      const auto& x = a.get_ref<const Json::array_t&>();
      const auto& y = b.get_ref<const Json::array_t&>();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_schema_json(x[i], y[i])) return false;
      return true;
    }
    case Json::value_t::number_float:
      // Comparing bits separates 0.0 from -0.0, which == would treat as equal although they print
      // differently.
      return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
    default: return a == b;
  }
}

// schema_hash, kept per tool with the inputs it was computed from: every turn hashes all
// tools again while they rarely change, and comparing the inputs costs a fraction of
// writing and hashing the schema. Emptied whole once it holds more tools than a large
// registry has.
std::string remembered_schema_hash(std::string_view server, std::string_view alias, std::string_view original_name,
                                   std::string_view description, const Json& input_schema) {
  constexpr std::size_t kKeptTools = 4096;
  struct Entry {
    std::string server, original_name, description;
    Json input_schema;
    std::string hash;
  };
  // Entries are keyed by alias, which is why an entry stores every hashed input except the alias
  // itself.
  struct HashCache {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> by_alias;
  };
  // Allocated once and deliberately not destroyed, so a thread still hashing while the process
  // exits does not meet a destroyed mutex or map.
  static auto* cache = new HashCache;
  {
    std::lock_guard held(cache->mutex);
    if (auto found = cache->by_alias.find(std::string(alias)); found != cache->by_alias.end()) {
      const Entry& e = found->second;
      if (e.server == server && e.original_name == original_name && e.description == description &&
          same_schema_json(e.input_schema, input_schema))
        return e.hash;
    }
  }
  // The lock is released while the schema is written out and hashed, so slow work does not block
  // other threads. Two threads may compute the same hash at once; the later one just overwrites
  // the entry.
  std::string hash = schema_hash(server, alias, original_name, description, input_schema);
  std::lock_guard held(cache->mutex);
  // The size is checked before inserting, so the map holds at most 4096 entries. Clearing
  // everything loses nothing but time, as each hash can be computed again.
  if (cache->by_alias.size() >= kKeptTools) cache->by_alias.clear();
  cache->by_alias.insert_or_assign(std::string(alias), Entry{std::string(server), std::string(original_name),
                                                             std::string(description), input_schema, hash});
  return hash;
}

// Identity comes first and schema fields last, so the closing cut drops field details before it
// touches names or the description. The definition must have a schema, because its pointer is
// dereferenced unchecked.
std::string embedding_text_of(const McpSchemaServer& server, const McpSchemaTool& tool,
                              const ToolDefinition& definition) {
  std::vector<std::string> lines;
  lines.push_back("server: " + server.name);
  lines.push_back("transport: " + server.transport);
  lines.push_back("tool_alias: " + tool.alias_name);
  lines.push_back("tool_name: " + tool.original_name);
  lines.push_back(concat("role: ", mcp_tool_role_title(tool.role)));
  // The summary's description, else the definition's.
  const std::string& description = trim(tool.description).empty() ? definition.description : tool.description;
  if (!trim(description).empty())
    lines.push_back("description: " + truncate_single_line(description, kDescriptionChars));
  std::vector<std::string> fields;
  collect_schema_fields(*definition.input_schema, std::nullopt, fields);
  if (fields.size() > kMaxSchemaFieldLines) fields.resize(kMaxSchemaFieldLines);
  const std::string joined_fields = join_texts(fields, "\n");
  if (!trim(joined_fields).empty()) lines.push_back("schema_fields:\n" + joined_fields);
  // Lines are joined with line feeds and then flattened to blanks, so the labels such as
  // "tool_name:" are what separates the parts in the final text.
  return truncate_single_line(join_texts(lines, "\n"), kEmbeddingTextChars);
}

}  // namespace

std::string_view mcp_tool_role_name(McpToolRole role) {
  // The enumerator's value is the index into the names, so the names must stand in the order of
  // those values.
  return JsonEnumNames<McpToolRole>::names[static_cast<std::size_t>(role)];
}

std::string_view mcp_tool_role_title(McpToolRole role) {
  switch (role) {
    case McpToolRole::Discovery: return "Discovery";
    case McpToolRole::Inspect: return "Inspect";
    case McpToolRole::Execute: return "Execute";
    case McpToolRole::Unknown: return "Unknown";
  }
  // Reached only for a value that matches no enumerator. Leaving out a default case lets compilers
  // warn when a new role is not handled above.
  return "Unknown";
}

// Takes the summaries by value and moves the strings out of them. A caller that still needs its
// summaries passes a copy.
std::vector<McpSchemaServer> schema_servers_from_summaries(std::vector<McpServerSummary> summaries) {
  std::vector<McpSchemaServer> servers;
  servers.reserve(summaries.size());
  for (McpServerSummary& summary : summaries) {
    McpSchemaServer server;
    server.name = std::move(summary.name);
    server.transport = std::move(summary.transport);
    server.enabled = summary.enabled;
    server.tool_count = summary.tool_count;
    server.last_error = std::move(summary.last_error);
    server.builtin = summary.pinned;
    server.tools.reserve(summary.tools.size());
    for (McpToolSummary& tool : summary.tools)
      server.tools.push_back(McpSchemaTool{std::move(tool.alias_name), std::move(tool.original_name),
                                           std::move(tool.description), tool.role});
    servers.push_back(std::move(server));
  }
  return servers;
}

std::vector<ToolDefinition> schema_tool_definitions(std::vector<McpCatalogTool> tools) {
  std::vector<ToolDefinition> definitions;
  definitions.reserve(tools.size());
  for (McpCatalogTool& tool : tools)
    definitions.push_back(
        ToolDefinition{std::move(tool.alias_name), std::move(tool.description), std::move(tool.input_schema)});
  return definitions;
}

bool is_active_schema_server(const McpSchemaServer& server) {
  return server.enabled && server.tool_count > 0 && !server.last_error.has_value();
}

bool is_indexable_schema_server(const McpSchemaServer& server) {
  return is_active_schema_server(server) && !server.builtin && !format_mcp_role_counts_of(server.tools).broker_like;
}

std::vector<SchemaIndexRow> schema_embedding_text(std::span<const McpSchemaServer> servers,
                                                  std::span<const ToolDefinition> definitions, SchemaHashes hashes,
                                                  SchemaTexts texts) {
  // The keys are views of the definitions' names, so the definitions must stay alive and unchanged
  // during the call. With two definitions of the same name, the first one is kept.
  std::map<std::string_view, const ToolDefinition*> by_name;
  for (const ToolDefinition& definition : definitions) by_name.try_emplace(definition.name, &definition);
  std::vector<SchemaIndexRow> rows;
  for (const McpSchemaServer& server : servers) {
    if (!is_indexable_schema_server(server)) continue;
    for (const McpSchemaTool& tool : server.tools) {
      auto found = by_name.find(tool.alias_name);
      // A tool listed in a summary but without a definition has no schema to index, so it yields
      // no row.
      if (found == by_name.end()) continue;
      const ToolDefinition& definition = *found->second;
      rows.push_back(SchemaIndexRow{
          server.name, tool.alias_name, tool.original_name, tool.description, std::string(mcp_tool_role_name(tool.role)),
          hashes == SchemaHashes::computed ? remembered_schema_hash(server.name, tool.alias_name, tool.original_name,
                                                                    tool.description, *definition.input_schema)
                                           : std::string(),
          texts == SchemaTexts::computed ? embedding_text_of(server, tool, definition) : std::string()});
    }
  }
  // Stable, so rows with equal aliases keep the order of their servers and tools, and the same
  // input gives the same list.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const SchemaIndexRow& a, const SchemaIndexRow& b) { return a.alias_name < b.alias_name; });
  return rows;
}

std::string truncate_single_line(std::string_view text, std::size_t max_chars) {
  // The length is measured before trimming and the dots are added after it. With a limit of 5,
  // "hello world" becomes "hello...", while "hello" stays as it is.
  if (scalar_count(text) > max_chars)
    return line_feeds_as_blanks(trim(first_chars(text, max_chars))) + "...";
  return line_feeds_as_blanks(trim(text));
}

void collect_schema_fields(const Json& schema, const std::optional<std::string>& prefix,
                           std::vector<std::string>& lines) {
  // The list is shared by the whole recursion, so its size is the common budget. This check ends a
  // nested call at once when earlier branches have filled it.
  if (lines.size() >= kMaxSchemaFieldLines) return;
  if (const Json* properties = json_member(schema, "properties"); properties != nullptr && properties->is_object()) {
    // Json keeps object members in key order.
    for (const auto& [key, property] : properties->items()) {
      if (lines.size() >= kMaxSchemaFieldLines) return;
      // An absent or empty prefix means the top level. A property "filter" with a nested "id"
      // gives "- filter ..." and then "- filter.id ...".
      const std::string path = prefix && !prefix->empty() ? *prefix + "." + key : key;
      std::string line = "- " + path + schema_field_type(property);
      if (const Json* description = json_member(property, "description");
          description != nullptr && description->is_string())
        line += " desc=" + truncate_single_line(description->get<std::string>(), kFieldDescriptionChars);
      line += schema_field_enum(property);
      lines.push_back(std::move(line));
      // The property is treated as a schema of its own, so its nested properties and its oneOf,
      // anyOf and allOf branches are listed under its path.
      collect_schema_fields(property, path, lines);
    }
  }
  for (std::string_view combinator : {"oneOf", "anyOf", "allOf"}) {
    const Json* items = json_member(schema, combinator);
    if (items == nullptr || !items->is_array() || items->empty()) continue;
    // The branches describe the same value as the schema around them, so the prefix is passed on
    // unchanged. A property that occurs in two branches is listed twice.
    for (const Json& item : *items) collect_schema_fields(item, prefix, lines);
  }
}

std::string canonical_json_text(const Json& value) { return to_json_text(value); }

std::string schema_hash(std::string_view server, std::string_view alias, std::string_view original_name,
                        std::string_view description, const Json& input_schema) {
  // Stored hashes are compared with fresh ones, so changing the order, the separators or the JSON
  // form makes every stored hash differ.
  return sha256_hex(concat(server, "\n", alias, "\n", original_name, "\n", description, "\n",
                           canonical_json_text(input_schema)));
}

}  // namespace halvet
