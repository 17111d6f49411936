/*
 * Describes each search run as a JSON sample that sets the rows at hand against what the run
 * returned and matched. For every record the rows are located once and handed to the analysis,
 * which supplies the filter partition and the field profiles. Counts, paging arguments and
 * references are then read from the same record. Optional members are left out when absent, not
 * written as null.
 */
#include "chat/transcript/search_run_samples.h"

#include "chat/transcript/search_result_cards.h"
#include "chat/transcript/filter_alignment.h"
#include "chat/transcript/search_records.h"
#include "infra/json_fields.h"

namespace halvet {

SearchRunRowsAnalysis analyze_search_run_rows(const Json& record, const std::vector<const Json*>& rows,
                                              const std::vector<std::string>& misaligned) {
  SearchRunRowsAnalysis out;
  // Decided once so that the field profiles and the filter check treat the run as the same kind.
  const bool patent_like = is_patent_like_run(record, rows);
  out.partition = filter_partition_of(record, misaligned);
  out.dimensions = dimension_distributions_of(rows, patent_like);
  out.rows_contradict_filters = check_rows_against_filters(record, rows, patent_like);
  return out;
}

Json build_search_run_samples(const std::vector<const Json*>& records, const std::vector<std::string>& misaligned) {
  Json samples = Json::array();
  std::uint64_t index = 0;
  for (const Json* record : records) {
    const std::uint64_t returned = search_returned_count(*record);
    // The rows point into the record, which must stay alive and unchanged while they are analysed.
    const RecordSearchRows rows = search_result_rows(*record);
    const SearchRunRowsAnalysis analysis = analyze_search_run_rows(*record, rows.rows, misaligned);
    Json basis = {{"returned_count", returned}, {"context_rows", rows.rows.size()}};
    // The cases are ordered: a run that returned 20 of 120 matches with 5 rows at hand is a page
    // sample, although it is partial as well. The partial label is left for runs that are not a
    // page of something larger.
    basis["sample_scope"] = returned == 0                                 ? "no_returned_rows"
                            : is_returned_page_sample(*record, returned) ? "returned_page_sample"
                            : rows.rows.size() < returned                ? "partial_returned_rows_sample"
                                                                         : "returned_rows_sample";
    if (auto total = search_matched_total(*record)) basis["matched_total"] = *total;
    if (auto limit = run_paging_argument(*record, "limit")) basis["limit"] = *limit;
    if (auto offset = run_paging_argument(*record, "offset")) basis["offset"] = *offset;
    if (auto sort = tool_input_string(*record, "sort")) basis["sort"] = *sort;

    // The counter rises here, so the first sample gets 1. `basis` is moved out and has to be
    // complete before this line.
    Json sample = {{"run_index", ++index}, {"basis", std::move(basis)}};
    if (auto id = nonblank_member(*record, "tool_call_id")) sample["tool_call_id"] = *id;
    if (auto ref = nonblank_member(*record, "artifact_ref")) sample["artifact_ref"] = *ref;
    if (!analysis.partition.empty()) sample["partition"] = analysis.partition;
    if (!analysis.dimensions.empty()) {
      Json dimensions = Json::object();
      for (const auto& [name, distribution] : analysis.dimensions) dimensions[name] = distribution.to_json();
      sample["dimensions"] = std::move(dimensions);
    }
    samples.push_back(std::move(sample));
  }
  return samples;
}

}  // namespace halvet
