/*
 * Checks the summary made directly from an images.analyze result: it exists only for an analyze
 * action, turns into JSON with a fixed set of keys, and can then be merged into a larger summary.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/images_direct.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {
namespace {

Json direct_json(const char* text) { return Json::parse(text); }

TEST(ImagesDirect, DirectSummaryTable) {
  const Json inspect = direct_json(R"({"action": "inspect"})");
  // An inspect action gives no summary, even though the result carries an analysis.
  EXPECT_FALSE(images_analyze_direct_summary(&inspect, direct_json(R"({"analysis": "x"})")).has_value());

  const Json analyze = direct_json(R"({"action": "analyze"})");
  const auto only_analysis = images_analyze_direct_summary(&analyze, direct_json(R"({"analysis": " a cat "})"));
  ASSERT_TRUE(only_analysis.has_value());
  // Absent values appear as null and absent warnings as an empty list, so a reader finds the same
  // keys whatever the result held.
  EXPECT_EQ(only_analysis->to_json(),
            direct_json(R"({"action": "analyze", "status": "ok", "images_analyzed": null, "analysis_excerpt": "a cat",
                            "scope_kind": null, "selection_reason": null, "continuation_state_id": null,
                            "batch": null, "estimated_batches_remaining": null, "follow_up": null,
                            "warnings": []})"));

  // With null arguments the action is taken from the result.
  const auto batched = images_analyze_direct_summary(
      nullptr, direct_json(R"({"action": "analyze", "remaining_count": 4, "batch_index": 0, "batch_count": 2,
                               "continuation_state_id": "c1"})"));
  ASSERT_TRUE(batched.has_value());
  const Json form = batched->to_json();
  // Batch index 0 is a real value, and has_more is derived as true with 4 images remaining.
  EXPECT_EQ(form["batch"], direct_json(R"({"batch_index": 0, "batch_count": 2, "total_in_scope": null,
                                            "remaining_count": 4, "has_more": true})"));
  EXPECT_EQ(form["continuation_state_id"], "c1");

  // Merged into a summary, the summary's own keys stay.
  Json summary = direct_json(R"({"status": "completed", "action": "images"})");
  merge_json_object(summary, batched->to_json());
  EXPECT_EQ(summary["status"], "completed");
  EXPECT_EQ(summary["action"], "images");
  EXPECT_EQ(summary["continuation_state_id"], "c1");
}

}  // namespace
}  // namespace halvet::summary
