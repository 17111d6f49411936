#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/tool_followup_bundle/image_analysis.h"

namespace halvet {
namespace {

Json ia_json(const char* text) { return Json::parse(text); }

TEST(ImageAnalysis, AnalyzeActionTest) {
  const Json padded = ia_json(R"({"action": " Analyze "})");
  const Json inspect = ia_json(R"({"action": "inspect"})");
  const Json numeric = ia_json(R"({"action": 1})");
  const Json none = Json::object();
  const Json analyze_result = ia_json(R"({"action": "analyze"})");
  EXPECT_TRUE(is_images_analyze_action(&padded, Json::object()));
  EXPECT_FALSE(is_images_analyze_action(&inspect, analyze_result));
  EXPECT_FALSE(is_images_analyze_action(&numeric, analyze_result));
  EXPECT_TRUE(is_images_analyze_action(&none, analyze_result));
  EXPECT_TRUE(is_images_analyze_action(nullptr, analyze_result));
  EXPECT_FALSE(is_images_analyze_action(nullptr, Json::object()));
}

TEST(ImageAnalysis, SummaryRecord) {
  const ImagesAnalyzeDirectResult empty = image_analysis_summary(ia_json("[1]"));
  EXPECT_EQ(empty, ImagesAnalyzeDirectResult{.status = "ok"});

  const std::string analysis(1601, 'a');
  const ImagesAnalyzeDirectResult full = image_analysis_summary(
      Json{{"status", "  "}, {"images_analyzed", "4"}, {"analysis", analysis}, {"scope_kind", " all "},
           {"remaining_count", 0}, {"batch_index", 3}, {"batch_count", 3}, {"estimated_batches_remaining", 0},
           {"continuation_state_id", " "}, {"follow_up", "next"}, {"warnings", {"w", "", 5}}});
  EXPECT_EQ(full.status, "ok");
  EXPECT_EQ(full.images_analyzed, std::nullopt);
  EXPECT_EQ(full.analysis_excerpt, std::string(1600, 'a') + "...");
  EXPECT_EQ(full.scope_kind, "all");
  EXPECT_EQ(full.continuation_state_id, std::nullopt);
  ASSERT_TRUE(full.batch.has_value());
  EXPECT_EQ(*full.batch, (ImagesAnalyzeBatch{3, 3, std::nullopt, 0, false}));
  EXPECT_EQ(full.estimated_batches_remaining, 0u);
  EXPECT_EQ(full.follow_up, "next");
  EXPECT_EQ(full.warnings, std::vector<std::string>{"w"});

  EXPECT_TRUE(image_analysis_summary(ia_json(R"({"remaining_count": 2, "batch_index": 1, "batch_count": 3})"))
                  .batch->has_more);
  EXPECT_FALSE(image_analysis_summary(ia_json(R"({"remaining_count": 2, "batch_index": 1})")).batch.has_value());
  EXPECT_FALSE(
      image_analysis_summary(ia_json(R"({"remaining_count": 2, "batch_index": 1, "batch_count": 3, "has_more": false})"))
          .batch->has_more);
}

}  // namespace
}  // namespace halvet
