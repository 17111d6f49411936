#pragma once
// The search statistics of the current request: per run the returned, held and identified
// rows and the identities new to the request; over all runs the sums and the basis that
// says where the identity figures come from and how much of the rows the model holds or
// can read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// ---- Search-row pack ----------------------------------------------------------------------
// The rows of every search run as its prompt view shows them, with the references for
// exact reads and the totals of returned, visible and recoverable rows
// ("working_set_search_rows_v1"). Written in declared member order.

struct SearchRowsRun {
  std::string tool_call_id;
  std::string tool_name;
  std::optional<std::string> query;
  std::uint64_t returned_count = 0;
  std::uint64_t visible_rows = 0;
  std::optional<std::string> artifact_ref;
  std::optional<std::string> display_ref;
  std::optional<Json> exact_read_plan;  // a copy of the member, whatever its type
  std::vector<Json> rows;

  OrderedJson to_json() const;
};

struct SearchRowsPack {
  std::vector<SearchRowsRun> runs;
  std::uint64_t returned_rows = 0;
  std::uint64_t prompt_visible_rows = 0;
  std::uint64_t artifact_recoverable_rows = 0;
  std::optional<std::string> completeness;  // the last fitting stage applied
  std::vector<std::string> omitted_fields;  // byte order, no repeats

  SearchRowTotals totals() const { return {prompt_visible_rows, artifact_recoverable_rows}; }
  OrderedJson to_json() const;
};

// One run per search envelope with prompt-view rows; nothing when there is none.
std::optional<SearchRowsPack> build_search_rows_pack(const std::vector<Json>& envelopes);
// Characters of the pack as compact JSON text (0 when it cannot be written).
std::uint64_t search_rows_pack_size(const SearchRowsPack& pack);
// Fits the pack to `budget` characters by the stages "analysis_rows", "identity_rows",
// "minimal_identity_rows", "row_ids_only" and "artifact_only", stopping after the first
// that fits; the totals never change.
void project_search_rows(SearchRowsPack& pack, std::uint64_t budget);
// The member that identifies a row: among the members holding a boolean, a number or a
// text of at most 200 characters, in name order, the first named like an identifier, else
// the first; nothing when none qualifies.
std::optional<std::pair<std::string, Json>> pick_row_identity_field(const Json& row);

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

// The coverage object of the working set ("working_set_search_coverage_v1"), members in
// their fixed order; `runs` are the run samples, left out when empty.
OrderedJson search_coverage_json(const SearchStatistics& statistics, const Json& run_samples);

}  // namespace halvet
