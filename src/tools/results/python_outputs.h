#pragma once
// The outputs section of a python call's summary: output and image counts, non-image kinds,
// the generated image refs and how the model should treat them.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

inline constexpr const char* kImageAnalysisPolicyFollowUp =
    "Show generated visuals inline by default. Reuse the same @image refs only when the user explicitly asks for "
    "visual inspection.";

// The section built from the raw result; may be empty.
Json summarize_python_outputs(const Json& result);
// The trimmed non-blank string values of the result's "result_files" object, in key order.
std::vector<std::string> collect_result_files(const Json& result);

}  // namespace halvet::summary
