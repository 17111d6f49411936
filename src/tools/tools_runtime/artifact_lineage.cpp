#include "tools/tools_runtime/artifact_lineage.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

namespace {

// Offers one text to a bounded list of distinct refs.
void offer_lineage_ref(std::vector<std::string>& list, std::string_view text, std::optional<std::size_t> limit) {
  const std::string_view t = trim(text);
  if (t.empty()) return;
  if (t.size() == 4 && (ascii_iequals(t, "null") || ascii_iequals(t, "none"))) return;
  if (std::find(list.begin(), list.end(), t) != list.end()) return;
  if (limit && list.size() >= *limit) return;
  list.emplace_back(t);
}

void collect_into(std::vector<std::string>& list, const Json* value, std::optional<std::size_t> limit) {
  if (!value) return;
  if (value->is_string()) {
    const std::string& text = value->get_ref<const std::string&>();
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = text.find(',', start);
      offer_lineage_ref(list, std::string_view(text).substr(start, comma - start), limit);
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  } else if (value->is_array()) {
    for (const Json& element : *value) {
      if (element.is_string()) offer_lineage_ref(list, element.get_ref<const std::string&>(), limit);
    }
  }
}

const Json* ptr(const std::optional<Json>& value) { return value ? &*value : nullptr; }

void apply(Json& object, const std::vector<std::string>& sources, const std::vector<std::string>& inputs,
           const std::vector<std::string>& derived, const std::string& confidence) {
  merge_artifact_refs(object, "source_artifact_refs", sources, kLineageRefLimit);
  merge_artifact_refs(object, "input_artifact_refs", inputs, kLineageRefLimit);
  merge_artifact_refs(object, "derived_from_refs", derived, kLineageRefLimit);
  if (!confidence.empty()) set_lineage_confidence(object, confidence);
}

}  // namespace

Result<ArtifactLineageArgs> ArtifactLineageArgs::from_json(const Json& value) {
  ArtifactLineageArgs a;
  JsonObjectReader in(value, "struct ArtifactLineageArgs");
  in.optional("source_artifact_ref", a.source_artifact_ref)
      .optional("source_artifact_refs", a.source_artifact_refs)
      .optional("upstream_artifact_ref", a.upstream_artifact_ref)
      .optional("upstream_artifact_refs", a.upstream_artifact_refs)
      .optional("input_artifact_ref", a.input_artifact_ref)
      .optional("input_artifact_refs", a.input_artifact_refs)
      .optional("derived_from_ref", a.derived_from_ref)
      .optional("derived_from_refs", a.derived_from_refs)
      .optional("derived_from", a.derived_from)
      .optional("lineage_confidence", a.lineage_confidence);
  return in.finish(std::move(a));
}

std::vector<std::string> collect_artifact_refs(const std::vector<const Json*>& values,
                                               std::optional<std::size_t> limit) {
  std::vector<std::string> list;
  for (const Json* value : values) collect_into(list, value, limit);
  return list;
}

void merge_artifact_refs(Json& object, std::string_view key, const std::vector<std::string>& refs,
                         std::optional<std::size_t> limit) {
  if (refs.empty() || !object.is_object()) return;
  const std::string name(key);
  std::vector<std::string> list;
  if (auto it = object.find(name); it != object.end()) collect_into(list, &*it, limit);
  for (const auto& ref : refs) offer_lineage_ref(list, ref, limit);
  object[name] = list;
}

void set_lineage_confidence(Json& object, std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || !object.is_object()) return;
  if (auto it = object.find("lineage_confidence"); it != object.end() && it->is_string()) return;
  object["lineage_confidence"] = truncate_chars(t, kLineageConfidenceChars);
}

void attach_artifact_lineage(Json& result, const ArtifactLineageArgs& lineage) {
  const auto sources = collect_artifact_refs({ptr(lineage.source_artifact_refs), ptr(lineage.source_artifact_ref),
                                              ptr(lineage.upstream_artifact_refs), ptr(lineage.upstream_artifact_ref)},
                                             kLineageRefLimit);
  const auto inputs =
      collect_artifact_refs({ptr(lineage.input_artifact_refs), ptr(lineage.input_artifact_ref)}, kLineageRefLimit);
  const auto derived = collect_artifact_refs(
      {ptr(lineage.derived_from_refs), ptr(lineage.derived_from_ref), ptr(lineage.derived_from)}, kLineageRefLimit);
  const std::string confidence(lineage.lineage_confidence ? trim(*lineage.lineage_confidence) : std::string_view());
  if (sources.empty() && inputs.empty() && derived.empty() && confidence.empty()) return;
  if (!result.is_object()) return;
  apply(result, sources, inputs, derived, confidence);
  auto summary = result.find("result_summary");
  if (summary == result.end() || !summary->is_object()) result["result_summary"] = Json::object();
  apply(result["result_summary"], sources, inputs, derived, confidence);
}

}  // namespace halvet
