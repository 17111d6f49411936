/*
 * Decides when a batch of images needs no visual look, and builds the result that is reported in
 * its place. The decision rests on the origin of the images first and on the wording of the
 * instruction second. A separate helper folds extra warnings into a finished result and keeps the
 * list sorted and unique.
 */
#include "tools/images/visual_policy.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

namespace {

// Matched as substrings of the lower-cased instruction, so Latin entries must be written in lower
// case or they can never match.
constexpr std::array<std::string_view, 49> kVisualInspectionPhrases = {
    "visual inspection", "visually inspect", "inspect the rendering", "inspect rendering", "inspect the layout",
    "layout issue", "layout issues", "rendering issue", "rendering issues", "readability", "label overlap",
    "legend overlap", "axis label", "cropped", "truncated", "cut off", "misaligned", "spacing", "blurry", "blurred",
    "artifacting", "render qa", "render quality", "视觉检查", "视觉审阅", "视觉核查", "视觉确认", "渲染检查",
    "渲染审阅", "布局检查", "排版检查", "重叠", "遮挡", "截断", "裁切", "裁剪", "模糊", "清晰度", "图例", "坐标轴",
    "标签是否", "标签重叠", "版式", "レイアウト", "レンダリング", "視覚的", "重なり", "切れて", "ぼやけ"};

constexpr std::string_view kGeneratedVisualFollowUp =
    "Show the generated visual inline, or reuse the same @image refs with a render-focused instruction if visual QA "
    "is explicitly requested.";

}  // namespace

bool needs_explicit_visual_request(const std::vector<ResolvedAnalysisImage>& batch, std::string_view instruction) {
  if (batch.empty()) return false;
  for (const ResolvedAnalysisImage& image : batch) {
    // One image without an asset or of another origin settles it, so a mixed batch is not skipped,
    // whatever the instruction says.
    if (!image.asset || image.asset->origin_kind != "generated") return false;
  }
  const std::string_view trimmed = trim(instruction);
  if (trimmed.empty()) return true;
  const std::string lower = ascii_lower(trimmed);
  for (std::string_view phrase : kVisualInspectionPhrases) {
    if (contains_text(lower, phrase)) return false;
  }
  return true;
}

Json generated_visual_skip_result(const std::vector<ResolvedAnalysisImage>& batch) {
  Json refs = Json::array();
  for (const ResolvedAnalysisImage& image : batch) {
    // An image without a reference adds nothing here, so this list can be shorter than the batch.
    if (image.analysis_input.image_ref) refs.push_back(*image.analysis_input.image_ref);
  }
  Json result = Json::object();
  result["action"] = "analyze";
  result["status"] = "skipped";
  result["images_analyzed"] = 0;
  result["analysis"] = std::string(kGeneratedVisualPolicyMessage);
  result["follow_up"] = std::string(kGeneratedVisualFollowUp);
  result["warnings"] = Json::array({std::string(kGeneratedVisualPolicyMessage)});
  result["skip_reason"] = "generated_visual_requires_explicit_visual_inspection";
  result["items"] = image_input_items_json(batch);
  result["image_refs"] = std::move(refs);
  return result;
}

void merge_result_warnings(Json& result, const std::vector<std::string>& extra) {
  if (extra.empty() || !result.is_object()) return;
  std::vector<std::string> warnings;
  if (auto it = result.find("warnings"); it != result.end()) {
    if (it->is_array()) {
      for (const Json& element : *it)
        if (element.is_string()) warnings.push_back(element.get<std::string>());
    }
    // The old value goes whatever its kind; only the strings gathered from an array survive into
    // the new list.
    result.erase(it);
  }
  warnings.insert(warnings.end(), extra.begin(), extra.end());
  // std::unique drops only adjacent duplicates, hence the sort: ["b", "a"] plus ["b"] becomes
  // ["a", "b"].
  std::sort(warnings.begin(), warnings.end());
  warnings.erase(std::unique(warnings.begin(), warnings.end()), warnings.end());
  result["warnings"] = warnings;
}

}  // namespace halvet
