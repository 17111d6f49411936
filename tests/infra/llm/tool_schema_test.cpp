// Tool schemas as function parameters, and the OpenAI / Gemini tool declarations built on them.
#include "infra/llm/tool_schema.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Checks how tool parameter schemas are reshaped for two model APIs by comparing JSON results with
// expected JSON. Table tests pin the two conversions, normalize_tool_parameters and
// gemini_parameters_schema, rule by rule. The tests of openai_tool_entry and
// gemini_function_declarations then build most of their expected parameters by calling those same
// conversions, so they mainly check the wrapping, and the tables carry the proof of the schema
// content. The scheduler schema feeds both the normalizer test and the shared definitions list,
// whose order matters because tests pick entries by index.
Json parse_schema(const char* text) { return Json::parse(text); }

// A trimmed `files`-shaped schema: closed root, own properties and required, and an allOf of
// if/then rules (not object-like, so they contribute nothing).
const char* kFilesLike = R"({
  "type": "object", "additionalProperties": false,
  "properties": {
    "path_ref": {"type": "string", "description": "Path handle"},
    "action": {"type": "string", "enum": ["cat", "write", "append", "cp", "mv"]},
    "content": {"type": "string"},
    "write_id": {"type": "string"},
    "sequence": {"type": "number"},
    "dest_ref": {"type": "string"}
  },
  "required": ["path_ref", "action"],
  "allOf": [
    {"if": {"properties": {"action": {"enum": ["cat", "write"]}}}, "then": {"required": ["path_ref"]}},
    {"if": {"properties": {"action": {"const": "write"}}}, "then": {"required": ["content"]}},
    {"if": {"properties": {"action": {"enum": ["cp", "mv"]}}}, "then": {"required": ["path_ref", "dest_ref"]}},
    {"if": {"properties": {"action": {"const": "append"}}},
     "then": {"anyOf": [{"required": ["path_ref", "content"]}, {"required": ["write_id", "sequence", "content"]}]}}
  ]
})";

// The `scheduler` schema: a top-level anyOf whose members pin trigger_mode and require the
// matching time field.
const char* kScheduler = R"({
  "type": "object", "additionalProperties": false,
  "properties": {
    "action": {"type": "string", "enum": ["create_one_time"]},
    "prompt": {"type": "string", "description": "Task content to execute when triggered."},
    "name": {"type": "string", "description": "Optional task name."},
    "trigger_mode": {"type": "string", "enum": ["after_minutes", "at_local_datetime"]},
    "after_minutes": {"type": "integer", "minimum": 1},
    "local_datetime": {"type": "string", "description": "Local datetime"}
  },
  "required": ["action", "prompt", "trigger_mode"],
  "anyOf": [
    {"properties": {"trigger_mode": {"const": "after_minutes"}}, "required": ["after_minutes"]},
    {"properties": {"trigger_mode": {"const": "at_local_datetime"}}, "required": ["local_datetime"]}
  ]
})";

// Runs two realistic schemas through the normalizer and derives each expectation from the input
// itself: parse it again, remove the combinator, patch what the merge changes. Whatever is not
// patched, such as additionalProperties false and the untouched properties, is thereby required to
// come through unchanged.
TEST(NormalizeToolParameters, BuiltInShapedSchemas) {
  const Json files = normalize_tool_parameters(parse_schema(kFilesLike));
  Json expected_files = parse_schema(kFilesLike);
  expected_files.erase("allOf");
  // Merging rebuilds the required list in byte order, so path_ref, action becomes action, path_ref
  // even though the allOf rules add no names. A schema without a combinator keeps its own order,
  // as a table row below shows.
  expected_files["required"] = parse_schema(R"(["action", "path_ref"])");
  EXPECT_EQ(files.dump(), expected_files.dump());

  const Json scheduler = normalize_tool_parameters(parse_schema(kScheduler));
  Json expected_scheduler = parse_schema(kScheduler);
  expected_scheduler.erase("anyOf");
  // The root and both anyOf members declare trigger_mode differently, so all three declarations
  // are kept side by side, root first and then the members in their order. The time fields have
  // one declaration each and stay as they were.
  expected_scheduler["properties"]["trigger_mode"] = parse_schema(R"({"anyOf": [
      {"type": "string", "enum": ["after_minutes", "at_local_datetime"]},
      {"const": "after_minutes"}, {"const": "at_local_datetime"}]})");
  EXPECT_EQ(scheduler.dump(), expected_scheduler.dump());
  // The trigger-specific fields stay optional: only the root's names survive the intersection.
  EXPECT_EQ(scheduler["required"], parse_schema(R"(["action", "prompt", "trigger_mode"])"));
}

