#pragma once
// The search statistics of the current request: per run the returned, held and identified
// rows and the identities new to the request; over all runs the sums and the basis that
// says where the identity figures come from and how much of the rows the model holds or
// can read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"

namespace halvet {

struct SearchRunStatistics {
  std::uint64_t returned = 0;
  std::uint64_t context_rows = 0;
  std::uint64_t identified = 0;
  std::uint64_t unique = 0;
  std::uint64_t duplicates = 0;
  std::uint64_t unidentified = 0;
  std::uint64_t unread = 0;
  bool artifact_available = false;
  bool partial = false;
  bool prompt_view_rows = false;
};

struct SearchCoverageBasis {
  std::string identity_basis_scope;
  std::uint64_t context_rows_sum = 0;
  std::uint64_t returned_artifact_rows_sum = 0;
  std::uint64_t unread_returned_rows = 0;
  bool returned_rows_artifact_available = false;
  std::uint64_t prompt_visible_rows = 0;
  std::uint64_t artifact_recoverable_rows = 0;
  std::string visibility_scope;

  Json to_json() const;
};

struct SearchStatistics {
  std::vector<SearchRunStatistics> runs;
  SearchCoverageBasis basis;
  std::uint64_t run_count = 0;
  std::uint64_t returned_sum = 0;
  std::uint64_t unique_results = 0;
  std::uint64_t duplicate_results = 0;
  std::uint64_t identified_results = 0;
  std::uint64_t unidentified_results = 0;
};

// The row totals a search-row pack supplies instead of the computed ones.
struct SearchRowTotals {
  std::uint64_t prompt_visible_rows = 0;
  std::uint64_t artifact_recoverable_rows = 0;
};

// The identity key of a row for one kind ("patent", "paper", "url"): the first of `names`
// that is a non-blank text, normalised by the kind's rule; nothing when that value
// normalises to empty (later names are not tried).
std::optional<std::string> row_identity_key(const Json& row, const std::vector<std::string_view>& names,
                                            std::string_view kind);
// The first key of the patent, paper and url kinds.
std::optional<std::string> row_identity(const Json& row);

// Nothing when no envelope is a search run.
std::optional<SearchStatistics> build_statistics_contract(const std::vector<Json>& envelopes,
                                                          const std::optional<SearchRowTotals>& pack_totals);

// The coverage object of the working set ("working_set_search_coverage_v1"); `runs` are
// the run samples, left out when empty.
Json search_coverage_json(const SearchStatistics& statistics, const Json& run_samples);

}  // namespace halvet
