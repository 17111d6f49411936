// The schema rules the MCP call checks share: type verdicts, the validator with its exact
// messages and paths, the coercion of one broker field and the normalisation of whole
// arguments. Schemas and values are written as JSON text, so numbers keep the form a server
// or model would give them (1 is an integer, 1.0 a floating number).
#include "tools/mcp/mcp_mediation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace halvet {
namespace {

// Parsing keeps the distinction the cases rely on: "1" is stored as an unsigned integer, "-1" as a
// signed one, "1.0" as a double. Malformed text throws, so a mistyped case fails loudly instead of
// being compared as something else.
Json JS(std::string_view text) { return Json::parse(text); }

// The validator appends to the caller's vector and uses the path as scratch space while it
// descends, so both start empty here. Because the emptiness check sits in this helper, every
// validator case also checks that each path step pushed is popped again, even when issues were
// found. It has to be EXPECT, since ASSERT cannot be used in a function that returns a value.
std::vector<SchemaIssue> issues_of(const Json& schema, const Json& value) {
  SchemaPath path;
  std::vector<SchemaIssue> issues;
  validate_tool_schema(schema, value, path, issues);
  EXPECT_TRUE(path.empty()) << "the walk leaves the path as it found it";
  return issues;
}

// nlohmann's own == treats 1 and 1.0 as equal, which is why a separate comparison is tested here.
// Signed and unsigned storage of the same integer still count as equal, while an integer never
// equals a floating number, at the top or nested inside arrays and objects.
TEST(McpSchemaRules, EqualityKeepsTheFormOfNumbers) {
  EXPECT_FALSE(json_values_equal(JS("1"), JS("1.0")));
  EXPECT_TRUE(json_values_equal(JS("1"), Json(1)));  // parsed unsigned, built signed
  EXPECT_TRUE(json_values_equal(JS("-2"), Json(-2)));
  // Converting -1 to an unsigned 64-bit number gives exactly 18446744073709551615, so a comparison
  // that merely cast one side would call these two equal.
  EXPECT_FALSE(json_values_equal(JS("-1"), JS("18446744073709551615")));
  EXPECT_TRUE(json_values_equal(JS(R"({"a":[1,{"b":2.5}]})"), JS(R"({"a":[1,{"b":2.5}]})")));
  EXPECT_FALSE(json_values_equal(JS(R"({"a":[1]})"), JS(R"({"a":[1.0]})")));
  // A key holding null is not the same as an absent key.
  EXPECT_FALSE(json_values_equal(JS(R"({"a":1})"), JS(R"({"a":1,"b":null})")));
}

// The verdict has three values because a schema may simply say nothing about a type. Undecided has
// to stay apart from No, since callers that treat silence as refusal would reject values under an
// open schema such as {}.
TEST(McpSchemaRules, TypeVerdicts) {
  struct Case {
    const char* schema;
    const char* type;
    TypeVerdict verdict;
  };
  // Type names match without regard to case but not to blanks, and integer and number do not stand
  // in for each other. Without "type", keywords hint: "items" gives Yes for array, "required"
  // gives Yes for object but leaves array Undecided. In anyOf one Yes is enough, an open branch
  // turns a miss into Undecided, and an empty list is No. In allOf one No decides, an open branch
  // does not weaken a Yes, and an empty list is Undecided. A "type" and an anyOf beside it must
  // agree, so string with an integer-only branch is No for string.
  const Case cases[] = {
      {R"({"type":"Integer"})", "integer", TypeVerdict::Yes},
      {R"({"type":" integer"})", "integer", TypeVerdict::No},
      {R"({"type":"number"})", "integer", TypeVerdict::No},
      {R"({"type":"integer"})", "number", TypeVerdict::No},
      {R"({"type":[]})", "string", TypeVerdict::No},
      {R"({"type":["string",5,"null"]})", "null", TypeVerdict::Yes},
      {R"({})", "string", TypeVerdict::Undecided},
      {R"("string")", "string", TypeVerdict::Undecided},
      {R"({"items":{}})", "array", TypeVerdict::Yes},
      {R"({"required":[]})", "object", TypeVerdict::Yes},
      {R"({"required":[]})", "array", TypeVerdict::Undecided},
      {R"({"anyOf":[{"type":"string"},{"type":"null"}]})", "null", TypeVerdict::Yes},
      {R"({"anyOf":[{"type":"string"},{}]})", "integer", TypeVerdict::Undecided},
      {R"({"oneOf":[{"type":"string"}]})", "integer", TypeVerdict::No},
      {R"({"anyOf":[]})", "string", TypeVerdict::No},
      {R"({"allOf":[]})", "string", TypeVerdict::Undecided},
      {R"({"allOf":[{"type":"string"},{}]})", "string", TypeVerdict::Yes},
      {R"({"allOf":[{"type":"string"},{"type":"integer"}]})", "string", TypeVerdict::No},
      {R"({"type":"string","anyOf":[{"type":"integer"}]})", "string", TypeVerdict::No},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(schema_allows_type(JS(c.schema), c.type), c.verdict) << c.schema << " " << c.type;
  }
  // An array keyword is enough even beside a "type" that names something else, so this schema
  // counts as an array schema although it says object.
  EXPECT_TRUE(is_array_schema(JS(R"({"type":"object","uniqueItems":true})")));
  EXPECT_FALSE(is_object_schema(JS(R"({"type":"string"})")));
  // Names are trimmed before they are collected, so " a " and "a" become one entry; the empty
  // string and the 7 are dropped rather than reported.
  EXPECT_EQ(required_names(JS(R"({"required":[" a ","a","",7,"b"]})")), (std::unordered_set<std::string>{"a", "b"}));
}

// Whole issue lists are compared, so a change in the wording, the path, the number of issues or
// their order breaks a case. The root is written "/", and array positions appear as plain numbers,
// as in /filters/1/level for the second element.
TEST(McpSchemaRules, ValidatorIssues) {
  struct Case {
    const char* name;
    const char* schema;
    const char* value;
    // Issues in the order the validator finds them; an empty list means the value is accepted.
    std::vector<SchemaIssue> issues;
  };
  // Null is judged on its own: {} or an enum containing null lets it through, while a "type"
  // without null or a "properties" keyword refuses it. Length and numeric bounds count only beside
  // a matching "type", so {"minimum":0} accepts 1 unchecked and the oneOf case matches 2 branches.
  // 3.0 passes as an integer, yet const 1 refuses 1.0. With bounds 5, 1.0, 0.5 and 1e21, the value
  // 1e22 clears both minimums and fails both maximums, giving two issues. Of several listed types,
  // the first one names the mismatch.
  const Case cases[] = {
      {"empty anyOf", R"({"anyOf":[]})", "1", {{"/", "does not match any allowed schema branch"}}},
      {"anyOf satisfied", R"({"anyOf":[{"type":"string"},{"type":"integer"}]})", "1", {}},
      {"oneOf matching two", R"({"oneOf":[{"type":"integer"},{"minimum":0}]})", "1",
       {{"/", "must match exactly one schema branch, matched 2"}}},
      {"oneOf matching none", R"({"oneOf":[{"type":"string"}]})", "1",
       {{"/", "must match exactly one schema branch, matched 0"}}},
      {"integer 3", R"({"type":"integer"})", "3", {}},
      {"integer 3.0", R"({"type":"integer"})", "3.0", {}},
      {"integer 3.5", R"({"type":"integer"})", "3.5", {{"/", "must be an integer"}}},
      {"two-byte letter", R"({"type":"string","minLength":2})", "\"\u00e9\"", {{"/", "must be at least 2 characters"}}},
      {"maxLength", R"({"type":"string","maxLength":1})", R"("ab")", {{"/", "must be at most 1 characters"}}},
      {"length without type", R"({"minLength":3})", R"("a")", {}},
      {"negative count ignored", R"({"type":"string","minLength":-1})", R"("")", {}},
      {"null with null type", R"({"type":["string","null"]})", "null", {}},
      {"null for string", R"({"type":"string"})", "null", {{"/", "null is not allowed"}}},
      {"null for empty", R"({})", "null", {}},
      {"null for properties", R"({"properties":{}})", "null", {{"/", "null is not allowed"}}},
      {"null in enum", R"({"enum":["a",null]})", "null", {}},
      {"padded required", R"({"type":"object","required":[" name "]})", "{}", {{"/name", "is required"}}},
      {"nested path",
       R"({"type":"object","properties":{"filters":{"type":"array","items":{"type":"object","properties":{"level":{"type":"integer"}}}}}})",
       R"({"filters":[{"level":1},{"level":"x"}]})", {{"/filters/1/level", "expected integer, got string"}}},
      {"extra key", R"({"type":"object","additionalProperties":false})", R"({"x":1})",
       {{"/x", "is not allowed by the MCP tool schema"}}},
      {"additional schema", R"({"additionalProperties":{"type":"string"}})", R"({"x":1})",
       {{"/x", "expected string, got integer"}}},
      {"allOf property is additional",
       R"({"allOf":[{"properties":{"a":{"type":"string"}}}],"additionalProperties":false})", R"({"a":1})",
       {{"/a", "expected string, got integer"}, {"/a", "is not allowed by the MCP tool schema"}}},
      {"first listed type wins", R"({"type":["boolean","integer"]})", "5", {{"/", "expected boolean, got integer"}}},
      {"boolean accepted", R"({"type":["boolean","integer"]})", "true", {}},
      {"integer before string", R"({"type":["integer","string"]})", R"("abc")", {{"/", "expected integer, got string"}}},
      {"capital Integer", R"({"type":"Integer"})", "1.5", {{"/", "must be an integer"}}},
      {"padded type accepts", R"({"type":" integer"})", R"("abc")", {}},
      {"padded type refuses null", R"({"type":" integer"})", "null", {{"/", "null is not allowed"}}},
      {"enum is exact", R"({"enum":["A"]})", R"("a")", {{"/", "must be one of the allowed enum values"}}},
      {"empty enum", R"({"enum":[]})", "1", {{"/", "must be one of the allowed enum values"}}},
      {"const 1 refuses 1.0", R"({"const":1})", "1.0", {{"/", "must equal 1"}}},
      {"const text", R"({"const":"a"})", R"("b")", {{"/", "must equal \"a\""}}},
      {"exclusive maximum", R"({"type":"number","exclusiveMaximum":10})", "10", {{"/", "must be < 10"}}},
      {"all four bounds",
       R"({"type":"number","minimum":5,"maximum":1.0,"exclusiveMinimum":0.5,"exclusiveMaximum":1e21})", "1e22",
       {{"/", "must be <= 1"}, {"/", "must be < 1000000000000000000000"}}},
      {"boolean exclusive ignored", R"({"type":"number","exclusiveMinimum":true})", "-1", {}},
      {"bounds without type", R"({"maximum":1})", "5", {}},
      {"property counts", R"({"type":"object","minProperties":2,"maxProperties":0})", R"({"a":1})",
       {{"/", "must contain at least 2 field(s)"}, {"/", "must contain at most 0 field(s)"}}},
      {"item counts", R"({"type":"array","minItems":3,"maxItems":1})", "[1,2]",
       {{"/", "must contain at least 3 item(s)"}, {"/", "must contain at most 1 item(s)"}}},
      {"tuple items accept all", R"({"type":"array","items":[{"type":"string"}]})", "[1]", {}},
      {"expected object", R"({"type":"object"})", "[1]", {{"/", "expected object, got array"}}},
      {"expected number", R"({"type":"number"})", "true", {{"/", "expected number, got boolean"}}},
      {"non-object schema", R"(true)", "null", {}},
  };
  // Additional properties are judged against the schema's own "properties" alone. A key declared
  // only inside allOf is therefore checked by that branch and then also refused by
  // additionalProperties false, which is why that case expects two issues for /a.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(issues_of(JS(c.schema), JS(c.value)), c.issues);
  }
}