// One row of the normalizer table. The Gemini tests further down declare their own local Case
// types, which hide this one inside those functions.
struct Case {
  const char* label;
  // JSON text of any kind, not just an object: rows also pass a string, a list, null and a number.
  // It has to parse, because Json::parse throws on malformed text.
  const char* input;
  const char* expected;
};

// Each row isolates one merge rule. For required, alternatives intersect: oneOf members with [a]
// and [a, b] leave [a]. With allOf alone the names are united and sorted by byte: [b] and [a, B,
// _x] give B, _x, a, b, since upper case sorts before the underscore and the underscore before
// lower case. An object-like root with alternatives keeps just its own names, so x, required by
// both anyOf members but not by the root, drops out.
TEST(NormalizeToolParameters, Table) {
  // Two rows are worth tracing for repeated properties. Property q is declared as string, number,
  // boolean and number again; the second number equals the first, so three entries remain.
  // Property v brings its own anyOf of string and null, then null, then an anyOf of integer and
  // string; the lists are flattened and repeats skipped, giving string, null, integer. Order of
  // first appearance decides the order in the result.
  const Case cases[] = {
      {"string schema", R"("text")", R"({"properties": {}, "required": [], "type": "object"})"},
      {"list schema", R"([{"type": "object"}])", R"({"properties": {}, "required": [], "type": "object"})"},
      {"null schema", "null", R"({"properties": {}, "required": [], "type": "object"})"},
      {"number schema", "3", R"({"properties": {}, "required": [], "type": "object"})"},
      {"empty object stays empty", "{}", "{}"},
      {"no combinator: copy keeps the required order",
       R"({"type": "object", "properties": {"url": {"type": "string"}}, "required": ["url", "save_to_ref", 7]})",
       R"({"type": "object", "properties": {"url": {"type": "string"}}, "required": ["url", "save_to_ref", 7]})"},
      {"oneOf without type: intersection of required, all members closed",
       R"({"oneOf": [
           {"properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false},
           {"properties": {"b": {"type": "number"}}, "required": ["a", "b"], "additionalProperties": false}]})",
       R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "number"}},
           "required": ["a"], "additionalProperties": false})"},
      {"oneOf with one open member: no additionalProperties",
       R"({"oneOf": [
           {"properties": {"a": {"type": "string"}}, "required": ["a"], "additionalProperties": false},
           {"properties": {"b": {"type": "number"}}, "required": ["a", "b"]}]})",
       R"({"type": "object", "properties": {"a": {"type": "string"}, "b": {"type": "number"}}, "required": ["a"]})"},
      {"allOf: union of required in byte order",
       R"({"allOf": [{"type": "object", "required": ["b"]}, {"type": "object", "required": ["a", "B", "_x"]}]})",
       R"({"type": "object", "properties": {}, "required": ["B", "_x", "a", "b"]})"},
      {"only non-object members: empty object schema, root keys dropped",
       R"({"description": "gone", "oneOf": [{"type": "string"}, {"type": "number"}, 5, {}]})",
       R"({"properties": {}, "required": [], "type": "object"})"},
      {"object-like root without required: member-only names drop out",
       R"({"type": "object", "properties": {"x": {"type": "string"}},
           "anyOf": [{"required": ["x"]}, {"required": ["x"]}]})",
       R"({"type": "object", "properties": {"x": {"type": "string"}}, "required": []})"},
      {"allOf members join the intersection when alternatives exist",
       R"({"oneOf": [{"required": ["a", "b"]}], "allOf": [{"required": ["a", "c"]}]})",
       R"({"type": "object", "properties": {}, "required": ["a"]})"},
      {"other root keys stay; additionalProperties true and non-object type are kept/overridden",
       R"({"type": "array", "title": "T", "description": "D", "additionalProperties": true,
           "if": {"properties": {"k": {"const": 1}}}, "then": {"required": ["k"]},
           "oneOf": [{"properties": {"k": {"type": "integer"}}, "additionalProperties": false}],
           "anyOf": "not a list", "allOf": {"required": ["z"]}})",
       R"({"type": "object", "title": "T", "description": "D", "additionalProperties": true,
           "if": {"properties": {"k": {"const": 1}}}, "then": {"required": ["k"]},
           "properties": {"k": {"type": "integer"}}, "required": []})"},
      {"additionalProperties schema of the root is kept",
       R"({"additionalProperties": {"type": "string"}, "allOf": [{"properties": {"m": {}}, "additionalProperties": false}]})",
       R"({"additionalProperties": {"type": "string"}, "type": "object", "properties": {"m": {}}, "required": []})"},
      {"non-string and repeated required entries",
       R"({"required": ["b", 1, null, "b"], "allOf": [{"required": ["a", "a", {"x": 1}]}]})",
       R"({"type": "object", "properties": {}, "required": ["a", "b"]})"},
      {"same declaration once, different declarations joined flat under anyOf",
       R"({"allOf": [
           {"properties": {"p": {"type": "string"}, "q": {"type": "string", "description": "d"}}},
           {"properties": {"p": {"type": "string"}, "q": {"type": "number"}}},
           {"properties": {"q": {"type": "boolean"}}},
           {"properties": {"q": {"type": "number"}}}]})",
       R"({"type": "object", "required": [], "properties": {"p": {"type": "string"},
           "q": {"anyOf": [{"type": "string", "description": "d"}, {"type": "number"}, {"type": "boolean"}]}}})"},
      {"a property's own anyOf is spliced in and its other keys dropped",
       R"({"allOf": [
           {"properties": {"v": {"description": "lost", "anyOf": [{"type": "string"}, {"type": "null"}]}}},
           {"properties": {"v": {"type": "null"}}},
           {"properties": {"v": {"anyOf": [{"type": "integer"}, {"type": "string"}]}}}]})",
       R"({"type": "object", "required": [],
           "properties": {"v": {"anyOf": [{"type": "string"}, {"type": "null"}, {"type": "integer"}]}}})"},
      {"numbers compare within their kind: 1 and 1.0 differ",
       R"({"allOf": [{"properties": {"n": {"minimum": 1}}}, {"properties": {"n": {"minimum": 1.0}}},
                     {"properties": {"n": {"minimum": 1}}}]})",
       R"({"type": "object", "required": [], "properties": {"n": {"anyOf": [{"minimum": 1}, {"minimum": 1.0}]}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json input = parse_schema(c.input);
    // Baseline for the last check in the loop: normalizing must leave the caller's schema as it
    // was.
    const Json before = input;
    const Json result = normalize_tool_parameters(input);
    // Compares serialized text because the library's == treats 1 and 1.0 as equal. The last row
    // expects both to survive as separate declarations, and only the dump shows the difference.
    EXPECT_EQ(result.dump(), parse_schema(c.expected).dump());
    EXPECT_EQ(input, before);
  }
}

