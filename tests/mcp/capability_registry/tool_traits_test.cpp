// Search, fetch and web-search traits of tool schemas.
#include "mcp/capability_registry/tool_traits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvet {
namespace {

// Keys are stored as written, without normalisation, so cases can pass spellings such as "topK" or
// " Search-Strategy " and exercise the cleaning done when the schema is read.
Json traits_schema_with(const std::vector<std::string>& keys) {
  Json properties = Json::object();
  for (const std::string& key : keys) properties[key] = Json{{"type", "string"}};
  return Json{{"type", "object"}, {"properties", properties}};
}

// Letters are lowered in ASCII only, so the capital in "Äb_C" survives. An underscore or hyphen
// turns into one space without merging, which is why "a__b" keeps two. Trimming covers Unicode
// white space such as U+3000. Camel case is not split: "semanticQuery" becomes "semanticquery", a
// different key from "semantic query".
TEST(CapabilityText, NormalisationTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"semantic_query", "semantic query"}, {"Semantic-Query", "semantic query"}, {"semanticQuery", "semanticquery"},
      {"top_k", "top k"},                   {"a__b", "a  b"},                     {" Search-Strategy ", "search strategy"},
      {"\u3000Key_Type\n", "key type"},     {"Äb_C", "Äb c"},                     {"", ""},
  };
  for (const auto& [text, normalised] : cases) EXPECT_EQ(normalize_capability_text(text), normalised) << text;
}

TEST(CapabilityText, FieldKeysFollowCombinatorsButNotNesting) {
  // Has one example of each path. The keys "inner" and "item_key" sit inside a property's own
  // schema and must stay out, while "deep-key" is reached through an anyOf within a oneOf. The
  // string in anyOf, the array used as properties and the $ref add nothing and do not stop the
  // walk.
  const Json schema = Json::parse(R"({
    "properties": {"Query": {"type": "object", "properties": {"inner": {"type": "string"}}},
                   "list": {"type": "array", "items": {"properties": {"item_key": {}}}}},
    "oneOf": [{"properties": {"top_k": {}}}, {"anyOf": [{"properties": {"deep-key": {}}}]}],
    "anyOf": [{"properties": {"filters": {}}}, "not a schema"],
    "allOf": [{"properties": []}, {"properties": {"Key_Type": {}}}],
    "$ref": "#/definitions/other"})");
  SchemaFieldKeys keys;
  collect_schema_field_keys(schema, keys);
  // Keys are stored in normalised form, so "top_k" appears as "top k" and "Query" as "query". Code
  // that looks up a key in this set has to use that form.
  EXPECT_EQ(keys, (SchemaFieldKeys{"query", "list", "top k", "deep key", "filters", "key type"}));

  // Keys are added to what the set holds; a schema that is not an object adds nothing.
  collect_schema_field_keys(Json::array({schema}), keys);
  collect_schema_field_keys(Json("query"), keys);
  EXPECT_EQ(keys.size(), 6u);
}

// Server, tool and description are normalised one by one and then joined with spaces. An empty
// description still leaves its separator, hence the trailing space in the first result; trimming
// the joined text would remove it. A name without the MCP form, such as "files", adds nothing
// itself, and an explicit server and tool are used in place of the name.
TEST(CapabilityText, KeywordTextKeepsEveryPlace) {
  EXPECT_EQ(capability_keyword_text(build_tool_capability("mcp_Srv__Web_Search", "", std::nullopt)), "srv web search ");
  EXPECT_EQ(capability_keyword_text(build_tool_capability("files", " Read_Files ", std::nullopt)), "read files");
  EXPECT_EQ(capability_keyword_text(build_tool_capability("x", "Find-it", std::nullopt, std::string("srv"),
                                                          std::string("Tool_A"))),
            "srv tool a find it");
}

TEST(CapabilityText, MetaToolKeys) {
  // "query" is present each time to show that a single meta key is enough, even beside an ordinary
  // search key.
  for (const char* key : {"tool", "tools", "tool name", "tool names", "arguments", "detail level", "schema", "fields"})
    EXPECT_TRUE(is_meta_tool_schema(SchemaFieldKeys{"query", key})) << key;
  // The check compares normalised keys exactly and does no cleaning of its own: "tool_name" is not
  // "tool name", and neither is "toolname".
  EXPECT_FALSE(is_meta_tool_schema(SchemaFieldKeys{"query", "tool_name", "toolname", "topk"}));
  EXPECT_FALSE(is_meta_tool_schema(SchemaFieldKeys{}));
}

