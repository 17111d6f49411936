/*
 * Checks the short summary built when a stored tool result is read back: which of the call
 * arguments or the result supplies a field, how long text is cut, and when a key is left out. Most
 * checks go through read_summary_of, which parses two JSON texts and returns the summary;
 * add_recovery_refs is also called directly on an empty object it fills in place. The field table
 * looks at one key per case, while the plan and preview tests compare nested values.
 */
#include "tools/results/read_summary.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace halvet::summary {
namespace {

Json read_summary_of(const char* arguments, const char* result) {
  return summarize_tool_result_read(Json::parse(arguments), Json::parse(result));
}

TEST(ReadSummary, FieldRulesTable) {
  // One case checks a single key, so the other keys the summary happens to hold do not matter to
  // it.
  struct Case {
    const char* name;
    const char* arguments;
    const char* result;
    const char* key;
    Json expected;  // null: the key is left out
  };
  const std::string long_ref(200, 'r');
  // Kept as a named string because the cases below store only its c_str() pointer; a temporary
  // would be gone before the loop reads it.
  const std::string long_ref_args = R"({"artifact_ref": ")" + long_ref + R"("})";
  const std::string long_excerpt = R"({"excerpt": ")" + std::string(500, 'e') + R"("})";
  // One character over the limit of 180, so the cut text plus "..." comes to 183 characters,
  // longer than the input.
  const std::string long_error = R"({"error": ")" + std::string(181, 'x') + R"("})";
  // Holding a key settles which side is read, even if the value is unusable: artifact_ref 42 in
  // the arguments gives "?" and not the result's "tr_1", and a blank source in the result gives
  // the default, not the argument. Whole numbers may come as text ("25" gives 25), but "-25", 2.5
  // and "" leave array_limit out.
  const Case cases[] = {
      {"no artifact_ref anywhere", "{}", "{}", "artifact_ref", "?"},
      {"arguments decide when they hold the key", R"({"artifact_ref": 42})", R"({"artifact_ref": "tr_1"})",
       "artifact_ref", "?"},
      {"the result when the arguments lack it", "{}", R"({"artifact_ref": " tr_1 "})", "artifact_ref", "tr_1"},
      {"cut to 120", long_ref_args.c_str(), "{}", "artifact_ref", long_ref.substr(0, 120) + "..."},
      {"source from the arguments", R"({"source": " primary_payload "})", "{}", "source", "primary_payload"},
      {"source default", "{}", "{}", "source", "wire_result"},
      {"the result's source decides first", R"({"source": "primary_payload"})", R"({"source": ""})", "source",
       "wire_result"},
      {"array_limit text", R"({"array_limit": "25"})", "{}", "array_limit", 25},
      {"array_limit negative text", R"({"array_limit": "-25"})", "{}", "array_limit", nullptr},
      {"array_limit float", R"({"array_limit": 2.5})", "{}", "array_limit", nullptr},
      {"array_limit empty", R"({"array_limit": ""})", "{}", "array_limit", nullptr},
      {"array_limit from the result is not taken", "{}", R"({"array_limit": 5})", "array_limit", nullptr},
      {"returned_items from the result", R"({"returned_items": 9})", R"({"returned_items": "3"})", "returned_items",
       3},
      {"pointer applied by the result", R"({"json_pointer": "/docs"})", R"({"json_pointer_applied": "/rows"})",
       "json_pointer_applied", "/rows"},
      {"pointer asked for", R"({"json_pointer": "/docs"})", "{}", "json_pointer_applied", "/docs"},
      {"null payload", "{}", R"({"payload": null})", "payload_preview", nullptr},
      {"excerpt cut to 160", "{}", long_excerpt.c_str(), "excerpt_preview",
       std::string(160, 'e') + "..."},
      {"error cut to 180", "{}", long_error.c_str(), "error",
       std::string(180, 'x') + "..."},
      {"flags only as booleans", "{}", R"({"truncated": "true"})", "truncated", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = read_summary_of(c.arguments, c.result);
    if (c.expected.is_null()) {
      // Absence is tested with contains, since a key present with a null value would also be wrong
      // here.
      EXPECT_FALSE(got.contains(c.key)) << got.dump();
    } else {
      // A missing key reads as null, which cannot equal the non-null expectation, so it fails with
      // the summary printed and does not throw.
      EXPECT_EQ(got.value(c.key, Json()), c.expected) << got.dump();
    }
  }
}

TEST(ReadSummary, ReadPlanTable) {
  struct Case {
    const char* name;
    const char* result;
    const char* plan;  // null: no exact_read_plan
  };
  // The compact plan drops artifact_ref and array_offset and turns numeric text into numbers ("9"
  // gives 9). If nothing is left, as with a lone artifact_ref, the key is omitted instead of
  // holding an empty object. A null exact_read_plan still counts as present, which blocks the
  // preferred request.
  const Case cases[] = {
      {"compact plan in key order",
       R"({"exact_read_plan": {"artifact_ref": "tr_1", "source": "primary_payload", "json_pointer": "/rows",
           "array_limit": 50, "array_offset": 5}})",
       R"({"array_limit": 50, "json_pointer": "/rows", "source": "primary_payload"})"},
      {"a null plan does not fall back", R"({"exact_read_plan": null, "preferred_read_request": {"source": "s"}})",
       nullptr},
      {"the preferred request without a plan", R"({"preferred_read_request": {"source": "s", "char_limit": "9"}})",
       R"({"char_limit": 9, "source": "s"})"},
      {"only an artifact_ref", R"({"exact_read_plan": {"artifact_ref": "tr_1"}})", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json got = read_summary_of("{}", c.result);
    if (c.plan == nullptr) {
      EXPECT_FALSE(got.contains("exact_read_plan")) << got.dump();
    } else {
      EXPECT_EQ(to_json_text(got.value("exact_read_plan", Json())), to_json_text(Json::parse(c.plan)));
    }
  }
  // Without the switch no plan is written, whatever the result holds.
  Json summary = Json::object();
  add_recovery_refs(summary,
                    Json::parse(R"({"exact_read_plan": {"source": "s"}, "recovery_entry_ref": " @tool:r ",
                        "path_handles": [{"handle": "@cwd"}, {"handle": "@tool:b/x"}, {"handle": "@tool:a/y"}]})"),
                    false);
  // The reference is trimmed, and of the handles "@tool:a/y" is shown although "@cwd" and
  // "@tool:b/x" are listed before it.
  EXPECT_EQ(summary, Json::parse(R"({"display_ref": "@tool:a/y", "recovery_entry_ref": "@tool:r"})"));
}

TEST(ReadSummary, PayloadPreviewAndLineage) {
  const Json got = read_summary_of(R"({"artifact_ref": "tr_9"})",
                                   R"({"payload": {"rows": [1, 2, 3, 4, 5, 6, 7, 8], "note": "  n  "}})");
  // Eight rows become the first six plus a marker counting the other 2, and text nested in the
  // payload is trimmed.
  EXPECT_EQ(got["payload_preview"], Json::parse(R"({"note": "n", "rows": [1, 2, 3, 4, 5, 6, {"_truncated_items": 2}]})"));
  // The result states no lineage, so the artifact_ref being read becomes the source, and the
  // confidence value marks it as inferred.
  EXPECT_EQ(got["source_artifact_refs"], Json::parse(R"(["tr_9"])"));
  EXPECT_EQ(got["lineage_confidence"], "inferred_from_read");
}

}  // namespace
}  // namespace halvet::summary
