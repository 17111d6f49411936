#include "tools/results/python_outputs.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "infra/media_types.h"
#include "tools/results/provenance.h"
#include "tools/results/summary_values.h"
#include "tools/results/output_fields.h"

namespace halvet::summary {

std::vector<std::string> collect_result_files(const Json& result) {
  std::vector<std::string> out;
  const Json* files = json_member(result, "result_files");
  if (files == nullptr || !files->is_object()) return out;
  for (const auto& [key, value] : files->items()) {
    if (auto text = text_value(value)) out.push_back(std::move(*text));
  }
  return out;
}

Json summarize_python_outputs(const Json& result) {
  std::uint64_t outputs = 0;
  if (auto total = count_at(result, "total_outputs")) {
    outputs = *total;
  } else {
    std::vector<std::string> paths = json_string_list(json_member(result, "output_paths"));
    for (std::string& file : collect_result_files(result)) paths.push_back(std::move(file));
    std::sort(paths.begin(), paths.end());
    outputs = static_cast<std::uint64_t>(std::unique(paths.begin(), paths.end()) - paths.begin());
  }

  const Json* refs_member = json_member(result, "image_refs");
  const Json refs = refs_member != nullptr && refs_member->is_array() ? *refs_member : Json::array();
  const std::uint64_t images = count_at(result, "image_outputs").value_or(refs.size());
  std::uint64_t non_images = outputs > images ? outputs - images : 0;
  if (auto given = count_at(result, "non_image_outputs")) non_images = *given;

  std::vector<std::string> kinds = trimmed_strings_of(json_member(result, "non_image_kinds"));
  if (kinds.empty()) {
    if (const Json* files = json_member(result, "result_files"); files != nullptr && files->is_object()) {
      for (const auto& [key, value] : files->items()) {
        const auto path = text_value(value);
        if (path && !image_mime_for_path(std::filesystem::path(*path))) kinds.push_back(key);
      }
    }
  }

  Json out = Json::object();
  if (outputs > 0) {
    out["outputs"] = outputs;
    out["total_outputs"] = outputs;
  }
  if (images > 0) out["image_outputs"] = images;
  if (non_images > 0) out["non_image_outputs"] = non_images;
  if (!kinds.empty()) out["non_image_kinds"] = json_text_array(kinds);
  if (!refs.empty()) {
    out["generated_visuals"] = true;
    out["image_refs"] = refs;
    out["first_image_ref"] = refs.front();
  }
  if (const Json* policy = json_member(result, "image_analysis_policy"); policy != nullptr && policy->is_object()) {
    out["image_analysis_policy"] = *policy;
  } else if (!refs.empty()) {
    out["image_analysis_policy"] = Json{{"mode", "explicit_visual_inspection_only"},
                                        {"preview_preferred", true},
                                        {"follow_up", kImageAnalysisPolicyFollowUp}};
  }
  return out;
}

}  // namespace halvet::summary
