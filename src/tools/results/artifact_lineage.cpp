/*
 * Reads lineage arguments and merges them into a tool's result. `attach_artifact_lineage` folds
 * the alternative argument names into three lists and a confidence text, then applies them to the
 * result object and again to its `result_summary`. The merging keeps what is already there, so
 * lineage set earlier by the tool is added to, not replaced.
 */
#include "tools/results/artifact_lineage.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/json_records.h"
#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet {

namespace {

// The pointer refers into the optional itself, so the arguments record must outlive it; an absent
// member gives null.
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

void merge_artifact_refs(Json& object, std::string_view key, const std::vector<std::string>& refs,
                         std::optional<std::size_t> limit) {
  // Values that are not objects are left alone, since setting a key on an array or a text would
  // throw.
  if (refs.empty() || !object.is_object()) return;
  const std::string name(key);
  std::vector<std::string> list;
  if (auto it = object.find(name); it != object.end()) {
    const Json* existing[] = {&*it};
    // The old refs are gathered into a separate list before the new ones join, and the member is
    // then replaced as a whole. A member that held a single string therefore becomes an array.
    list = summary::collect_artifact_refs(existing, limit);
  }
  for (const auto& ref : refs) summary::push_unique_string(list, ref, limit);
  object[name] = list;
}

void set_lineage_confidence(Json& object, std::string_view text) {
  const std::string_view t = trim(text);
  if (t.empty() || !object.is_object()) return;
  // The first confidence text stands, even if it is empty; a value of another type, such as null,
  // is overwritten.
  if (auto it = object.find("lineage_confidence"); it != object.end() && it->is_string()) return;
  object["lineage_confidence"] = truncate_chars(t, kLineageConfidenceChars);
}

void attach_artifact_lineage(Json& result, const ArtifactLineageArgs& lineage) {
  // "upstream" is another name for "source": all four members feed `source_artifact_refs`, just as
  // `derived_from` feeds `derived_from_refs`.
  const Json* source_values[] = {ptr(lineage.source_artifact_refs), ptr(lineage.source_artifact_ref),
                                  ptr(lineage.upstream_artifact_refs), ptr(lineage.upstream_artifact_ref)};
  const Json* input_values[] = {ptr(lineage.input_artifact_refs), ptr(lineage.input_artifact_ref)};
  const Json* derived_values[] = {ptr(lineage.derived_from_refs), ptr(lineage.derived_from_ref),
                                  ptr(lineage.derived_from)};
  const auto sources = summary::collect_artifact_refs(source_values, kLineageRefLimit);
  const auto inputs = summary::collect_artifact_refs(input_values, kLineageRefLimit);
  const auto derived = summary::collect_artifact_refs(derived_values, kLineageRefLimit);
  const std::string confidence(lineage.lineage_confidence ? trim(*lineage.lineage_confidence) : std::string_view());
  // This return comes before any change, so a call without lineage does not gain an empty
  // `result_summary`.
  if (sources.empty() && inputs.empty() && derived.empty() && confidence.empty()) return;
  if (!result.is_object()) return;
  apply(result, sources, inputs, derived, confidence);
  auto summary = result.find("result_summary");
  // A missing summary, or one that is not an object, is replaced by an empty object; otherwise the
  // second `apply` would skip it without a word.
  if (summary == result.end() || !summary->is_object()) result["result_summary"] = Json::object();
  apply(result["result_summary"], sources, inputs, derived, confidence);
}

}  // namespace halvet
