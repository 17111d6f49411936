/*
 * Condenses the request's search envelopes into one JSON verdict on how far their rows can carry a
 * synthesis. The shared statistics come first and decide whether there is a result at all. The
 * envelopes are then walked again for two checks made run by run: rows against filters, and rows
 * that are one page of more. The findings collect in a reasons list, and an ordered chain of tests
 * turns reasons and basis into the readiness and the answer boundary. Flags and rates are added
 * beside the verdict and do not change it.
 */
#include "chat/transcript/search_readiness.h"

#include <algorithm>
#include <string_view>

#include "chat/transcript/filter_alignment.h"
#include "chat/transcript/search_records.h"
#include "chat/transcript/search_statistics.h"

namespace halvet {
namespace {

// A zero denominator gives JSON null instead of 0, so a rate without data stays distinct from a
// true zero; 3 of 4 gives 0.75.
Json readiness_rate(std::uint64_t numerator, std::uint64_t denominator) {
  if (denominator == 0) return nullptr;
  return static_cast<double>(numerator) / static_cast<double>(denominator);
}

const Json& readiness_contract() {
  // Built once on the first call and shared by reference afterwards; the caller converts it into
  // its own output.
  static const Json sentences = {
      "marginal_novelty_rate is the latest search run's new_unique_results divided by that run's identified_results",
      "overlap_rate is duplicate_results divided by identified_results in this current request",
      "identity_basis_completeness is identified_results divided by returned_sum in this current request",
      "basis describes whether information-gain rates are based on prompt-view rows, returned rows, partial rows, or "
      "counts-only records",
      "evidence_readiness describes how safely the current retrieved evidence can support synthesis; it is not a "
      "search strategy",
      "answer_boundary describes whether current retrieved evidence can be handled directly before reading artifacts "
      "or qualifying limits",
      "information-gain signals are evidence-readiness support, not proof of corpus-level recall or completeness",
      "search information-gain signals do not measure query-result semantic relevance or intent fit",
  };
  return sentences;
}

}  // namespace

std::optional<OrderedJson> build_search_coverage(const std::vector<Json>& envelopes) {
  // Without pack totals, the visible and recoverable row figures of the basis fall back to sums
  // taken from the envelopes themselves.
  const std::optional<SearchStatistics> statistics = build_statistics_contract(envelopes, std::nullopt);
  if (!statistics) return std::nullopt;
  const SearchStatistics& s = *statistics;

  // These pointers lead into the caller's vector, which has to stay unchanged until both checks
  // below are done.
  std::vector<const Json*> runs;
  for (const Json& envelope : envelopes)
    if (is_search_result(envelope)) runs.push_back(&envelope);
  // Each run's rows are checked against that run's own filters.
  const bool alignment_warning = std::ranges::any_of(runs, [](const Json* run) {
    // The row pointers lead into the run's own envelope, so they stay usable for both calls on the
    // next line.
    const RecordSearchRows rows = search_result_rows(*run);
    return check_rows_against_filters(*run, rows.rows, is_patent_like_run(*run, rows.rows));
  });
  const bool page_sample = std::ranges::any_of(
      runs, [](const Json* run) { return is_returned_page_sample(*run, search_returned_count(*run)); });

  // The order of these tests is the order of the reasons in the output.
  std::vector<std::string_view> reasons;
  if (s.unidentified_results > 0) reasons.push_back("partial_identity_basis");
  // Both parts are totals over the whole request, not facts about a single run.
  const bool artifact_rows = s.basis.unread_returned_rows > 0 && s.basis.returned_rows_artifact_available;
  if (artifact_rows) reasons.push_back("artifact_rows_not_in_prompt");
  const bool counts_only = s.basis.identity_basis_scope == "counts_only";
  if (counts_only) reasons.push_back("counts_only_basis");
  if (alignment_warning) reasons.push_back("filter_result_alignment_warning");
  if (page_sample) reasons.push_back("returned_page_sample");

  std::string_view readiness = "ready";
  std::string_view boundary = "ready_for_evidence_handling";
  // The first matching test wins, so stored rows that have not been read outrank the limits below.
  // With 20 rows returned, 5 held and a results file, 15 are unread and the verdict is "limited",
  // however many of the 5 have an identity.
  if (artifact_rows) {
    readiness = "limited";
    boundary = "read_result_artifact_before_quantitative_synthesis";
  } else if (s.identified_results == 0 || (counts_only && s.unidentified_results > 0)) {
    // Without any identified row there is nothing to deduplicate on. Searches that returned no
    // rows at all also arrive here, possibly with an empty reasons list.
    readiness = "limited";
    boundary = "qualify_identity_and_coverage_limits";
  } else if (counts_only) {
    readiness = "limited";
    boundary = "qualify_or_compute_before_strong_synthesis";
  } else if (s.unidentified_results > 0) {
    // Some rows have an identity and some do not: 10 returned and 8 identified gives "caution".
    readiness = "caution";
    boundary = "qualify_identity_and_coverage_limits";
  } else if (!reasons.empty()) {
    // By now the unread-artifact, counts-only and partial-identity reasons are ruled out, so what
    // remains is a filter mismatch or a page sample.
    readiness = "caution";
    boundary = "qualify_or_compute_before_strong_synthesis";
  }

  Json flags = Json::array();
  if (s.run_count == 1) flags.push_back("single_search_angle");
  if (s.duplicate_results > 0) flags.push_back("overlap_detected");
  if (s.unidentified_results > 0) flags.push_back("partial_identity_basis");

  // The last run in envelope order, which the novelty rate describes.
  const SearchRunStatistics* latest = s.runs.empty() ? nullptr : &s.runs.back();
  // Members in their fixed order; `readiness_reasons` only when there are some.
  OrderedJson out = OrderedJson::object();
  out["mode"] = "working_set_search_readiness_v1";
  out["schema_version"] = 1;
  out["scope"] = "current_request";
  out["run_count"] = s.run_count;
  out["returned_sum"] = s.returned_sum;
  out["unique_results"] = s.unique_results;
  out["duplicate_results"] = s.duplicate_results;
  out["identified_results"] = s.identified_results;
  out["unidentified_results"] = s.unidentified_results;
  // A run's unique rows are those not met before it, so this is the share of new rows in the last
  // search: 4 new among 10 identified gives 0.4. It is null when that run identified nothing.
  out["marginal_novelty_rate"] =
      to_ordered_json(latest ? readiness_rate(latest->unique, latest->identified) : Json(nullptr));
  out["overlap_rate"] = to_ordered_json(readiness_rate(s.duplicate_results, s.identified_results));
  out["identity_basis_completeness"] = to_ordered_json(readiness_rate(s.identified_results, s.returned_sum));
  out["evidence_readiness"] = readiness;
  if (!reasons.empty()) out["readiness_reasons"] = reasons;
  out["answer_boundary"] = boundary;
  out["basis"] = to_ordered_json(s.basis.to_json());
  out["coverage_flags"] = to_ordered_json(flags);
  out["statistics_contract"] = to_ordered_json(readiness_contract());
  return out;
}

}  // namespace halvet
