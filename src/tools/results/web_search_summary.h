#pragma once
// Path-handle samples of a tool result and the summary of a web search call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "tools/results/search_rows.h"

namespace halvet::summary {

struct PathHandlesSample {
  std::uint64_t count = 0;
  std::vector<Json> sample;
};

// How many entries the result's `path_handles` array holds (any type), and for each of its
// first `sample_size` entries that is an object, its non-null `handle` and `field` (entries
// that are not objects, or hold neither, use up a place and add nothing).
PathHandlesSample path_handles_summary(const Json& result, std::size_t sample_size);

// {"query" (empty when none), "type", "returned_count", "total_available" when known,
//  "top_urls" (first six trimmed non-empty row urls), "preview_rows" (each row's compact
//  object), "path_handles_count", "path_handles_sample" (sample size 4)}.
Json build_web_search_summary(const std::optional<std::string>& query, const std::string& type, const Json& result,
                              const std::vector<WebResultRow>& rows, std::uint64_t returned_count,
                              std::optional<std::uint64_t> matched_total);

}  // namespace halvet::summary
