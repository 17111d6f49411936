#pragma once
// The direct record of an images analyze call, merged into the call's summary.
#include <optional>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/image_analysis.h"

namespace halvet::summary {

// The one kind of direct images result: an analysis.
struct ImagesDirectResultSummary {
  ImagesAnalyzeDirectResult analyze;

  // {"action": "analyze"} beside every member of the record; missing optionals are null.
  Json to_json() const;
};

// The analysis record when the call is an analyze action (arguments' action, else the
// result's); nothing otherwise. Null arguments: none given.
std::optional<ImagesDirectResultSummary> images_analyze_direct_summary(const Json* arguments, const Json& result);

}  // namespace halvet::summary
