#pragma once
// The readiness verdict over the current request's searches: how safely the retrieved rows
// can support synthesis, the answer boundary that goes with it, its reasons and flags, and
// three information-gain rates ("working_set_search_readiness_v1").
#include <optional>
#include <vector>

#include "infra/json.h"

namespace halvet {

// Nothing when no envelope is a search run.
std::optional<OrderedJson> build_search_coverage(const std::vector<Json>& envelopes);

}  // namespace halvet
