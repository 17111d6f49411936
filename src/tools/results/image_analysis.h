#pragma once
// The compact record of an images analyze result, and the follow-up bundle of an analyze
// call composed in memory (nothing here writes a file).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"
#include "tools/results/bundle_payload.h"

namespace halvet {

struct ImagesAnalyzeDirectResult {
  std::string status;
  std::optional<std::uint64_t> images_analyzed;
  std::optional<std::string> analysis_excerpt;
  std::optional<std::string> scope_kind;
  std::optional<std::string> selection_reason;
  std::optional<std::string> continuation_state_id;
  std::optional<ImagesAnalyzeBatch> batch;
  std::optional<std::uint64_t> estimated_batches_remaining;
  std::optional<std::string> follow_up;
  std::vector<std::string> warnings;

  bool operator==(const ImagesAnalyzeDirectResult&) const = default;
};

// One file of an image-analysis bundle: its path in the bundle folder ("/" separated).
struct ImageAnalysisBundleFile {
  std::string path;
  BundlePayload payload;
};

inline constexpr std::string_view kImageAnalysisContinuationPath = "state/continuation.json";

struct ImageAnalysisBundleBlueprint {
  std::string primary_kind;  // "analysis_markdown" or "analysis_json"
  std::vector<std::string> available_capabilities;
  std::optional<std::string> continuation_path;
  // "images_analyzed" and "remaining" (0 when unknown), "total_in_scope" (null when unknown).
  Json counts;
  std::string summary_text;
  // primary/analysis.md with the Markdown analysis, or primary/result.json with the result.
  ImageAnalysisBundleFile primary_file;
  // state/continuation.json when the result carries a continuation id; else none.
  std::vector<ImageAnalysisBundleFile> extra_files;
};

// The arguments' "action" when they have one, else the result's: a string that, trimmed
// and ASCII lower-cased, is "analyze". Null arguments: none given.
bool is_images_analyze_action(const Json* arguments, const Json& result);

// Status ("ok" when missing or blank), counts, the analysis cut to 1600 characters, the
// scope and continuation texts, the batch position and the non-blank warnings.
ImagesAnalyzeDirectResult image_analysis_summary(const Json& result);

// The bundle of an analyze result: the full trimmed analysis as Markdown (with its
// warnings), or a copy of the whole result when it has no analysis text; the three
// image-analysis capabilities; the counts; the summary lines; and the continuation file of
// ten keys (null where unknown) when there is a continuation id. Never fails.
ImageAnalysisBundleBlueprint build_image_analysis_bundle(const Json& result);

}  // namespace halvet
