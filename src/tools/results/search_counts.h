#pragma once
// The search extraction of a tool result and its search-count record.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "infra/json.h"

namespace halvet::summary {

// The query, counts and rows found in a search result.
struct SearchExtraction {
  std::optional<std::string> query;
  std::optional<std::uint64_t> matched_total;
  std::uint64_t returned_count = 0;
  std::vector<Json> rows;

  bool operator==(const SearchExtraction&) const = default;
};

// {"query": text (empty when none), "matched_total" when known, "returned_count",
//  "results": a copy of every row}.
Json build_search_count_record(const SearchExtraction& extraction);

}  // namespace halvet::summary
