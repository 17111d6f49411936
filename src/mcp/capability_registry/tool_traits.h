#pragma once
// Search, fetch and web-search traits of a tool, read from its input schema: the field names
// of the schema (and, for web search, the words of its server name, tool name and
// description) decide whether a tool searches documents, fetches documents by key or searches
// the web, and score how well it fits. Pure functions; nothing is cached between calls.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "mcp/capability_registry/capability_registry.h"

namespace halvet {

// The normalised property names of one input schema.
using SchemaFieldKeys = std::set<std::string, std::less<>>;

// A trait's verdict: the score is 0 whenever the trait does not match.
struct TraitMatch {
  bool matched = false;
  std::uint32_t score = 0;
  bool operator==(const TraitMatch&) const = default;
};

enum class SearchFetchToolKind { Search, Fetch, WebSearch, Other };

template <>
struct JsonEnumNames<SearchFetchToolKind> {
  static constexpr std::string_view names[] = {"search", "fetch", "web_search", "other"};
};

// Trimmed (Unicode white space), ASCII lower-cased, every "-" and "_" turned into a blank.
// Nothing else: "semanticQuery" stays "semanticquery", "top_k" becomes "top k".
std::string normalize_capability_text(std::string_view text);

// Adds the normalised names of the schema's top-level "properties", then those of each
// branch of "oneOf", "anyOf" and "allOf" (recursively, by the same rule). Nested objects,
// "items" and references are not looked into; a non-object schema adds nothing.
void collect_schema_field_keys(const Json& schema, SchemaFieldKeys& keys);

// The normalised server name (when present), original tool name (when present) and
// description, joined with one blank; an empty description keeps its place.
std::string capability_keyword_text(const ToolCapability& capability);

// True for the schema of a broker or meta tool that runs or describes other tools.
bool is_meta_tool_schema(const SchemaFieldKeys& keys);

// The three traits. None matches a non-MCP tool, an inspect or execute tool, an empty key
// set or a meta-tool schema. A web-search tool is never a search tool.
TraitMatch is_search_capability(const ToolCapability& capability);
TraitMatch has_fetch_key_arguments(const ToolCapability& capability);
TraitMatch is_web_search_capability(const ToolCapability& capability);

// Search, else fetch, else web search, else other.
SearchFetchToolKind classify_search_fetch_tool(const ToolCapability& capability);

// A tool that passes the traits' common gate and whose keyword text names patents or
// papers. Tool-call execution asks it only after the search and fetch traits.
bool is_patent_or_paper_capability(const ToolCapability& capability);

}  // namespace halvet
