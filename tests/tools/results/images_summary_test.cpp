/*
 * Runs a table of argument and result pairs through the compact images summary and compares the
 * whole JSON object. The action, taken from the arguments or else from the result, decides the
 * shape: analyze reports a count and batch fields, while inspect reports a total and a short item
 * list.
 */
#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/images_summary.h"

namespace halvet::summary {
namespace {

TEST(ImagesSummary, SummarizeImagesAnalyzeTable) {
  struct Case {
    const char* name;
    const char* arguments;
    const char* result;
    const char* expected;
  };
  // A string action in the arguments is final even when blank; a non-string one passes to the
  // result. For analyze, total "-3" is unreadable, so previewable_count 4 is used, and a result's
  // own images_analyzed would replace that. Among batch numbers "12" and 0 are kept, but 12.5 and
  // -1 are dropped. In the inspect list of eight items one has no image_ref, and of the seven left
  // the first six are kept.
  const std::vector<Case> cases = {
      {"no action anywhere is analyze", "{}", R"({"status": " ok ", "total": 3, "batch_index": 1})",
       R"({"action": "analyze", "status": "ok", "images_analyzed": 3, "batch_index": 1})"},
      {"padded mixed-case action", R"({"action": " Analyze "})", "{}", R"({"action": "analyze"})"},
      {"non-string argument action falls to the result", R"({"action": 5})", R"({"action": "INSPECT", "total": 2})",
       R"({"action": "inspect", "total": 2, "items": []})"},
      {"blank action stays empty", R"({"action": "  "})", R"({"action": "analyze", "total": 1})",
       R"({"action": "", "total": 1})"},
      {"inspect has no batch fields", R"({"action": "inspect"})",
       R"({"status": "done", "total": 9, "batch_index": 1, "has_more": true, "scope_kind": "all"})",
       R"({"action": "inspect", "status": "done", "total": 9, "items": []})"},
      {"inspect names the first six refs with their types", R"({"action": "inspect"})",
       R"({"total": 7, "items": [{"image_ref": "@image:a", "mime": "image/png", "path_or_url": "/x/a.png"},
                                 {"image_ref": "@image:b", "mime": null}, {"source_type": "url"},
                                 {"image_ref": "@image:c"}, {"image_ref": "@image:d"}, {"image_ref": "@image:e"},
                                 {"image_ref": "@image:f"}, {"image_ref": "@image:g"}]})",
       R"({"action": "inspect", "total": 7,
           "items": [{"image_ref": "@image:a", "mime": "image/png"}, {"image_ref": "@image:b"},
                     {"image_ref": "@image:c"}, {"image_ref": "@image:d"}, {"image_ref": "@image:e"},
                     {"image_ref": "@image:f"}]})"},
      {"count order passes unreadable values", "{}", R"({"total": "-3", "previewable_count": 4})",
       R"({"action": "analyze", "images_analyzed": 4})"},
      {"the result's images_analyzed replaces the count", "{}", R"({"total": 4, "images_analyzed": 2})",
       R"({"action": "analyze", "images_analyzed": 2})"},
      {"batch fields read as unsigned", "{}",
       R"({"remaining_count": "12", "batch_count": 12.5, "total_in_scope": -1, "estimated_batches_remaining": 0,
           "has_more": "true"})",
       R"({"action": "analyze", "remaining_count": 12, "estimated_batches_remaining": 0})"},
      {"copied values", "{}",
       R"({"continuation_state_id": null, "follow_up": {"next": "call"}, "warnings": ["w"], "scope_kind": 3,
           "has_more": false})",
       R"({"action": "analyze", "follow_up": {"next": "call"}, "warnings": ["w"], "scope_kind": 3,
           "has_more": false})"},
  };
  for (const Case& c : cases) {
    // Whole objects are compared, so a dropped value must be missing from the output; a null in
    // its place would fail the case.
    EXPECT_EQ(summarize_images_analyze(Json::parse(c.arguments), Json::parse(c.result)), Json::parse(c.expected))
        << c.name;
  }
}

}  // namespace
}  // namespace halvet::summary
