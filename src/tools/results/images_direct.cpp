/*
 * Turns the result of an images analyze call into one flat JSON record. The factory checks the
 * action, reads the result into a typed record and wraps it; to_json later writes that record out,
 * with null for what the record does not hold.
 */
#include "tools/results/images_direct.h"

#include <cstdint>
#include <string>

#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {

template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json ImagesDirectResultSummary::to_json() const {
  const ImagesAnalyzeDirectResult& r = analyze;
  Json out = Json::object();
  out["action"] = "analyze";
  out["status"] = r.status;
  out["images_analyzed"] = or_null(r.images_analyzed);
  out["analysis_excerpt"] = or_null(r.analysis_excerpt);
  out["scope_kind"] = or_null(r.scope_kind);
  out["selection_reason"] = or_null(r.selection_reason);
  out["continuation_state_id"] = or_null(r.continuation_state_id);
  out["batch"] = r.batch ? r.batch->serialize() : Json(nullptr);
  out["estimated_batches_remaining"] = or_null(r.estimated_batches_remaining);
  out["follow_up"] = or_null(r.follow_up);
  out["warnings"] = json_text_array(r.warnings);
  return out;
}

std::optional<ImagesDirectResultSummary> images_analyze_direct_summary(const Json* arguments, const Json& result) {
  // The check comes before the reading, so the result of another action is never read as an
  // analysis.
  if (!is_images_analyze_action(arguments, result)) return std::nullopt;
  return ImagesDirectResultSummary{image_analysis_summary(result)};
}

}  // namespace halvet::summary