// Covers a number distinction that JSON text cannot express, which is why these schemas are partly
// built in code instead of being table rows.
TEST(NormalizeToolParameters, SignedAndUnsignedIntegersAreTheSameDeclaration) {
  // A schema built in code holds signed integers; one read from text holds unsigned ones.
  Json built = {{"type", "integer"}, {"minimum", 1}};
  // Guards the premise of the test. is_number_integer is also true for unsigned values, so the
  // second half is needed; if the literal were stored as unsigned, both declarations would have
  // the same kind and the comparison below would prove nothing.
  ASSERT_TRUE(built["minimum"].is_number_integer() && !built["minimum"].is_number_unsigned());
  // One allOf member holds the signed declaration and the other the parsed, unsigned one. If they
  // were taken as different, property n would come out as an anyOf with two entries.
  Json schema = {{"allOf", Json::array({Json{{"properties", {{"n", built}}}},
                                        parse_schema(R"({"properties": {"n": {"type": "integer", "minimum": 1}}})")})}};
  // The library compares signed and unsigned integers by value, so this holds whichever of the two
  // declarations the merge kept.
  EXPECT_EQ(normalize_tool_parameters(schema)["properties"]["n"], built);

  // A negative signed value never equals an unsigned one.
  Json negative = {{"allOf", Json::array({parse_schema(R"({"properties": {"n": {"minimum": 18446744073709551615}}})"),
                                          Json{{"properties", {{"n", {{"minimum", -1}}}}}}})}};
  // 18446744073709551615 is 2^64 - 1, the value that -1 turns into when cast to an unsigned 64-bit
  // integer. A comparison that merely casts would call the two equal and merge them, and the anyOf
  // expected here would be missing.
  EXPECT_TRUE(normalize_tool_parameters(negative)["properties"]["n"].contains("anyOf"));
}