// The scores come last and default to 0, so a case that expects Other can stop after its kind and
// still assert that none of the three traits match.
struct TraitCase {
  const char* label;
  std::string name;
  std::string description;
  Json schema;
  std::optional<McpToolRole> role;  // none: classified from the name, description and schema
  SearchFetchToolKind kind;
  std::uint32_t search = 0, fetch = 0, web = 0;  // 0: the trait does not match
};

TEST(SearchFetchTraits, TraitTable) {
  using R = McpToolRole;
  using K = SearchFetchToolKind;
  // "topK" normalises to "topk", which counts for search. The spelling "top_k" becomes "top k" and
  // does not, as the second case shows.
  const Json search_schema = traits_schema_with({"query", "topK"});
  // Scores add up by key. For fetch, keys with key_type give 6, include_images lifts that to 8,
  // compress to 9, and module with modules to 11. For web search, query with include_domains gives
  // 5, and three more web fields give 8. A tool can match several traits, so the kind follows an
  // order: search before fetch, fetch before web search. Query with a web field makes the search
  // trait itself fail, which is how such a tool reaches WebSearch despite topk.
  const TraitCase cases[] = {
      {"query and topK", "mcp_srv__lookup", "", search_schema, R::Unknown, K::Search, 6, 0, 0},
      {"camel case and top_k count for nothing", "mcp_srv__lookup", "", traits_schema_with({"semanticQuery", "top_k"}),
       R::Discovery, K::Other},
      {"every search weight", "mcp_srv__lookup", "",
       traits_schema_with({"semantic_query", "query", "keywords", "search_strategy", "filters", "topk", "sources",
                           "date_from", "date_to"}),
       R::Discovery, K::Search, 21, 0, 0},
      {"dates alone do not rank a query", "mcp_srv__lookup", "", traits_schema_with({"query", "date_from"}), R::Discovery,
       K::Other},
      {"keywords with sources and one date", "mcp_srv__lookup", "",
       traits_schema_with({"keywords", "sources", "date_to"}), R::Unknown, K::Search, 5, 0, 0},
      {"search strategy alone", "mcp_srv__lookup", "", traits_schema_with({" Search-Strategy "}), R::Unknown, K::Search,
       3, 0, 0},
      {"oneOf branches", "mcp_srv__lookup", "",
       Json{{"oneOf", Json::array({traits_schema_with({"query"}), traits_schema_with({"filters"})})}}, R::Unknown,
       K::Search, 7, 0, 0},
      {"query and a web field", "mcp_srv__lookup", "", traits_schema_with({"query", "include_domains"}), R::Unknown,
       K::WebSearch, 0, 0, 5},
      {"web fields beat a search schema", "mcp_srv__lookup", "",
       traits_schema_with({"query", "topk", "include_domains", "exclude_domains", "topic", "search_depth"}), R::Unknown,
       K::WebSearch, 0, 0, 8},
      {"web fields without query", "mcp_srv__lookup", "", traits_schema_with({"include_domains", "topic"}),
       R::Discovery, K::Other},
      {"web wording", "mcp_srv__web_search", "", traits_schema_with({"query"}), R::Discovery, K::WebSearch, 0, 0, 4},
      {"web wording classified as discovery", "mcp_srv__web_search", "", traits_schema_with({"query"}), std::nullopt,
       K::WebSearch, 0, 0, 4},
      {"web wording needs the discovery role", "mcp_srv__web_search", "", traits_schema_with({"query"}), R::Unknown,
       K::Other},
      {"web wording excluded by a document word", "mcp_srv__finder", "Find patents on the web",
       traits_schema_with({"query"}), R::Discovery, K::Other},
      {"web wording excluded by a document key", "mcp_srv__web_search", "", traits_schema_with({"query", "urls"}),
       R::Discovery, K::Other},
      {"overlapping web words each count", "mcp_srv__web_lookup", "Search any website", traits_schema_with({"query"}),
       R::Discovery, K::WebSearch, 0, 0, 7},
      {"web wording without a verb", "mcp_srv__news_feed", "Latest online news", traits_schema_with({"query"}),
       R::Discovery, K::Other},
      {"keys and key_type", "mcp_srv__get_docs", "", traits_schema_with({"keys", "key_type"}), R::Unknown, K::Fetch, 0,
       6, 0},
      {"fetch extras", "mcp_srv__get_docs", "",
       traits_schema_with({"keys", "key_type", "include_images", "compress"}), R::Unknown, K::Fetch, 0, 9, 0},
      {"every fetch extra", "mcp_srv__get_docs", "",
       traits_schema_with({"keys", "key-type", "include_images", "compress", "module", "modules"}), R::Discovery,
       K::Fetch, 0, 11, 0},
      {"keys without key_type", "mcp_srv__get_docs", "", traits_schema_with({"keys"}), R::Unknown, K::Other},
      {"fetch comes before web search", "mcp_srv__get_docs", "",
       traits_schema_with({"keys", "key_type", "query", "include_images"}), R::Unknown, K::Fetch, 0, 8, 5},
      {"search and fetch at once", "mcp_srv__docs", "", traits_schema_with({"query", "topk", "keys", "key_type"}),
       R::Unknown, K::Search, 6, 6, 0},
      {"meta tool", "mcp_srv__lookup", "", traits_schema_with({"tool_name", "arguments", "query", "topk"}), R::Discovery,
       K::Other},
      {"execute role", "mcp_srv__lookup", "", search_schema, R::Execute, K::Other},
      {"inspect role", "mcp_srv__lookup", "", search_schema, R::Inspect, K::Other},
      {"inspect role by classification", "mcp_srv__describe_tool", "", search_schema, std::nullopt, K::Other},
      {"not an MCP tool", "search", "Search the web", traits_schema_with({"query", "topk", "include_domains"}),
       R::Discovery, K::Other},
      {"empty schema object", "mcp_srv__lookup", "", Json::object(), R::Discovery, K::Other},
      {"empty properties", "mcp_srv__lookup", "", Json{{"properties", Json::object()}}, R::Discovery, K::Other},
  };
  for (const TraitCase& c : cases) {
    SCOPED_TRACE(c.label);
    // An empty role lets the builder classify the tool itself; a given role is used as it stands.
    // That allows a case to pair one name and schema with different roles, as the two web_search
    // cases with Discovery and Unknown do.
    const ToolCapability capability =
        build_tool_capability(c.name, c.description, c.schema, std::nullopt, std::nullopt, c.role);
    // Compares flag and score together, so a trait that does not match must also report a score of
    // 0.
    EXPECT_EQ(is_search_capability(capability), (TraitMatch{c.search > 0, c.search}));
    EXPECT_EQ(has_fetch_key_arguments(capability), (TraitMatch{c.fetch > 0, c.fetch}));
    EXPECT_EQ(is_web_search_capability(capability), (TraitMatch{c.web > 0, c.web}));
    // The kind is checked beside the raw scores because it can hide a match: the case with keys,
    // key_type, query and include_images is Fetch although its web score is 5.
    EXPECT_EQ(classify_search_fetch_tool(capability), c.kind);
  }
}

