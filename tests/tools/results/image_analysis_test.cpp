/*
 * Runs small JSON results of an image analysis call through three steps and pins what comes out.
 * The first decides whether a call is an analyze action, from the arguments and then the result.
 * The second reduces the result to a typed record with trimmed texts, optional counts and batch
 * state. The third builds a bundle from the same kind of result: a primary file, counts, a summary
 * text and, when a continuation id is present, a continuation file. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/image_analysis.h"

namespace halvet {
namespace {

Json ia_json(const char* text) { return Json::parse(text); }

// An action key in the arguments settles the answer, with padding and case ignored, so " Analyze "
// counts. A numeric action settles it too, as false, although the result says analyze. The result
// decides only when the arguments are null or lack the key.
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
  // A result that is not an object still gives a record: status falls back to "ok" and the other
  // fields keep their defaults.
  EXPECT_EQ(empty, ImagesAnalyzeDirectResult{.status = "ok"});

  // One character over the excerpt limit, so 1600 are kept and "..." follows them.
  const std::string analysis(1601, 'a');
  const ImagesAnalyzeDirectResult full = image_analysis_summary(
      Json{{"status", "  "}, {"images_analyzed", "4"}, {"analysis", analysis}, {"scope_kind", " all "},
           {"remaining_count", 0}, {"batch_index", 3}, {"batch_count", 3}, {"estimated_batches_remaining", 0},
           {"continuation_state_id", " "}, {"follow_up", "next"}, {"warnings", {"w", "", 5}}});
  EXPECT_EQ(full.status, "ok");
  // The count arrives as the text "4", which is not read as a number here.
  EXPECT_EQ(full.images_analyzed, std::nullopt);
  EXPECT_EQ(full.analysis_excerpt, std::string(1600, 'a') + "...");
  EXPECT_EQ(full.scope_kind, "all");
  EXPECT_EQ(full.continuation_state_id, std::nullopt);
  ASSERT_TRUE(full.batch.has_value());
  // The input has no has_more; it is derived as false, with nothing remaining at batch 3 of 3.
  EXPECT_EQ(*full.batch, (ImagesAnalyzeBatch{3, 3, std::nullopt, 0, false}));
  EXPECT_EQ(full.estimated_batches_remaining, 0u);
  EXPECT_EQ(full.follow_up, "next");
  EXPECT_EQ(full.warnings, std::vector<std::string>{"w"});

  EXPECT_TRUE(image_analysis_summary(ia_json(R"({"remaining_count": 2, "batch_index": 1, "batch_count": 3})"))
                  .batch->has_more);
  // Without batch_count there is no batch at all, though the other two values are readable.
  EXPECT_FALSE(image_analysis_summary(ia_json(R"({"remaining_count": 2, "batch_index": 1})")).batch.has_value());
  // An explicit has_more wins over the true that the same three numbers give above.
  EXPECT_FALSE(
      image_analysis_summary(ia_json(R"({"remaining_count": 2, "batch_index": 1, "batch_count": 3, "has_more": false})"))
          .batch->has_more);
}

TEST(ImageAnalysis, BundleWithAnalysisAndContinuation) {
  const Json result = ia_json(R"({"action": "analyze", "status": "ok", "images_analyzed": 3,
      "analysis": "  Two cats.  ", "scope_kind": "session", "selection_reason": "latest",
      "continuation_state_id": "cont-1", "remaining_count": 2, "batch_index": 1, "batch_count": 3,
      "total_in_scope": 5, "estimated_batches_remaining": 2, "follow_up": "call again",
      "warnings": ["blurry", "", 4]})");
  const ImageAnalysisBundleBlueprint bundle = build_image_analysis_bundle(result);
  EXPECT_EQ(bundle.primary_kind, "analysis_markdown");
  EXPECT_EQ(bundle.primary_file.path, "primary/analysis.md");
  // Of the three warnings only the non-empty string becomes a bullet.
  EXPECT_EQ(bundle.primary_file.payload.bytes(), "# Image Analysis\n\nTwo cats.\n\n## Warnings\n- blurry\n");
  EXPECT_EQ(bundle.available_capabilities,
            (std::vector<std::string>{"files_readable", "image_analysis_done", "image_analysis_continuable"}));
  EXPECT_EQ(bundle.counts, ia_json(R"({"images_analyzed": 3, "remaining": 2, "total_in_scope": 5})"));
  // The has_more line is derived, as the input lacks that key. The estimated batches and the
  // warnings do not appear in this text.
  EXPECT_EQ(bundle.summary_text,
            "- tool: images.analyze\n- status: ok\n- images_analyzed: 3\n- scope_kind: session\n"
            "- selection_reason: latest\n- batch_index: 1\n- batch_count: 3\n- total_in_scope: 5\n"
            "- remaining_count: 2\n- has_more: true\n- continuation_state_id: cont-1\n- follow_up: call again");
  EXPECT_EQ(bundle.continuation_path, "state/continuation.json");
  ASSERT_EQ(bundle.extra_files.size(), 1u);
  EXPECT_EQ(bundle.extra_files[0].path, "state/continuation.json");
  // Compared byte for byte, so sorted keys, the two-space indent and the missing final newline are
  // all part of the expectation.
  EXPECT_EQ(bundle.extra_files[0].payload.bytes(),
            "{\n  \"batch_count\": 3,\n  \"batch_index\": 1,\n  \"continuation_state_id\": \"cont-1\",\n"
            "  \"estimated_batches_remaining\": 2,\n  \"follow_up\": \"call again\",\n  \"has_more\": true,\n"
            "  \"remaining_count\": 2,\n  \"scope_kind\": \"session\",\n  \"selection_reason\": \"latest\",\n"
            "  \"total_in_scope\": 5\n}");
}

TEST(ImageAnalysis, BundleWithoutAnalysisText) {
  const Json result = ia_json(R"({"images_analyzed": "4", "status": "  ", "analysis": " ",
                                  "continuation_state_id": "c2", "batch_index": 0, "batch_count": 1})");
  const ImageAnalysisBundleBlueprint bundle = build_image_analysis_bundle(result);
  EXPECT_EQ(bundle.primary_kind, "analysis_json");
  EXPECT_EQ(bundle.primary_file.path, "primary/result.json");
  EXPECT_EQ(bundle.primary_file.payload.json(), result);
  // An unreadable or absent count becomes 0, but an unknown total_in_scope stays null.
  EXPECT_EQ(bundle.counts, ia_json(R"({"images_analyzed": 0, "remaining": 0, "total_in_scope": null})"));
  EXPECT_EQ(bundle.summary_text, "- tool: images.analyze\n- status: ok\n- continuation_state_id: c2");
  ASSERT_EQ(bundle.extra_files.size(), 1u);
  const Json continuation = ia_json(bundle.extra_files[0].payload.bytes().c_str());
  EXPECT_EQ(continuation.size(), 10u);
  // The input has batch_index 0 and batch_count 1 but no remaining_count, so no batch is formed
  // and both come out null. Unknown values are written as explicit nulls, which keeps the set of
  // keys fixed.
  EXPECT_EQ(continuation, ia_json(R"({"continuation_state_id": "c2", "scope_kind": null, "selection_reason": null,
      "batch_index": null, "batch_count": null, "total_in_scope": null, "remaining_count": null,
      "has_more": null, "estimated_batches_remaining": null, "follow_up": null})"));

  // The excerpt is cut; the Markdown file keeps the whole analysis.
  const std::string analysis(1601, 'a');
  const ImageAnalysisBundleBlueprint whole = build_image_analysis_bundle(Json{{"analysis", analysis}});
  EXPECT_EQ(whole.primary_file.payload.bytes(), "# Image Analysis\n\n" + analysis + "\n");
  EXPECT_NE(whole.summary_text.find("- status: ok"), std::string::npos);

  const ImageAnalysisBundleBlueprint bare = build_image_analysis_bundle(ia_json(R"({"analysis": "x"})"));
  EXPECT_EQ(bare.primary_file.payload.bytes(), "# Image Analysis\n\nx\n");
  // The continuation file depends on the continuation id, which this result lacks.
  EXPECT_FALSE(bare.continuation_path.has_value());
  EXPECT_TRUE(bare.extra_files.empty());
}

}  // namespace
}  // namespace halvet
