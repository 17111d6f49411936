// The pure rules of image analysis: scope kinds, batch plans and their result keys, batch
// arithmetic of stored scopes, the order of a new scope, provider error classification and
// the inline retry decision, the visual-inspection policy and the item views.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/images/analysis_scope.h"
#include "tools/images/continuation_seed.h"
#include "tools/images/images_analyze.h"
#include "tools/images/visual_policy.h"
#include "tools/images/image_analysis_run.h"
#include "tools/images/image_sources.h"

namespace halvet {
namespace {

using nlohmann::json;

// Parsing trims the text and folds its case, and absent or blank text means custom. A refusal
// quotes the text after folding, so "All" comes back as "all". The full-width letter of the fifth
// row stays as typed in the message, so folding does not reach beyond ASCII there.
TEST(ImageAnalysisRules, ScopeKinds) {
  struct Row {
    std::optional<std::string> text;
    std::string result;
  };
  for (const Row& row : std::initializer_list<Row>{
           {std::nullopt, "custom"},
           {"  ", "custom"},
           {" Full_Sweep ", "full_sweep"},
           {"RECOMMENDED", "recommended"},
           {"Ｃustom", "Invalid scope_kind: Ｃustom. Supported values: recommended, full_sweep, custom."},
           {"All", "Invalid scope_kind: all. Supported values: recommended, full_sweep, custom."},
       }) {
    auto kind = parse_scope_kind(row.text);
    // One expected column serves both outcomes: a parsed kind is compared by its value, a refusal
    // by its error text.
    EXPECT_EQ(kind ? *kind : kind.error(), row.result);
  }
  EXPECT_EQ(default_selection_reason("full_sweep"), "Starting a full fetched-figure sweep from the active patent figure set.");
  EXPECT_EQ(default_selection_reason("Recommended"), "Using the explicit image subset provided for this analysis batch.");
}

// A plan is worked out from the total, the batch number and the index of the next figure;
// annotate_analysis_payload then writes it into the result as keys. The checks read those keys,
// not the plan, so they cover both functions at once.
TEST(ImageAnalysisRules, BatchPlansOfATenFigureReview) {
  // (batch index, batch count, remaining, estimated batches remaining) after each batch.
  struct Step {
    std::uint64_t next_index;
    std::vector<std::uint64_t> expected;
  };
  // Replays one review of ten figures. The steps must be listed in batch order, because the batch
  // number starts at 1 and grows by one per step. A failed ASSERT inside leaves this lambda alone,
  // and the test goes on with the next run.
  const auto run = [](std::uint64_t opening, const std::vector<Step>& steps) {
    ImageAnalysisContinuationState state;
    state.continuation_state_id = "c-1";
    std::uint64_t batch = 1;
    for (const Step& step : steps) {
      const ImageAnalysisBatchPlan plan = build_batch_plan("recommended", "why", state, 10, batch, step.next_index, opening);
      auto shaped = annotate_analysis_payload(json{{"images_analyzed", 3}, {"analysis", "x"}}, plan);
      ASSERT_TRUE(shaped);
      const std::vector<std::uint64_t> got = {(*shaped)["batch_index"], (*shaped)["batch_count"],
                                              (*shaped)["remaining_count"], (*shaped)["estimated_batches_remaining"]};
      EXPECT_EQ(got, step.expected) << "opening " << opening << " batch " << batch;
      // has_more and follow_up both hang on the remaining count. On the last batch has_more is
      // false, while follow_up is left out altogether.
      EXPECT_EQ((*shaped)["has_more"], step.expected[2] > 0);
      EXPECT_EQ(shaped->contains("follow_up"), step.expected[2] > 0);
      EXPECT_EQ((*shaped)["continuation_state_id"], "c-1");
      EXPECT_EQ((*shaped)["result_summary"]["images_analyzed"], 3);
      // Keys the payload already had must survive the annotation, since the analysis text travels
      // in the same object.
      EXPECT_EQ((*shaped)["analysis"], "x");
      ++batch;
    }
  };
  // After an opening of 3, seven figures remain; at three per batch that is 3 more batches, and 1
  // + 3 gives a count of 4. The count holds steady at 4 through the review while the estimate
  // falls from 3 to 0.
  run(3, {{3, {1, 4, 7, 3}}, {6, {2, 4, 4, 2}}, {9, {3, 4, 1, 1}}, {10, {4, 4, 0, 0}}});
  // A shorter opening shifts the later batches: 2, then 5, 8 and 10 figures done. Eight remaining
  // figures still round up to 3 batches, so the count is again 4.
  run(2, {{2, {1, 4, 8, 3}}, {5, {2, 4, 5, 2}}, {8, {3, 4, 2, 1}}, {10, {4, 4, 0, 0}}});

  // An unknown scope kind falls back to custom here instead of failing. Without a stored state
  // there is no continuation id, and that key is then absent, not null.
  const ImageAnalysisBatchPlan custom = build_batch_plan("other", "r", std::nullopt, 3, 1, 3, 3);
  auto shaped = annotate_analysis_payload(json{{"images_analyzed", -1}}, custom);
  ASSERT_TRUE(shaped);
  EXPECT_EQ((*shaped)["scope_kind"], "custom");
  EXPECT_EQ((*shaped)["batch_count"], 1);
  EXPECT_FALSE(shaped->contains("continuation_state_id"));
  // A negative number of analysed images is raised to 0 in the summary.
  EXPECT_EQ((*shaped)["result_summary"]["images_analyzed"], 0);
  // All four figures are done, yet the batch number is 7. The count follows the batch number, so a
  // result can't claim batch 7 of a smaller total.
  EXPECT_EQ(build_batch_plan("custom", "r", std::nullopt, 4, 7, 4, 1).batch_count, 7u);
  EXPECT_EQ(annotate_analysis_payload(json::array(), custom).error(), "Invalid image analysis result payload");
}

// A stored scope may lack its batch counter or its opening size, both kept as 0. The number of
// finished batches is then derived from the next index, counting the opening batch as one and the
// figures after it in threes.
TEST(ImageAnalysisRules, BatchesCompletedOfStoredScopes) {
  const auto state_of = [](std::uint64_t next, std::uint64_t opening, std::uint64_t done, std::size_t total) {
    ImageAnalysisContinuationState state;
    state.continuation_state_id = "c";
    for (std::size_t i = 0; i < total; ++i) state.image_urls.push_back("u" + std::to_string(i));
    state.next_index = next;
    state.opening_batch_size = opening;
    state.batches_completed = done;
    return state;
  };
  EXPECT_EQ(continuation_batches_completed(state_of(2, 2, 1, 10)), 1u);
  // The opening took 2 figures, so index 5 means 3 more, one further batch: 1 + 1 = 2. On the next
  // line index 8 means 6 more and gives 1 + 2 = 3.
  EXPECT_EQ(continuation_batches_completed(state_of(5, 2, 0, 10)), 2u);
  EXPECT_EQ(continuation_batches_completed(state_of(8, 2, 0, 10)), 3u);
  EXPECT_EQ(continuation_batches_completed(state_of(5, 0, 0, 10)), 2u);  // opening of 2 worked out
  // A scope that has figures counts at least one batch, even at index 0. A scope without figures
  // counts none, whatever its index says, as the next line shows.
  EXPECT_EQ(continuation_batches_completed(state_of(0, 0, 0, 10)), 1u);
  EXPECT_EQ(continuation_batches_completed(state_of(3, 0, 0, 0)), 0u);
  // A stored counter wins over the arithmetic, which would give 1 + 2 = 3 for index 9 with an
  // opening of 3.
  EXPECT_EQ(continuation_batches_completed(state_of(9, 3, 4, 10)), 4u);
}

// A new scope is built right after its first batch was analysed. The figures already seen move to
// the front, so that a single next index can part the done from the waiting.
TEST(ImageAnalysisRules, ANewScopePutsTheAnalysedFiguresFirst) {
  DocumentFetchImageItem item;
  item.id = "doc";
  item.manifest_path = "/m/index.json";
  for (int i = 0; i < 8; ++i) item.image_urls.push_back("https://f/" + std::to_string(i) + ".png");
  // Eight URLs but six references: the last two figures have none, which the expected reference
  // list below depends on.
  for (int i = 0; i < 6; ++i) item.image_refs.push_back("@image:doc_" + std::to_string(i + 1));
  // The batch URLs carry a query the manifest's do not, so the checks can tell which text was
  // stored: the batch's own for analysed figures, the manifest's for the others.
  const std::vector<std::string> batch = {"https://f/2.png?x", "https://f/5.png?x", "https://f/6.png?x"};
  auto state = continuation_state_from_manifest(item, batch, {2, 5, 6}, "recommended", "Find it", "why");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->image_ordinals, (std::vector<std::uint64_t>{2, 5, 6, 0, 1, 3, 4, 7}));
  EXPECT_EQ(state->image_urls[0], batch[0]);
  EXPECT_EQ(state->image_urls[3], "https://f/0.png");
  // References follow the same order as the ordinals, but figures without one are skipped and
  // leave no gap. Index 2 therefore holds the reference of figure 0, while the URL at index 2
  // belongs to figure 6.
  EXPECT_EQ(state->image_refs, (std::vector<std::string>{"@image:doc_3", "@image:doc_6", "@image:doc_1", "@image:doc_2",
                                                         "@image:doc_4", "@image:doc_5"}));
  EXPECT_EQ(state->next_index, 3u);
  EXPECT_EQ(state->opening_batch_size, 3u);
  EXPECT_EQ(state->batches_completed, 1u);
  EXPECT_EQ(state->total_available, 8u);
  EXPECT_EQ(state->source_identity, "");
  EXPECT_EQ(state->continuation_state_id.size(), 36u);
  ASSERT_TRUE(state->updated_at);
  EXPECT_TRUE(state->updated_at->ends_with("+00:00"));

