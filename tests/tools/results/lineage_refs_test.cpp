/*
 * Pins how artifact references are gathered from a tool call's arguments and result and merged
 * into its summary. Each table row parses JSON texts, lets add_summary_lineage_refs change the
 * summary in place and compares the whole object, so an unexpected extra key fails just like a
 * missing one. The second test calls the list helpers directly, where order, duplicates and limits
 * show without the merge.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/lineage_refs.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {
namespace {

Json lin_json(const char* text) { return Json::parse(text); }

TEST(LineageRefs, AddSummaryLineageRefsTable) {
  struct Case {
    const char* name;
    const char* summary;
    const char* tool;
    // A null pointer here and the text "{}" are different inputs: the first row kind passes no
    // arguments at all, the second an empty object.
    const char* arguments;  // nullptr: no arguments
    const char* result;
    const char* expected;
  };
  // In the first row the text " a , b ,null, NONE ,  " is cut at commas and trimmed, null words
  // are dropped in either case, and the blank tail vanishes. The array element "c,d" stays whole,
  // and b, present on both sides, is kept once.
  const std::vector<Case> cases = {
      {"text split at commas, array elements whole", "{}", "exec",
       R"({"upstream_artifact_refs": ["b", "c,d"]})", R"({"source_artifact_ref": " a , b ,null, NONE ,  "})",
       R"({"source_artifact_refs": ["a", "b", "c,d"]})"},
      {"case-different refs are both kept", "{}", "exec", nullptr,
       R"({"input_artifact_refs": ["Ref", "ref", " "], "derived_from": "x"})",
       R"({"input_artifact_refs": ["Ref", "ref"], "derived_from_refs": ["x"]})"},
      {"an existing list stays; singular spellings feed the others",
       R"({"source_artifact_refs": ["own"], "derived_from_ref": "d0"})", "exec", nullptr,
       R"({"source_artifact_refs": ["more"], "derived_from_refs": ["d1"]})",
       R"({"source_artifact_refs": ["own"], "derived_from_ref": "d0", "derived_from_refs": ["d0", "d1"]})"},
      {"tool_result_read adds its artifact and wins the confidence", "{}", "tool_result_read",
       R"({"artifact_ref": " art_9 "})", R"({"source_artifact_refs": ["s"], "lineage_confidence": "declared"})",
       R"({"source_artifact_refs": ["s", "art_9"], "lineage_confidence": "inferred_from_read"})"},
      {"tool_result_read without a reference", "{}", "TOOL_RESULT_READ", "{}", "{}",
       R"({"lineage_confidence": "inferred_from_read"})"},
      {"an existing confidence stays", R"({"lineage_confidence": "kept"})", "tool_result_read", "{}", "{}",
       R"({"lineage_confidence": "kept"})"},
      {"files materialize in capitals", "{}", "FILES", R"({"action": "MATERIALIZE"})",
       R"({"artifact_ref": "  art_3  "})",
       R"({"source_artifact_refs": ["art_3"], "lineage_confidence": "inferred_from_materialize"})"},
      {"files with another action", "{}", "files", R"({"action": "write"})", R"({"artifact_ref": "art_3"})", "{}"},
      {"files action read from the result only without arguments' action", "{}", "files", "{}",
       R"({"action": "materialize", "artifact_ref": "a"})",
       R"({"source_artifact_refs": ["a"], "lineage_confidence": "inferred_from_materialize"})"},
      {"a carried confidence of another tool", "{}", "python", R"({"lineage_confidence": "args"})",
       R"({"lineage_confidence": "  from result  "})", R"({"lineage_confidence": "from result"})"},
      {"confidence from the arguments", "{}", "python", R"({"lineage_confidence": " args "})", "{}",
       R"({"lineage_confidence": "args"})"},
      {"non-object inputs add nothing", "{}", "exec", "[1]", "\"x\"", "{}"},
  };
  for (const Case& c : cases) {
    Json summary = lin_json(c.summary);
    // For a row without arguments this null value is only a placeholder, since the call below then
    // passes a null pointer instead of its address.
    const Json arguments = c.arguments == nullptr ? Json() : lin_json(c.arguments);
    add_summary_lineage_refs(summary, c.tool, c.arguments == nullptr ? nullptr : &arguments, lin_json(c.result));
    EXPECT_EQ(summary, lin_json(c.expected)) << c.name;
  }
}

TEST(LineageRefs, CollectAndInsertHelpers) {
  const std::array<std::string_view, 2> keys = {"b", "a"};
  // Key order decides the result order, not the object's own: b gives y and z with the number 3
  // skipped, then a's text "x,y" adds only x because y is already there.
  EXPECT_EQ(collect_lineage_refs_at_keys(lin_json(R"({"a": "x,y", "b": ["y", 3, "z"]})"), keys),
            (std::vector<std::string>{"y", "z", "x"}));
  EXPECT_TRUE(collect_lineage_refs_at_keys(lin_json("[1]"), keys).empty());

  // The present key k keeps [1] although the offered list differs, and the empty list creates no
  // key e.
  Json summary = lin_json(R"({"k": [1]})");
  insert_string_list_if_absent(summary, "k", {"a"});
  insert_string_list_if_absent(summary, "e", {});
  insert_string_list_if_absent(summary, "n", {"a", "b"});
  EXPECT_EQ(summary, lin_json(R"({"k": [1], "n": ["a", "b"]})"));

  const Json text = Json("a,b,,a");
  const Json array = lin_json(R"(["c", "d,e"])");
  // The null pointer in the middle must be skipped without ending the walk, or c would be lost.
  const std::array<const Json*, 3> values = {&text, nullptr, &array};
  EXPECT_EQ(collect_artifact_refs(values), (std::vector<std::string>{"a", "b", "c", "d,e"}));
  // The limit counts distinct references: the second a uses no place, so c is the third and "d,e"
  // is cut.
  EXPECT_EQ(collect_artifact_refs(values, 3), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
}  // namespace halvet::summary
