#include "mcp/capability_registry/tool_traits.h"

#include <array>

#include "infra/text.h"

namespace halvet {
namespace {

constexpr std::array<std::string_view, 8> kMetaToolKeys = {"tool",        "tools",        "tool name", "tool names",
                                                          "arguments",   "detail level", "schema",    "fields"};

// Web-search fields of a schema, in their fixed order.
constexpr std::array<std::string_view, 12> kWebSearchFields = {
    "include domains", "exclude domains", "topic",       "search depth",        "time range",
    "start date",      "end date",        "country",     "include raw content", "include images",
    "include favicon", "include image descriptions"};

// Keys that mark a document search or fetch tool, which the wording route never takes for
// web search.
constexpr std::array<std::string_view, 9> kWebWordingExcludedKeys = {
    "semantic query", "keywords", "filters", "sources", "topk", "keys", "key type", "urls", "patent numbers"};
constexpr std::array<std::string_view, 12> kWebWordingExcludedWords = {
    "patent", "paper",     "literature", "document", "markdown", "fetch",
    "download", "full text", "prior art", "assignee", "ipc",      "claim"};
constexpr std::array<std::string_view, 6> kWebSearchVerbs = {"search", "lookup", "find", "query", "browse", "explore"};
constexpr std::array<std::string_view, 13> kWebWords = {
    "web",  "internet",    "online",      "website",             "site",       "page",  "public web",
    "news", "source url",  "source urls", "current information", "grounding", "google"};

bool schema_has_key(const SchemaFieldKeys& keys, std::string_view key) { return keys.find(key) != keys.end(); }

template <std::size_t N>
bool schema_has_any_key(const SchemaFieldKeys& keys, const std::array<std::string_view, N>& wanted) {
  for (std::string_view key : wanted) {
    if (schema_has_key(keys, key)) return true;
  }
  return false;
}

template <std::size_t N>
std::uint32_t count_trait_words(std::string_view text, const std::array<std::string_view, N>& words) {
  std::uint32_t count = 0;
  for (std::string_view word : words) count += contains_text(text, word) ? 1 : 0;
  return count;
}

// The gate all three traits share; on success `keys` holds the schema's field keys.
bool passes_trait_gate(const ToolCapability& capability, SchemaFieldKeys& keys) {
  if (!capability.is_mcp) return false;
  if (capability.role == McpToolRole::Inspect || capability.role == McpToolRole::Execute) return false;
  collect_schema_field_keys(*capability.input_schema, keys);
  return !keys.empty() && !is_meta_tool_schema(keys);
}

TraitMatch trait_score(std::uint32_t score) { return TraitMatch{true, score}; }

}  // namespace

std::string normalize_capability_text(std::string_view text) {
  std::string out = ascii_lower(trim(text));
  for (char& c : out) {
    if (c == '-' || c == '_') c = ' ';
  }
  return out;
}

void collect_schema_field_keys(const Json& schema, SchemaFieldKeys& keys) {
  if (!schema.is_object()) return;
  if (auto properties = schema.find("properties"); properties != schema.end() && properties->is_object()) {
    for (const auto& [name, value] : properties->items()) keys.insert(normalize_capability_text(name));
  }
  for (const char* combinator : {"oneOf", "anyOf", "allOf"}) {
    auto branches = schema.find(combinator);
    if (branches == schema.end() || !branches->is_array()) continue;
    for (const Json& branch : *branches) collect_schema_field_keys(branch, keys);
  }
}

std::string capability_keyword_text(const ToolCapability& capability) {
  std::string text;
  if (capability.server) text = normalize_capability_text(*capability.server) + " ";
  if (capability.original_name) text += normalize_capability_text(*capability.original_name) + " ";
  text += normalize_capability_text(capability.description);
  return text;
}

bool is_meta_tool_schema(const SchemaFieldKeys& keys) { return schema_has_any_key(keys, kMetaToolKeys); }

TraitMatch is_search_capability(const ToolCapability& capability) {
  SchemaFieldKeys keys;
  if (!passes_trait_gate(capability, keys) || is_web_search_capability(capability).matched) return {};
  const bool semantic = schema_has_key(keys, "semantic query");
  const bool query = schema_has_key(keys, "query");
  const bool keywords = schema_has_key(keys, "keywords");
  const bool strategy = schema_has_key(keys, "search strategy");
  const bool filters = schema_has_key(keys, "filters");
  const bool topk = schema_has_key(keys, "topk");
  const bool sources = schema_has_key(keys, "sources");
  const bool dates = schema_has_key(keys, "date from") || schema_has_key(keys, "date to") || schema_has_key(keys, "start date") ||
                     schema_has_key(keys, "end date");
  if (!((semantic || query || keywords || strategy) && (topk || sources || filters || strategy))) return {};
  const std::uint32_t score = (semantic ? 4 : 0) + (query ? 4 : 0) + (keywords ? 2 : 0) + (strategy ? 3 : 0) +
                              (filters ? 3 : 0) + (topk ? 2 : 0) + (sources ? 2 : 0) + (dates ? 1 : 0);
  return trait_score(score);
}

TraitMatch has_fetch_key_arguments(const ToolCapability& capability) {
  SchemaFieldKeys keys;
  if (!passes_trait_gate(capability, keys)) return {};
  if (!schema_has_key(keys, "keys") || !schema_has_key(keys, "key type")) return {};
  std::uint32_t score = 6;
  if (schema_has_key(keys, "include images")) score += 2;
  for (std::string_view extra : {"compress", "module", "modules"}) score += schema_has_key(keys, extra) ? 1 : 0;
  return trait_score(score);
}

TraitMatch is_web_search_capability(const ToolCapability& capability) {
  SchemaFieldKeys keys;
  if (!passes_trait_gate(capability, keys)) return {};
  const bool has_query = schema_has_key(keys, "query");
  std::uint32_t web_fields = 0;
  for (std::string_view field : kWebSearchFields) web_fields += schema_has_key(keys, field) ? 1 : 0;
  if (web_fields > 0) return has_query ? trait_score(4 + web_fields) : TraitMatch{};

  // No web field: the tool's own words may still say it searches the web.
  if (!has_query || capability.role != McpToolRole::Discovery) return {};
  if (schema_has_any_key(keys, kWebWordingExcludedKeys)) return {};
  const std::string text = capability_keyword_text(capability);
  if (count_trait_words(text, kWebWordingExcludedWords) > 0) return {};
  const std::uint32_t verbs = count_trait_words(text, kWebSearchVerbs);
  const std::uint32_t web_words = count_trait_words(text, kWebWords);
  if (verbs == 0 || web_words == 0) return {};
  return trait_score(verbs + web_words + 2);
}

SearchFetchToolKind classify_search_fetch_tool(const ToolCapability& capability) {
  if (is_search_capability(capability).matched) return SearchFetchToolKind::Search;
  if (has_fetch_key_arguments(capability).matched) return SearchFetchToolKind::Fetch;
  if (is_web_search_capability(capability).matched) return SearchFetchToolKind::WebSearch;
  return SearchFetchToolKind::Other;
}

bool is_patent_or_paper_capability(const ToolCapability& capability) {
  SchemaFieldKeys keys;
  if (!passes_trait_gate(capability, keys)) return false;
  const std::string text = capability_keyword_text(capability);
  return contains_text(text, "patent") || contains_text(text, "paper");
}

}  // namespace halvet
