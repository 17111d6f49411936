/*
 * Holds the tool catalogue to hand-written JSON fixtures and to rules that span all tools.
 * build_tool_catalogue supplies the definitions, tool_definition_json_text writes them out, and
 * the result is compared with the fixture of the same position in kCatalogueOrder, after the
 * managed Python version has been filled in. Separate tests check the fixtures themselves, so an
 * error in a fixture can be told from one in the code. The remaining tests feed small inputs to
 * the definition writer and to the helpers that add lineage properties.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "infra/version.h"
#include "support/test_support.h"
#include "tools/catalogue/tool_catalogue.h"

namespace halvet {
namespace {

namespace fs = std::filesystem;
using testing::slurp;

const std::vector<std::string> kCatalogueOrder = {"web_fetch", "files",  "office", "skills", "mcp",
                                                  "python",    "runtime", "exec",  "ask",    "scheduler",
                                                  "user",      "images", "stat",   "report"};
// These four go together: a tool's schema has all of them or none.
const std::vector<std::string> kLineageProperties = {"source_artifact_refs", "input_artifact_refs",
                                                     "derived_from_refs", "lineage_confidence"};

// The hand-written serialised definition of one tool: pretty-printed with two spaces, a
// line feed at the end.
std::string fixture_text(const std::string& name) {
  // The path starts from the source directory fixed at build time, so the tests do not depend on
  // the directory they are run from.
  const fs::path file = fs::path(HALVET_SOURCE_DIR) / "tests" / "tools" / "catalogue" / "fixtures" / (name + ".json");
  // Fixtures carry a placeholder for the version, so a change of kManagedPythonVersion needs no
  // edit to them.
  return replace_all_text(slurp(file), "@MANAGED_PYTHON_VERSION@", kManagedPythonVersion);
}

// The fixture read with its key order kept.
nlohmann::ordered_json fixture_json(const std::string& name) { return nlohmann::ordered_json::parse(fixture_text(name)); }

// Every "required" list anywhere in a schema.
void each_required_name(const Json& value, const std::function<void(const std::string&)>& fn) {
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      // The array check matters because a schema may also have a property called "required", whose
      // value is an object. Such a member is not read as a list of names, only searched further by
      // the call below.
      if (key == "required" && member.is_array()) {
        for (const Json& name : member) fn(name.get<std::string>());
      }
      each_required_name(member, fn);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) each_required_name(element, fn);
  }
}

// Every number anywhere in a value.
void each_number(const Json& value, const std::function<void(const Json&)>& fn) {
  if (value.is_number()) fn(value);
  // Covers arrays and objects alike; iterating an object yields its values, so keys are not
  // visited.
  if (value.is_structured()) {
    for (const Json& element : value) each_number(element, fn);
  }
}

TEST(ToolCatalogue, EveryDefinitionEqualsItsFixtureByteForByte) {
  const std::vector<ToolDefinition> catalogue = build_tool_catalogue();
  // Stops the test on a length mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(catalogue.size(), kCatalogueOrder.size());
  for (std::size_t i = 0; i < catalogue.size(); ++i) {
    SCOPED_TRACE(kCatalogueOrder[i]);
    EXPECT_EQ(catalogue[i].name, kCatalogueOrder[i]);
    const std::string fixture = fixture_text(kCatalogueOrder[i]);
    // An empty text would make the parse below throw; this ends the test with a plain failure for
    // the named tool.
    ASSERT_FALSE(fixture.empty());
    // Pretty form against the file itself; compact form against the file's content
    // without layout, its key order kept.
    EXPECT_EQ(tool_definition_json_text(catalogue[i], 2) + "\n", fixture);
    // The fixture is parsed as ordered_json because plain Json would sort the keys and hide a
    // difference in their order.
    EXPECT_EQ(tool_definition_json_text(catalogue[i]), fixture_json(kCatalogueOrder[i]).dump());
  }
}

// The figures the texts are known by: a wrong copy of a description or a missing property
// in a fixture shows here before it is compared with the code.
TEST(ToolCatalogue, FixturesHoldTheKnownFigures) {
  const std::string skills = fixture_json("skills")["description"].get<std::string>();
  EXPECT_EQ(skills.size(), 567u);
  // Bytes and Unicode scalars differ by two, so the text is not pure ASCII; one three-byte
  // character such as a long dash accounts for that gap.
  EXPECT_EQ(scalar_count(skills), 565u);
  EXPECT_EQ(fixture_json("report")["description"].get<std::string>().size(), 821u);
  EXPECT_EQ(fixture_json("files")["input_schema"]["properties"].size(), 22u);
  EXPECT_EQ(fixture_json("python")["input_schema"]["properties"].size(), 13u);
  EXPECT_EQ(fixture_json("exec")["input_schema"]["properties"].size(), 16u);
  EXPECT_EQ(fixture_json("skills")["input_schema"]["properties"].size(), 26u);
  EXPECT_EQ(fixture_json("mcp")["input_schema"]["properties"].size(), 13u);
  for (const std::string& name : kCatalogueOrder) {
    SCOPED_TRACE(name);
    const auto fixture = fixture_json(name);
    std::vector<std::string> keys;
    for (const auto& [key, value] : fixture.items()) keys.push_back(key);
    // Comparing vectors checks the order of the keys as well as their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "input_schema"}));
  }
}

// A Python version the catalogue names is the one environments are built with.
TEST(ToolCatalogue, NamesNoPythonVersionButTheManagedOne) {
  // Finds "3." followed by digits at word boundaries: "3.11" matches, while "13.1" does not, as no
  // boundary lies between the 1 and the 3.
  const std::regex version(R"(\b3\.[0-9]+\b)");
  std::size_t named = 0;
  for (const ToolDefinition& tool : build_tool_catalogue()) {
    SCOPED_TRACE(tool.name);
    // Kept in a named variable because the regex iterator and its matches point into this string.
    const std::string text = tool_definition_json_text(tool);
    // `named` counts matches across all tools. On failure the message shows 80 characters starting
    // 60 before the match, or from the start of the text when the match lies closer than that.
    for (std::sregex_iterator it(text.begin(), text.end(), version), end; it != end; ++it, ++named)
      EXPECT_EQ(it->str(), kManagedPythonVersion) << text.substr(it->position() > 60 ? it->position() - 60 : 0, 80);
  }
  // If no version were found, the loop would check nothing and still pass; this demands at least
  // two matches.
  EXPECT_GE(named, 2u);
}

TEST(ToolCatalogue, SchemaConventionsHoldForEveryTool) {
  for (const ToolDefinition& tool : build_tool_catalogue()) {
    SCOPED_TRACE(tool.name);
    const Json& schema = *tool.input_schema;
    EXPECT_EQ(schema.at("type"), "object");
    // These two schemas must not mention additionalProperties at any depth, as the search runs
    // over the whole text. The others must set it to false at the top level.
    const bool open = tool.name == "ask" || tool.name == "user";
    if (open) {
      EXPECT_EQ(to_json_text(schema).find("additionalProperties"), std::string::npos);
    } else {
      EXPECT_EQ(schema.at("additionalProperties"), false);
    }
    const bool lineage = tool.name == "files" || tool.name == "python" || tool.name == "exec";
    for (const std::string& property : kLineageProperties) {
      // Comparing with `lineage` tests both directions: the properties are present in files,
      // python and exec, and absent everywhere else.
      EXPECT_EQ(schema.at("properties").contains(property), lineage) << property;
    }
    // Lineage stays optional, so its names may not appear in a "required" list, nested ones
    // included.
    each_required_name(schema, [&](const std::string& required) {
      for (const std::string& property : kLineageProperties) EXPECT_NE(required, property);
    });
    // Refuses negative and fractional numbers, and also signed storage: a plain int put into a
    // Json value counts as signed and fails here although it prints the same.
    each_number(schema, [](const Json& number) { EXPECT_TRUE(number.is_number_unsigned()) << number.dump(); });
  }
}

TEST(ToolCatalogue, EachCallBuildsEqualIndependentValues) {
  std::vector<ToolDefinition> first = build_tool_catalogue();
  const std::vector<ToolDefinition> second = build_tool_catalogue();
  EXPECT_EQ(first, second);
  // Changes a nested schema value and a description in the first catalogue. The second catalogue
  // and a newly built one must stay equal, so neither may share state that an edit can reach.
  first[1].input_schema.edit()["properties"].erase("action");
  first[0].description.clear();
  EXPECT_EQ(build_tool_catalogue(), second);
  // Shows that the edits took effect; without it the equality above could hold because nothing had
  // changed.
  EXPECT_NE(first, second);
}

TEST(ToolDefinitionText, CompactFormKeepsTheRecordOrderAndWritesTextAsItIs) {
  const ToolDefinition tool{"b\"x", "dash — and \\ tab\t", Json::parse(R"({"z":1,"a":[true,null]})")};
  EXPECT_EQ(tool_definition_json_text(tool),
            "{\"name\":\"b\\\"x\",\"description\":\"dash — and \\\\ tab\\t\",\"input_schema\":{\"a\":[true,null],\"z\":1}}");
  EXPECT_EQ(tool_definition_json_text(tool, 2),
            "{\n  \"name\": \"b\\\"x\",\n  \"description\": \"dash — and \\\\ tab\\t\",\n  \"input_schema\": {\n"
            "    \"a\": [\n      true,\n      null\n    ],\n    \"z\": 1\n  }\n}");
  EXPECT_EQ(tool_definition_json_text(ToolDefinition{"n", "", Json()}), R"({"name":"n","description":"","input_schema":null})");
}

// ---- Lineage properties -----------------------------------------------------------------

TEST(LineageProperties, ListSchemaHasItsFixedShape) {
  EXPECT_EQ(to_json_text(lineage_ref_list_schema("Refs \"x\".")),
            R"({"description":"Refs \"x\".","items":{"type":"string"},"maxItems":12,"type":"array"})");
}

TEST(LineageProperties, AddedOnlyToAnObjectWithObjectProperties) {
  // The four definitions in sorted order, with an opening brace but no closing one, so that a case
  // can append further text.
  const std::string added =
      R"({"derived_from_refs":{"description":"Optional for derived outputs. Intermediate file, handle, or tool-result refs the output was derived from.","items":{"type":"string"},"maxItems":12,"type":"array"},)"
      R"("input_artifact_refs":{"description":"Optional for derived outputs. Artifact refs or handle refs for materialized input files consumed by the tool.","items":{"type":"string"},"maxItems":12,"type":"array"},)"
      R"("lineage_confidence":{"description":"Set to explicit when source_artifact_refs, input_artifact_refs, or derived_from_refs were intentionally declared by the caller.","enum":["explicit"],"type":"string"},)"
      R"("source_artifact_refs":{"description":"Optional for derived outputs. Artifact refs for original evidence/tool results used as upstream sources.","items":{"type":"string"},"maxItems":12,"type":"array"})";
  struct Case {
    const char* label;
    std::string schema;
    std::string expected;
  };
  // A schema that is not an object, or whose "properties" is missing or not an object, comes back
  // unchanged. In the last case substr(1) drops the opening brace so the definitions follow "a",
  // which sorts before them. Existing lineage entries are replaced there, but "required" keeps its
  // lineage_confidence, as the helper leaves that list alone.
  const std::vector<Case> cases = {
      {"array", R"([1,2])", R"([1,2])"},
      {"string", R"("schema")", R"("schema")"},
      {"null", "null", "null"},
      {"object without properties", R"({"type":"object"})", R"({"type":"object"})"},
      {"properties not an object", R"({"properties":[],"required":["a"]})", R"({"properties":[],"required":["a"]})"},
      {"properties null", R"({"properties":null})", R"({"properties":null})"},
      {"empty properties", R"({"properties":{}})", R"({"properties":)" + added + "}}"},
      {"own lineage definitions replaced, the rest kept",
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"},"lineage_confidence":{"type":"integer"},)"
       R"("derived_from_refs":{"type":"string","maxItems":1}},"required":["a","lineage_confidence"]})",
       R"({"additionalProperties":false,"properties":{"a":{"type":"string"},)" + added.substr(1) +
           R"(},"required":["a","lineage_confidence"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_json_text(add_lineage_schema_properties(Json::parse(c.schema))), c.expected);
  }
}

}  // namespace
}  // namespace halvet
