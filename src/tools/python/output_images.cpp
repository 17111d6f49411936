#include "tools/python/output_images.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "infra/media_types.h"
#include "infra/text.h"
#include "runtime/app_paths.h"
#include "tools/results/result_normalize.h"
#include "tools/images/image_sources.h"
#include "tools/python/output_discovery.h"
#include "tools/results/output_fields.h"
#include "tools/python/run_scope.h"

namespace halvet {

namespace fs = std::filesystem;

std::optional<std::string> json_trimmed_string_field(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  std::string text(trim(found->get_ref<const std::string&>()));
  if (text.empty()) return std::nullopt;
  return text;
}

void copy_string_array_field(Json& target, const Json& source, std::string_view key) {
  if (!source.is_object()) return;
  const auto found = source.find(key);
  if (found == source.end() || !found->is_array()) return;
  Json kept = Json::array();
  for (const Json& item : *found) {
    if (!item.is_string()) continue;
    std::string text(trim(item.get_ref<const std::string&>()));
    if (!text.empty()) kept.push_back(std::move(text));
  }
  if (!kept.empty()) target[std::string(key)] = std::move(kept);
}

Json python_image_provenance(const Json& run_result, std::string_view image_ref, const fs::path& path) {
  Json provenance{{"generated_by", "python.run"},
                  {"generated_refs", Json{{"image_ref", image_ref}, {"output_path", path_to_string_lossy(path)}}}};
  Json direct = Json::object();
  for (std::string_view key : {"script_ref", "output_dir_ref"}) {
    if (auto text = json_trimmed_string_field(run_result, key)) direct[std::string(key)] = std::move(*text);
  }
  if (!direct.empty()) provenance["direct_inputs"] = std::move(direct);
  Json upstream = Json::object();
  for (std::string_view key : {"source_artifact_refs", "input_artifact_refs", "derived_from_refs"}) {
    copy_string_array_field(upstream, run_result, key);
  }
  if (!upstream.empty()) {
    provenance["upstream_sources"] = std::move(upstream);
    provenance["data_binding"] = "declared_input";
  } else {
    provenance["data_binding"] = "undeclared";
    provenance["limitations"] = Json::array({"no_declared_structured_input"});
  }
  return provenance;
}

std::vector<std::string> register_output_images(LiveSessionRuntime& runtime, const Json& run_result,
                                                const std::vector<fs::path>& allowed_roots,
                                                std::vector<std::string>& warnings) {
  std::vector<std::string> candidates = json_string_list(
      run_result.is_object() && run_result.contains("output_paths") ? &run_result["output_paths"] : nullptr);
  const Json* files =
      run_result.is_object() && run_result.contains("result_files") ? &run_result["result_files"] : nullptr;
  for (std::string& value : json_object_string_values(files)) candidates.push_back(std::move(value));

  std::set<std::string> seen;
  std::set<std::string> registered;
  std::vector<std::string> refs;
  std::size_t left = 0;
  for (const std::string& candidate : candidates) {
    if (!seen.insert(candidate).second) continue;
    if (!fs::path(candidate).is_absolute()) continue;
    if (!image_mime_for_path(candidate)) continue;
    if (refs.size() == kOutputImagesPerRun) {
      ++left;
      continue;
    }
    const std::optional<fs::path> canonical = canonical_existing_path(candidate);
    if (!canonical) continue;
    if (!under_any_root(*canonical, allowed_roots)) continue;
    auto asset = resolve_image_source(runtime, path_to_string_lossy(*canonical), "local");
    if (!asset) {
      warnings.push_back(concat("Failed to register python output image '", candidate, "': ", asset.error()));
      continue;
    }
    asset->origin_kind = "generated";
    asset->provenance = python_image_provenance(run_result, asset->image_ref, *canonical);
    runtime.image_assets.insert_or_assign(asset->image_ref, *asset);
    if (registered.insert(asset->image_ref).second) refs.push_back(asset->image_ref);
  }
  if (left > 0) {
    warnings.push_back(concat(left, " more output image(s) were not registered: one run registers at most ",
                              kOutputImagesPerRun, "."));
  }
  return refs;
}

}  // namespace halvet