// Shared input for both wrapper tests. Position matters: index 1 has a schema that is a JSON
// string rather than an object, plus a padded name and a non-ASCII description; index 2 has an
// empty schema. The last entry repeats the first one's name, so code that keyed tools by name
// would lose one. Add new entries at the end, or adjust the indexes used below.
std::vector<ToolDefinition> definitions() {
  return {
      {"scheduler", "Create one-time scheduled tasks.", parse_schema(kScheduler)},
      {" odd name ", "  Beschreibung — mit Leerzeichen  ", Json("not a schema")},
      {"empty", "", Json::object()},
      {"scheduler", "duplicate name", parse_schema(R"({"type": "object"})")},
  };
}

// Checks the envelope around each definition with the strict flag off and on. The expected
// parameters come from the normalizer, so a mistake there would not show in the loop; the literal
// text after it pins one complete entry independently.
TEST(OpenAiToolEntry, WrapsNormalizedParametersAndStrictFlag) {
  const auto defs = definitions();
  for (const ToolDefinition& def : defs) {
    SCOPED_TRACE(def.name);
    const Json plain = openai_tool_entry(def, false);
    const Json strict = openai_tool_entry(def, true);
    // The library turns a braced list into an object when each element is a pair that starts with
    // a string, so this builds an object and not an array of arrays.
    const Json expected_function = {{"description", def.description},
                                    {"name", def.name},
                                    {"parameters", normalize_tool_parameters(*def.input_schema)}};
    // Without strict the key must be absent altogether; an entry with strict set to false would
    // fail this comparison. The extra parentheses are needed because the preprocessor does not
    // group by braces and would split the macro arguments at the commas.
    EXPECT_EQ(plain, (Json{{"function", expected_function}, {"type", "function"}}));
    Json strict_function = expected_function;
    // The flag belongs inside the function object, beside parameters, and not at the top level
    // next to type.
    strict_function["strict"] = true;
    EXPECT_EQ(strict, (Json{{"function", strict_function}, {"type", "function"}}));
  }
  // Pins the exact text: spaces around the name and description are not trimmed, the dash is
  // written out unescaped, and a schema that is not an object turns into an object schema with
  // empty properties and required.
  EXPECT_EQ(openai_tool_entry(defs[1], true).dump(),
            R"({"function":{"description":"  Beschreibung — mit Leerzeichen  ","name":" odd name ",)"
            R"("parameters":{"properties":{},"required":[],"type":"object"},"strict":true},"type":"function"})");
  // An empty object schema passes through as {}, unlike the non-object schema above, which is
  // replaced by a filled-in object schema.
  EXPECT_EQ(openai_tool_entry(defs[2], false)["function"]["parameters"], Json::object());
}