// The schema declares no properties and forbids extras, so each of the 30 keys yields one issue.
// The cap keeps the earliest issues, not the latest: k00 to k24 remain and k25 to k29 are dropped.
TEST(McpSchemaRules, ThirtyProblemsKeepTheFirstTwentyFive) {
  Json schema = {{"type", "object"}, {"additionalProperties", false}};
  Json value = Json::object();
  // The zero padding makes text order and number order agree. Unpadded, k10 would sort before k2
  // and the last issue kept would not be the one for 24.
  for (int i = 0; i < 30; ++i) value["k" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = i;
  const std::vector<SchemaIssue> issues = issues_of(schema, value);
  // This must stop the test on failure, because front() and back() on an empty vector are
  // undefined.
  ASSERT_EQ(issues.size(), kMaxSchemaIssues);
  EXPECT_EQ(issues.front().path, "/k00");
  EXPECT_EQ(issues.back().path, "/k24");
}

// These texts end up in messages such as "must be <= 1". A JSON dump would write 1.0 with its
// fraction and 1e21 with an exponent; here whole values lose the point, large and tiny ones are
// spelled out, and 0.1 shows its shortest digits rather than its full binary expansion.
TEST(McpSchemaRules, BoundsAreWrittenWithoutExponent) {
  EXPECT_EQ(format_schema_bound(1.0), "1");
  EXPECT_EQ(format_schema_bound(0.5), "0.5");
  EXPECT_EQ(format_schema_bound(1e21), "1000000000000000000000");
  EXPECT_EQ(format_schema_bound(-2.25), "-2.25");
  EXPECT_EQ(format_schema_bound(1e-7), "0.0000001");
  EXPECT_EQ(format_schema_bound(0.1), "0.1");
}

// Unlike normalisation, coercion either returns a value of the wanted type or fails with a message
// naming the field and the type expected.
TEST(McpSchemaRules, CoercionOfOneField) {
  struct Case {
    const char* schema;
    const char* value;
    std::optional<const char*> result;  // none: the failure below
    const char* failure = "";
    // The name matters beyond the message: for tool_names, text holding a JSON array is unpacked
    // even when the schema wants a string, so "[\"web\"]" becomes "web" and two entries are an
    // error. Under the name n the same text stays as it is.
    const char* field = "n";
  };
  // Text is trimmed first. Integers may carry a sign but no exponent, must fit the signed 64-bit
  // range, and 3.0 is refused although the validator accepts it. Numbers too large for a double
  // fail, while 1e-999 sinks to 0.0. A one-element list stands for its element; any other length
  // fails with the item count. Quoted text such as "\"5\"" is unwrapped for an integer but kept
  // for a string. The doubled "value value" is right: the fallback type description itself ends in
  // "value".
  const Case cases[] = {
      {R"({"type":"integer"})", R"("5")", "5"},
      {R"({"type":"integer"})", R"(" -12 ")", "-12"},
      {R"({"type":"integer"})", R"("+7")", "7"},
      {R"({"type":"integer"})", R"("1e3")", std::nullopt, "Field 'n' expects integer"},
      {R"({"type":"integer"})", "3.0", std::nullopt, "Field 'n' expects integer"},
      {R"({"type":"integer"})", "18446744073709551615", std::nullopt, "Field 'n' expects integer"},
      {R"({"type":"integer"})", R"(["5"])", "5"},
      {R"({"type":"integer"})", "[]", std::nullopt, "Field 'n' expects a single integer value, but received 0 items"},
      {R"({"type":"boolean"})", R"(" TRUE ")", "true"},
      {R"({"type":"boolean"})", R"("yes")", std::nullopt, "Field 'n' expects boolean"},
      {R"({"type":"boolean"})", R"("")", std::nullopt, "Field 'n' expects boolean"},
      {R"({"type":"number"})", R"("2.5")", "2.5"},
      {R"({"type":"number"})", R"("1e999")", std::nullopt, "Field 'n' expects number"},
      {R"({"type":"number"})", R"("-inf")", std::nullopt, "Field 'n' expects number"},
      {R"({"type":"number"})", R"("1e-999")", "0.0"},
      {R"({"type":"number"})", R"(".5")", "0.5"},
      {R"({"type":"number"})", "7", "7"},
      {R"({"type":"string"})", R"(" a ")", R"("a")"},
      {R"({"type":"string"})", "5", std::nullopt, "Field 'n' expects string"},
      {R"({"type":"string"})", R"("   ")", std::nullopt, "Field 'n' expects string"},
      {R"({"type":"string"})", R"(" \"abc\" ")", R"("\"abc\"")"},
      {R"({"type":"integer"})", R"("\"5\"")", "5"},
      {R"({"type":"object"})", R"("{\"a\":1}")", R"({"a":1})"},
      {R"({"type":"object"})", R"("{oops")", std::nullopt,
       "Field 'n' expects object and could not parse JSON object from string input"},
      {R"({"type":["array","null"]})", R"("[1,2]")", "[1,2]"},
      {R"({"type":["array","null"]})", "null", "null"},
      {R"({"type":"array"})", R"("x")", std::nullopt,
       "Field 'n' expects array and could not parse JSON array from string input"},
      {R"({"type":"string"})", R"("[\"web\"]")", R"("web")", "", "tool_names"},
      {R"({"type":"string"})", R"("[\"a\",\"b\"]")", std::nullopt,
       "Field 'tool_names' expects a single string value, but received 2 items", "tool_names"},
      {R"({"type":"string"})", R"("[\"a\",\"b\"]")", R"("[\"a\",\"b\"]")"},
      {R"({})", R"("  ")", R"("  ")"},
      {R"({})", "5", "5"},
      {R"({})", "false", "false"},
      {R"({})", "null", "null"},
      {R"({})", R"({"a":1})", std::nullopt, "Field 'n' expects schema-compatible value"},
      {R"({})", "[7]", "7"},
      {R"({})", "[1,2]", std::nullopt, "Field 'n' expects a single schema-compatible value value, but received 2 items"},
      {R"({"type":"string"})", R"({"a":1})", std::nullopt, "Field 'n' expects string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.value);
    // The schema here is that of the single field, not of the object that holds it.
    const Result<Json> coerced = coerce_value_to_schema(c.field, JS(c.value), JS(c.schema));
    if (c.result) {
      ASSERT_TRUE(coerced) << coerced.error();
      // The comparison is strict about form, so an integer field that came back as 5.0 or as the
      // text "5" would fail, while signed against unsigned storage does not matter.
      EXPECT_TRUE(json_values_equal(*coerced, JS(*c.result))) << coerced->dump();
    } else {
      ASSERT_FALSE(coerced) << coerced->dump();
      EXPECT_EQ(coerced.error(), c.failure);
    }
  }
  // Types are gathered from "type" and from the branches, trimmed, stripped of blanks and
  // duplicates, and joined in the order met: " a ", "a", "" and then "b" from allOf give a|b.
  EXPECT_EQ(describe_schema_types(JS(R"({"anyOf":[{"type":"string"},{"type":"null"}]})")), "string|null");
  EXPECT_EQ(describe_schema_types(JS(R"({"type":[" a ","a",""],"allOf":[{"type":"b"}]})")), "a|b");
  EXPECT_EQ(describe_schema_types(JS("{}")), "schema-compatible value");
}

// Normalisation has no failure result. Whatever it cannot convert is returned unchanged, so
// "twenty" for an integer is still there for the validator to report.
TEST(McpSchemaRules, NormalisationOfArguments) {
  struct Case {
    const char* name;
    const char* schema;
    const char* value;
    const char* result;
  };
  // Containers given as text are parsed first and then walked: "[1, \"2.5\"]" becomes an array,
  // after which its second item becomes 2.5. Properties inside allOf take part, those inside anyOf
  // do not, as no branch has been chosen yet. String fields keep their blanks, where coercion
  // would trim them. 9223372036854775808 is one past the largest signed 64-bit integer and so
  // stays text.
  const Case cases[] = {
      {"numbers and booleans from text",
       R"({"type":"object","properties":{"limit":{"type":"integer"},"exact":{"type":"boolean"}}})",
       R"({"limit":"20","exact":"False"})", R"({"limit":20,"exact":false})"},
      {"unreadable text stays", R"({"type":"object","properties":{"limit":{"type":"integer"}}})",
       R"({"limit":"twenty"})", R"({"limit":"twenty"})"},
      {"a string keeps its blanks", R"({"type":"object","properties":{"s":{"type":"string"}}})", R"({"s":" 20 "})",
       R"({"s":" 20 "})"},
      {"array from text", R"({"type":"array","items":{"type":"number"}})", R"("[1, \"2.5\"]")", "[1,2.5]"},
      {"object from text without properties", R"({"type":"object"})", R"("{\"a\": \"1\"}")", R"({"a":"1"})"},
      {"allOf branch", R"({"allOf":[{"properties":{"n":{"type":"integer"}}}]})", R"({"n":"3"})", R"({"n":3})"},
      {"anyOf branch not consulted", R"({"type":"object","anyOf":[{"properties":{"n":{"type":"integer"}}}]})",
       R"({"n":"3"})", R"({"n":"3"})"},
      {"listed at the top and in allOf",
       R"({"properties":{"v":{"type":"array","items":{"type":"integer"}}},"allOf":[{"properties":{"v":{"type":"array"}}}]})",
       R"({"v":"[\"1\"]"})", R"({"v":[1]})"},
      {"additional properties", R"({"additionalProperties":{"type":"number"}})", R"({"x":"1.5"})", R"({"x":1.5})"},
      {"1e3 is no integer", R"({"type":"integer"})", R"("1e3")", R"("1e3")"},
      {"past the signed range", R"({"type":"integer"})", R"("9223372036854775808")", R"("9223372036854775808")"},
      {"infinite stays text", R"({"type":"number"})", R"("1e999")", R"("1e999")"},
      {"not array-like", R"({"type":"string"})", R"(["1"])", R"(["1"])"},
      {"blank text", R"({"type":"integer"})", R"("  ")", R"("  ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json normalized = normalize_arguments_for_schema(JS(c.value), JS(c.schema));
    // Strict equality is needed here, since a conversion that yields 20.0 instead of 20 has to
    // fail.
    EXPECT_TRUE(json_values_equal(normalized, JS(c.result))) << normalized.dump();
  }
}

}  // namespace
}  // namespace halvet