// Two conditions must hold. The gate wants an MCP tool with at least one field key, no meta key
// and no execute role; the words patent or paper must then appear in the server name, tool name or
// description.
TEST(SearchFetchTraits, PatentOrPaperNeedsTheGateAndTheWords) {
  using R = McpToolRole;
  struct Case {
    const char* label;
    std::string name, description;
    Json schema;
    R role;
    bool expected;
  };
  // The four cases that fail at the gate all have "Patent lookup" as description, so the wording
  // cannot be what rejects them. The key "id" earns no search or fetch score, which shows that
  // this trait does not depend on those.
  const Case cases[] = {
      {"patent in the description", "mcp_srv__lookup", "Patent lookup", traits_schema_with({"id"}), R::Unknown, true},
      {"paper in the tool name", "mcp_srv__paper_by_id", "", traits_schema_with({"id"}), R::Discovery, true},
      {"paper in the server name", "mcp_papers__get", "", traits_schema_with({"id"}), R::Unknown, true},
      {"no such word", "mcp_srv__lookup", "Company records", traits_schema_with({"id"}), R::Unknown, false},
      {"execute role", "mcp_srv__lookup", "Patent lookup", traits_schema_with({"id"}), R::Execute, false},
      {"meta tool", "mcp_srv__lookup", "Patent lookup", traits_schema_with({"tool"}), R::Unknown, false},
      {"no keys", "mcp_srv__lookup", "Patent lookup", Json::object(), R::Unknown, false},
      {"not an MCP tool", "patents", "Patent lookup", traits_schema_with({"id"}), R::Unknown, false},
  };
  for (const Case& c : cases) {
    const ToolCapability capability =
        build_tool_capability(c.name, c.description, c.schema, std::nullopt, std::nullopt, c.role);
    // The result is a plain bool with no score, unlike the other traits.
    EXPECT_EQ(is_patent_or_paper_capability(capability), c.expected) << c.label;
  }
}

}  // namespace
}  // namespace halvet