// Checks that the list of declarations mirrors the list of definitions by position, including the
// repeated name.
TEST(GeminiFunctionDeclarations, OnePerDefinitionInOrder) {
  // No tools must give an empty array, not null.
  EXPECT_EQ(gemini_function_declarations({}), Json::array());

  const auto defs = definitions();
  const Json declarations = gemini_function_declarations(defs);
  ASSERT_TRUE(declarations.is_array());
  // Fatal on purpose: the loop indexes declarations by position, and reading past the end of a
  // const JSON array is undefined behavior.
  ASSERT_EQ(declarations.size(), defs.size());
  for (std::size_t i = 0; i < defs.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(declarations[i], (Json{{"description", defs[i].description},
                                     {"name", defs[i].name},
                                     {"parameters", gemini_parameters_schema(*defs[i].input_schema)}}));
  }
  // The same string schema that gives OpenAI empty properties and required gives Gemini a bare
  // object type, since empty lists are left out here.
  EXPECT_EQ(declarations[1]["parameters"].dump(), R"({"type":"object"})");
  // The scheduler's root alternatives must be merged away. contains looks at the root's own keys
  // only, so an anyOf nested in a property would not fail this check.
  EXPECT_FALSE(declarations[0]["parameters"].contains("anyOf"));
}

// ---- Gemini's schema subset ----

