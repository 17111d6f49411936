#pragma once
// Readers of the tool-result envelopes of search calls: whether an envelope is a search
// run, where its returned rows, counts, paging arguments and results file are found.
// Missing or mistyped members read as absent; nothing fails.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"

namespace halvet {

enum class SearchRowsSource { none, prompt_view, payload };

struct RecordSearchRows {
  std::vector<const Json*> rows;  // point into the envelope
  SearchRowsSource source = SearchRowsSource::none;
};

// The value under `key` in the call's tool_input, else raw_input, else executed_input.
const Json* lookup_tool_input(const Json& record, std::string_view key);
// The first non-empty array of prompt_view.rows, raw_payload.{results,rows,docs,data.docs},
// then the record's own results, rows, docs.
RecordSearchRows search_result_rows(const Json& record);
// The first non-negative integer of matched_total, total_available, total_count, then the
// same inside result_summary.
std::optional<std::uint64_t> search_matched_total(const Json& record);
// returned_count (own, else in result_summary) as a non-negative integer, else the number
// of rows found.
std::uint64_t search_returned_count(const Json& record);
// A tool name with the word "search" (after its last "__"), else a non-blank query.
bool is_search_result(const Json& record);
// Whether the returned rows are one page of a larger result: an offset above 0, a returned
// count below the matched total, or, without a total, one that reaches the limit.
bool is_returned_page_sample(const Json& record, std::uint64_t returned_count);
// Whether the returned rows can be read back from a stored results file.
bool has_results_artifact(const Json& record);
// Trimmed and lower-cased, ends with "results.ndjson" or contains "results_ndjson".
bool names_results_ndjson(std::string_view text);
// Removes from the list every text already in `seen` (or earlier in the list) and records
// the others.
void drop_seen_strings(std::vector<std::string>& list, std::set<std::string, std::less<>>& seen);
// Removes every text equal to an earlier one; order kept.
void retain_first_strings(std::vector<std::string>& list);
// The texts in byte order without duplicates.
std::vector<std::string> collect_sorted_unique(std::vector<std::string> texts);

// The record's own member as a JSON integer of 0 or more, else the call input's; a
// qualifying own member decides even when it is 0.
std::optional<std::uint64_t> run_paging_argument(const Json& record, std::string_view key);
// A member that is a JSON integer of 0 or more.
std::optional<std::uint64_t> non_negative_member(const Json& object, std::string_view key);

}  // namespace halvet