  // The same figure given twice counts once: the next index is 1 and the scope still holds eight
  // URLs, not nine.
  auto twice = continuation_state_from_manifest(item, {batch[0], batch[0]}, {2, 2}, "full_sweep", "x", "y");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->next_index, 1u);
  EXPECT_EQ(twice->image_urls.size(), 8u);
  std::vector<std::string> all(item.image_urls);
  std::vector<std::uint64_t> positions = {0, 1, 2, 3, 4, 5, 6, 7};
  // When the first batch already covers the whole document, nothing is left to continue and no
  // state is made.
  EXPECT_FALSE(continuation_state_from_manifest(item, {all.begin(), all.begin() + 8}, positions, "full_sweep", "x", "y"));
}

// Classification splits the provider's text into code, message, status, reason and a retryable
// flag. The retry decision then reads those parts, never the raw text, so a part lost in parsing
// changes the decision.
TEST(ImageAnalysisRules, ProviderErrorsAndTheInlineRetry) {
  struct Row {
    std::string text;
    ImageAnalysisProviderError error;
    bool retry_inline;
  };
  const std::string kCode = "IMAGE_ANALYSIS_PROVIDER_ERROR";
  // The rows part the conditions for an inline retry. A 400 or 415 whose message speaks of the
  // image qualifies; the same kind of message under a 500 does not, nor does one marked retryable
  // with a quota reason. A JSON body without a top-level message keeps the whole text as message
  // and has no status. An empty code before the colon falls back to the default one. In the last
  // row the reason alone is enough, whatever its letter case.
  const std::vector<Row> rows = {
      {"Image analysis API error 400 Bad Request: invalid image url",
       {kCode, "invalid image url", "400 Bad Request", std::nullopt, false}, true},
      {"Image analysis API error 500 Internal Server Error: the image could not be decoded",
       {kCode, "the image could not be decoded", "500 Internal Server Error", std::nullopt, false}, false},
      {"Image analysis API error 415 Unsupported Media Type: that image is odd",
       {kCode, "that image is odd", "415 Unsupported Media Type", std::nullopt, false}, true},
      {R"(IMAGE_ANALYSIS_RETRYABLE_ERROR: {"message":"failed to fetch image_url","reason":"quota","retryable":true,"status":"429"})",
       {"IMAGE_ANALYSIS_RETRYABLE_ERROR", "failed to fetch image_url", "429", "quota", true}, false},
      {R"(Image analysis API error 400 Bad Request: {"error":{"message":"x"}})",
       {"Image analysis API error 400 Bad Request", R"(Image analysis API error 400 Bad Request: {"error":{"message":"x"}})",
        std::nullopt, std::nullopt, false}, false},
      {" no colon here ", {kCode, "no colon here", std::nullopt, std::nullopt, false}, false},
      {":{}", {kCode, ":{}", std::nullopt, std::nullopt, false}, false},
      {R"(E: {"reason":"Could Not Access the file"})", {"E", R"(E: {"reason":"Could Not Access the file"})", std::nullopt,
        "Could Not Access the file", false}, true},
  };
  for (const Row& row : rows) {
    const ImageAnalysisProviderError error = classify_provider_error(row.text);
    EXPECT_EQ(error, row.error) << row.text << " -> " << error.code << " | " << error.message;
    EXPECT_EQ(should_retry_inline(error), row.retry_inline) << row.text;
  }

  PreparedImageInputs prepared;
  prepared.transport_strategy = "direct";
  // Two parts go by URL and one by bytes, which makes the input kind mixed. The hosts differ in
  // letter case alone and must be reported once; the inline part adds no host.
  prepared.parts = {{"https://a.test/1.png", std::nullopt, std::nullopt},
                    {"https://A.test/2.png", std::nullopt, std::nullopt},
                    {"", std::string("image/png"), std::string("QUJD")}};
  const Json record = transport_attempt_record(1, prepared, "error", rows[0].error);
  EXPECT_EQ(record["input_kind"], "mixed");
  EXPECT_EQ(record["input_hosts"], json::array({"a.test"}));
  EXPECT_EQ(record["image_count"], 3);
  EXPECT_EQ(record["provider_status"], "400 Bad Request");
  // An attempt without an error leaves the provider keys out, so a success record has no empty
  // message.
  EXPECT_FALSE(transport_attempt_record(2, prepared, "success", std::nullopt).contains("provider_message"));
  // The text is the error code, a colon, a space and a JSON object. The code has 29 characters, so
  // the object starts at 31. The sixth row has no status, which reads back as null.
  const std::string text = image_analysis_error_text(rows[5].error, "direct", json::array({record}));
  EXPECT_EQ(text.substr(0, 31), "IMAGE_ANALYSIS_PROVIDER_ERROR: ");
  EXPECT_EQ(json::parse(text.substr(31))["provider_status"], nullptr);
}