TEST(GeminiParametersSchema, Table) {
  // Rows for the reduction to Gemini's subset. Unsupported keywords are dropped, but names under
  // properties are data: a property called "if" or "$ref" stays. Enum values that cannot be listed
  // move into the description, so const 5 with the description "Count." becomes "Count. Must be
  // 5." and the enum [1, 2] becomes "One of: 1, 2." The required list loses undeclared names,
  // non-strings and repeats: a, ghost, 3, a leaves a.
  struct Case {
    const char* name;
    const char* schema;
    const char* expected;
  };
  // The reference rows rest on two rules. Keys beside a $ref win over the target's, so "at" is
  // described as "Where" and not "A point", and "again", which points at "at", inherits that
  // result. Pointer tokens are unescaped before lookup: a~1b finds "a/b", c~0d finds "c~d" and
  // e%20f finds "e f". In the row with a root reference, A requires a and B requires b; the
  // intersection is empty, so required is omitted.
  const Case cases[] = {
      {"not an object", "[1]", R"({"type":"object"})"},
      {"empty", "{}", R"({"type":"object"})"},
      {"empty properties and required are left out",
       R"({"type":"object","properties":{},"required":[]})", R"({"type":"object"})"},
      {"subset keys kept, others dropped",
       R"({"$schema":"x","$id":"y","type":"object","title":"T","additionalProperties":false,"properties":{
          "n":{"type":"integer","format":"int32","minimum":1,"maximum":9,"exclusiveMinimum":0,"multipleOf":2,
               "default":3,"example":4,"description":"d","deprecated":true},
          "s":{"type":"string","minLength":1,"maxLength":5,"pattern":"^a","nullable":true,"readOnly":true},
          "l":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":3,"uniqueItems":true,"contains":{}},
          "m":{"type":"object","patternProperties":{"^x":{}},"minProperties":1,"maxProperties":2,
               "propertyOrdering":["a"],"properties":{"a":{"type":"string"}},"dependentRequired":{}}},
          "required":["n"],"if":{"required":["s"]},"then":{"required":["l"]},"else":{},"not":{}})",
       R"({"type":"object","title":"T","required":["n"],"properties":{
          "n":{"type":"integer","format":"int32","minimum":1,"maximum":9,"default":3,"example":4,"description":"d"},
          "s":{"type":"string","minLength":1,"maxLength":5,"pattern":"^a","nullable":true},
          "l":{"type":"array","items":{"type":"string"},"minItems":1,"maxItems":3},
          "m":{"type":"object","minProperties":1,"maxProperties":2,"propertyOrdering":["a"],
               "properties":{"a":{"type":"string"}}}}})"},
      {"property names that look like keywords stay",
       R"({"properties":{"if":{"type":"string"},"$ref":{"type":"number"}},"required":["if","$ref"]})",
       R"({"type":"object","properties":{"if":{"type":"string"},"$ref":{"type":"number"}},"required":["if","$ref"]})"},
      {"const becomes a one-value enum",
       R"({"properties":{"kind":{"const":"file","description":"Kind"}}})",
       R"({"type":"object","properties":{"kind":{"type":"string","enum":["file"],"description":"Kind"}}})"},
      {"values Gemini cannot list go into the description",
       R"({"properties":{"n":{"type":"integer","enum":[1,2]},"c":{"const":5,"description":"Count."},
                         "t":{"type":"integer","enum":["1"]}}})",
       R"({"type":"object","properties":{"n":{"type":"integer","description":"One of: 1, 2."},
          "c":{"description":"Count. Must be 5."},"t":{"type":"integer","description":"One of: \"1\"."}}})"},
      {"null in a type list or an enum is nullable",
       R"({"properties":{"a":{"type":["string","null"]},"b":{"enum":["x",null]},"c":{"type":["string","integer"]}}})",
       R"({"type":"object","properties":{"a":{"type":"string","nullable":true},
          "b":{"type":"string","enum":["x"],"nullable":true},
          "c":{"anyOf":[{"type":"string"},{"type":"integer"}]}}})"},
      {"oneOf becomes anyOf; allOf members are folded in",
       R"({"properties":{"v":{"oneOf":[{"type":"string"},{"type":"number"}]},
          "w":{"allOf":[{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]},
                        {"properties":{"b":{"type":"number"}},"required":["b"]}]}}})",
       R"({"type":"object","properties":{"v":{"anyOf":[{"type":"string"},{"type":"number"}]},
          "w":{"type":"object","properties":{"a":{"type":"string"},"b":{"type":"number"}},"required":["a","b"]}}})"},
      {"a tuple becomes one items schema",
       R"({"properties":{"p":{"type":"array","items":[{"type":"number"},{"type":"string"}]}}})",
       R"({"type":"object","properties":{"p":{"type":"array","items":{"anyOf":[{"type":"number"},{"type":"string"}]}}}})"},
      {"required keeps declared names only",
       R"({"properties":{"a":{"type":"string"}},"required":["a","ghost",3,"a"]})",
       R"({"type":"object","properties":{"a":{"type":"string"}},"required":["a"]})"},
      {"local references are inlined, siblings kept over the target",
       R"({"$defs":{"P":{"type":"object","description":"A point","properties":{"x":{"$ref":"#/definitions/N"}}}},
           "definitions":{"N":{"type":"number"}},
           "properties":{"at":{"$ref":"#/$defs/P","description":"Where"},"again":{"$ref":"#/properties/at"}}})",
       R"({"type":"object","properties":{
          "at":{"type":"object","description":"Where","properties":{"x":{"type":"number"}}},
          "again":{"type":"object","description":"Where","properties":{"x":{"type":"number"}}}}})"},
      {"a reference at the root and in its alternatives",
       R"({"$ref":"#/$defs/In","$defs":{"In":{"oneOf":[{"$ref":"#/$defs/A"},{"$ref":"#/$defs/B"}]},
           "A":{"type":"object","properties":{"a":{"type":"string"}},"required":["a"]},
           "B":{"type":"object","properties":{"b":{"type":"string"}},"required":["b"]}}})",
       R"({"type":"object","properties":{"a":{"type":"string"},"b":{"type":"string"}}})"},
      {"escaped pointer tokens",
       R"({"$defs":{"a/b":{"type":"string"},"c~d":{"type":"number"},"e f":{"type":"boolean"}},
           "properties":{"x":{"$ref":"#/$defs/a~1b"},"y":{"$ref":"#/$defs/c~0d"},"z":{"$ref":"#/$defs/e%20f"}}})",
       R"({"type":"object","properties":{"x":{"type":"string"},"y":{"type":"number"},"z":{"type":"boolean"}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reduced;
    EXPECT_EQ(gemini_parameters_schema(parse_schema(c.schema), &reduced), parse_schema(c.expected));
    // An empty reason separates an ordinary conversion from the fallback to a plain object.
    // Dropping keywords, folding combinators or even receiving a non-object does not count as a
    // fallback.
    EXPECT_EQ(reduced, "");
  }
}

