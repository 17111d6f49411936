#include "chat/transcript/search_statistics.h"

#include <algorithm>
#include <unordered_set>

#include "chat/transcript/search_records.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

const std::vector<std::string_view> kPatentIdentityNames = {"patent_number", "publication_number", "patent_id"};
const std::vector<std::string_view> kPaperIdentityNames = {"paper_id", "doi"};
const std::vector<std::string_view> kUrlIdentityNames = {"canonical_url", "url", "link", "source_url"};

std::string normalize_patent_identity(std::string_view value) {
  std::string out;
  for (char c : value) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '_') continue;
    out += c;
  }
  return ascii_upper(out);
}

std::string basis_identity_scope(const std::vector<SearchRunStatistics>& runs) {
  const bool any_held = std::ranges::any_of(runs, [](const auto& r) { return r.context_rows > 0; });
  if (std::ranges::any_of(runs, [](const auto& r) { return r.returned > 0 && r.context_rows == 0; }))
    return any_held ? "mixed" : "counts_only";
  if (std::ranges::any_of(runs, [](const auto& r) { return r.partial; })) return "partial_returned_rows";
  if (std::ranges::any_of(runs, [](const auto& r) { return r.prompt_view_rows && r.context_rows > 0; }))
    return "prompt_view_returned_rows";
  return "returned_rows";
}

std::string basis_visibility_scope(std::uint64_t returned, std::uint64_t visible, std::uint64_t recoverable) {
  if (returned == 0) return "no_returned_rows";
  const std::string_view artifact = recoverable >= returned ? "full_artifact"
                                    : recoverable > 0       ? "partial_artifact"
                                                            : "no_artifact";
  if (visible >= returned) return concat("full_prompt_", artifact);
  if (visible > 0) return concat("partial_prompt_", artifact);
  if (recoverable >= returned) return "artifact_only";
  if (recoverable > 0) return "artifact_partial_only";
  return "counts_only";
}

}  // namespace

Json SearchCoverageBasis::to_json() const {
  return Json{{"identity_basis_scope", identity_basis_scope},
              {"context_rows_sum", context_rows_sum},
              {"returned_artifact_rows_sum", returned_artifact_rows_sum},
              {"unread_returned_rows", unread_returned_rows},
              {"returned_rows_artifact_available", returned_rows_artifact_available},
              {"prompt_visible_rows", prompt_visible_rows},
              {"artifact_recoverable_rows", artifact_recoverable_rows},
              {"visibility_scope", visibility_scope}};
}

std::optional<std::string> row_identity_key(const Json& row, const std::vector<std::string_view>& names,
                                            std::string_view kind) {
  if (!row.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    const auto value = nonblank_member(row, name);
    if (!value) continue;
    std::string normalised = kind == "patent"                  ? normalize_patent_identity(*value)
                             : kind == "paper" || kind == "url" ? ascii_lower(*value)
                                                                : *value;
    if (normalised.empty()) return std::nullopt;
    return concat(kind, ":", normalised);
  }
  return std::nullopt;
}

std::optional<std::string> row_identity(const Json& row) {
  if (auto key = row_identity_key(row, kPatentIdentityNames, "patent")) return key;
  if (auto key = row_identity_key(row, kPaperIdentityNames, "paper")) return key;
  return row_identity_key(row, kUrlIdentityNames, "url");
}

std::optional<SearchStatistics> build_statistics_contract(const std::vector<Json>& envelopes,
                                                          const std::optional<SearchRowTotals>& pack_totals) {
  SearchStatistics out;
  std::unordered_set<std::string> seen;
  for (const Json& envelope : envelopes) {
    if (!is_search_result(envelope)) continue;
    SearchRunStatistics run;
    run.returned = search_returned_count(envelope);
    const SearchRows rows = search_result_rows(envelope);
    run.context_rows = rows.rows.size();
    run.prompt_view_rows = rows.source == SearchRowsSource::prompt_view;
    run.artifact_available = has_results_artifact(envelope);
    ++out.run_count;
    out.returned_sum = saturating_add(out.returned_sum, run.returned);
    for (const Json* row : rows.rows) {
      auto key = row_identity(*row);
      if (!key) continue;
      ++run.identified;
      if (seen.insert(std::move(*key)).second) ++run.unique;
    }
    run.duplicates = run.identified - run.unique;
    run.unidentified = saturating_sub(run.returned, run.identified);
    run.unread = saturating_sub(run.returned, run.context_rows);
    run.partial = run.context_rows > 0 && run.context_rows < run.returned;
    out.identified_results = saturating_add(out.identified_results, run.identified);
    SearchCoverageBasis& b = out.basis;
    b.context_rows_sum = saturating_add(b.context_rows_sum, run.context_rows);
    if (run.artifact_available) {
      b.returned_artifact_rows_sum = saturating_add(b.returned_artifact_rows_sum, run.returned);
      b.returned_rows_artifact_available = true;
    }
    b.unread_returned_rows = saturating_add(b.unread_returned_rows, run.unread);
    out.runs.push_back(run);
  }
  if (out.run_count == 0) return std::nullopt;
  SearchCoverageBasis& b = out.basis;
  b.prompt_visible_rows = pack_totals ? pack_totals->prompt_visible_rows : b.context_rows_sum;
  b.artifact_recoverable_rows = pack_totals ? pack_totals->artifact_recoverable_rows : b.returned_artifact_rows_sum;
  b.identity_basis_scope = basis_identity_scope(out.runs);
  b.visibility_scope = basis_visibility_scope(out.returned_sum, b.prompt_visible_rows, b.artifact_recoverable_rows);
  out.unique_results = seen.size();
  out.duplicate_results = saturating_sub(out.identified_results, out.unique_results);
  out.unidentified_results = saturating_sub(out.returned_sum, out.identified_results);
  return out;
}

Json search_coverage_json(const SearchStatistics& s, const Json& run_samples) {
  static const Json kContract = {
      "returned_count is per search run and must not be treated as a deduped pool",
      "unique_results and duplicate_results only cover identified_results in this current request",
      "unidentified_results were returned by search but are not part of the deduped identity basis",
      "basis describes whether identity and uniqueness statistics came from prompt-view rows, returned rows, "
      "partial rows, or counts-only records",
      "when basis.unread_returned_rows is nonzero, quantitative charts, distributions, and trends should compute "
      "from returned result artifacts before final synthesis",
      "when creating quantitative visualizations, charts, tables, or trend scripts from search results, read the "
      "returned result artifacts such as results.ndjson or the exact_read_plan source directly; do not copy "
      "returned rows into hand-written hardcoded arrays",
      "charts from returned rows should be described as sample/page distributions, not portfolio-wide "
      "distributions, unless full-corpus coverage is documented",
      "do not claim recall, intersection size, or complete coverage unless explicit overlap metrics are present",
  };
  Json out = {{"mode", "working_set_search_coverage_v1"},
              {"schema_version", 1},
              {"scope", "current_request"},
              {"run_count", s.run_count},
              {"returned_sum", s.returned_sum},
              {"unique_results", s.unique_results},
              {"duplicate_results", s.duplicate_results},
              {"identified_results", s.identified_results},
              {"unidentified_results", s.unidentified_results},
              {"basis", s.basis.to_json()},
              {"statistics_contract", kContract}};
  if (run_samples.is_array() && !run_samples.empty()) out["runs"] = run_samples;
  return out;
}

}  // namespace halvet