// A missing origin builds an image without an asset record, while an empty origin builds one whose
// record names no origin. The policy must treat both as not generated.
ResolvedAnalysisImage resolved_with_origin(std::optional<std::string> origin, std::string ref) {
  ResolvedAnalysisImage image;
  if (origin) {
    SessionImageAsset asset;
    asset.image_ref = ref;
    asset.source_type = "local";
    asset.origin_kind = *origin;
    image.asset = asset;
  }
  // The reference is moved here, so the asset's copy above has to be made first.
  image.analysis_input.image_ref = std::move(ref);
  return image;
}

// The policy holds back an analysis when the whole batch is generated visuals and the instruction
// does not ask to look at them. A blank instruction counts as not asking, one image of another
// origin lifts the rule, and an empty batch never triggers it. Chinese wording is recognised as
// well as English.
TEST(ImageAnalysisRules, GeneratedVisualsAndWarnings) {
  const std::vector<ResolvedAnalysisImage> charts = {resolved_with_origin("generated", "@image:a"),
                                                     resolved_with_origin("generated", "@image:b")};
  EXPECT_TRUE(needs_explicit_visual_request(charts, "Summarize these charts"));
  EXPECT_TRUE(needs_explicit_visual_request(charts, "   "));
  EXPECT_FALSE(needs_explicit_visual_request(charts, "Check label overlap and cropped legends"));
  EXPECT_FALSE(needs_explicit_visual_request(charts, "Do a VISUAL INSPECTION"));
  EXPECT_FALSE(needs_explicit_visual_request(charts, "检查图例是否重叠"));
  EXPECT_FALSE(needs_explicit_visual_request({charts[0], resolved_with_origin("", "@image:c")}, "Summarize"));
  EXPECT_FALSE(needs_explicit_visual_request({charts[0], resolved_with_origin(std::nullopt, "@image:d")}, "Summarize"));
  EXPECT_FALSE(needs_explicit_visual_request({}, "Summarize"));

  Json skipped = generated_visual_skip_result(charts);
  EXPECT_EQ(skipped["image_refs"], json::array({"@image:a", "@image:b"}));
  EXPECT_EQ(skipped["warnings"], json::array({std::string(kGeneratedVisualPolicyMessage)}));

  // Merging drops the entry that is not text, removes the repeated "a" and sorts the outcome.
  Json result = {{"warnings", {"b", "a", 3}}};
  merge_result_warnings(result, {"a", "c"});
  EXPECT_EQ(result["warnings"], json::array({"a", "b", "c"}));
  // With nothing to add the list is left alone, so its order stays z, a.
  Json unsorted = {{"warnings", {"z", "a"}}};
  merge_result_warnings(unsorted, {});
  EXPECT_EQ(unsorted["warnings"], json::array({"z", "a"}));
}