// A self-containing type cannot be inlined forever, so expansion stops after two full levels and
// the third becomes a stub with a note. The raw string for that stub uses the delimiter j because
// its text contains a parenthesis followed by a quote, which would end a plain raw string early.
TEST(GeminiParametersSchema, RecursionIsCutAndDescribed) {
  const Json tree = parse_schema(R"({"$defs":{"Node":{"type":"object","description":"A folder",
      "properties":{"name":{"type":"string"},"children":{"type":"array","items":{"$ref":"#/$defs/Node"}}}}},
      "properties":{"root":{"$ref":"#/$defs/Node"}}})");
  const Json out = gemini_parameters_schema(tree);
  // First level: the Node reached from the root property, fully expanded.
  const Json& first = out["properties"]["root"];
  // Second level: the Node inside the first one's children, also expanded with its own properties.
  const Json& second = first["properties"]["children"]["items"];
  EXPECT_EQ(second["properties"]["name"], parse_schema(R"({"type":"string"})"));
  // The third level is cut: its type and description stay, with a note.
  EXPECT_EQ(second["properties"]["children"]["items"],
            parse_schema(R"j({"type":"object","description":"A folder (nested Node again; its structure is not repeated at this depth)"})j"));

  // A reference that only names itself cannot be inlined at all.
  std::string reduced;
  // L leads only to itself, so there is no type or structure to keep in a stub as there is for
  // Node. The whole schema is given up instead of just property x.
  const Json loop = gemini_parameters_schema(parse_schema(R"({"description":"Loop","$defs":{"L":{"$ref":"#/$defs/L"}},
      "properties":{"x":{"$ref":"#/$defs/L"}}})"), &reduced);
  // The fallback loses all properties but keeps the root description, so the model still learns
  // what the tool's input is about.
  EXPECT_EQ(loop, parse_schema(R"({"type":"object","description":"Loop"})"));
  EXPECT_EQ(reduced, "too many references to inline");
}

// A single reference that cannot be followed reduces the whole schema to an object type with the
// root's description. The rows cover a target in another document, a name absent from $defs, and a
// path that starts at an existing property but leads to nothing below it.
TEST(GeminiParametersSchema, UnconvertibleSchemasBecomeAPlainObjectAndAreLogged) {
  struct Case {
    const char* schema;
    // Full expected reason, with the reference repeated exactly as the schema wrote it.
    const char* reason;
  };
  const Case cases[] = {
      {R"({"description":"Remote","properties":{"a":{"$ref":"https://example.com/s.json"}}})",
       "reference outside the schema: https://example.com/s.json"},
      {R"({"description":"Remote","properties":{"a":{"$ref":"#/$defs/missing"}}})", "unresolved reference: #/$defs/missing"},
      {R"({"description":"Remote","properties":{"a":{"$ref":"#/properties/a/items/7"}}})",
       "unresolved reference: #/properties/a/items/7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.schema);
    std::string reduced;
    EXPECT_EQ(gemini_parameters_schema(parse_schema(c.schema), &reduced), parse_schema(R"({"type":"object","description":"Remote"})"));
    // The exact text matters because it tells the two failures apart: a reference that leaves the
    // schema, and one that stays inside but finds no target.
    EXPECT_EQ(reduced, c.reason);
  }
}

}  // namespace
}  // namespace halvet