TEST(ImageAnalysisRules, ItemViewsShowAbsentTextsAsNull) {
  SessionImageAsset remote;
  remote.image_ref = "@image:x_1_0";
  remote.source_type = "remote";
  remote.original_source = "https://h/x.png";
  remote.preview_source = {"remote", "https://h/x.png", std::nullopt};
  const Json item = image_asset_item_json(remote);
  // The item is const, so indexing it can't create a missing key: the view has to write each of
  // these keys, with null for an absent text.
  for (const char* key : {"mime", "source_provider", "latest_signed_url", "expires_at", "relay_object_key"})
    EXPECT_EQ(item[key], nullptr) << key;
  EXPECT_EQ(item["previewable"], false);
  EXPECT_EQ(item["preview_source"]["mime"], nullptr);
  EXPECT_EQ(item["preferred_transport"], "direct");
  EXPECT_EQ(item.size(), 12u);

  // Whether an image can be previewed depends on the MIME type of its preview source. The image's
  // own type stays null, so the two must not be mixed up.
  remote.preview_source.mime = "image/png";
  EXPECT_EQ(image_asset_item_json(remote)["previewable"], true);
  EXPECT_EQ(image_asset_item_json(remote)["mime"], nullptr);

  AnalysisImageInput input = analysis_input_of_asset(remote);
  EXPECT_EQ(input.path_or_url, "https://h/x.png");
  // The input view works the other way round from the asset view: an absent reference drops its
  // key, leaving five, instead of showing null.
  input.image_ref.reset();
  const Json view = image_input_item_json(input);
  EXPECT_EQ(view.size(), 5u);
  EXPECT_FALSE(view.contains("image_ref"));
}

}  // namespace
}  // namespace halvet
