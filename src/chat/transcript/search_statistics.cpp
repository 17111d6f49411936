#include "chat/transcript/search_statistics.h"

#include <algorithm>
#include <set>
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
    const RecordSearchRows rows = search_result_rows(envelope);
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

// ---- Search-row pack ----------------------------------------------------------------------

namespace {

// A boolean, a number or a text of at most 200 characters.
bool is_compact_row_value(const Json& value) {
  return value.is_boolean() || value.is_number() ||
         (value.is_string() && scalar_count(value.get_ref<const std::string&>()) <= 200);
}

bool is_identity_like_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "id" || lower == "pn" || lower == "title" || ends_with(lower, "_id") ||
         contains_text(lower, "number") || contains_text(lower, "patent") || contains_text(lower, "publication") ||
         contains_text(lower, "key") || contains_text(lower, "url");
}

// Drops the members of every object row that `keep` rejects, recording their names;
// returns whether any went.
template <class Keep>
bool drop_row_members(SearchRowsPack& pack, std::set<std::string>& omitted, Keep keep) {
  bool dropped = false;
  for (SearchRowsRun& run : pack.runs)
    for (Json& row : run.rows) {
      if (!row.is_object()) continue;
      for (auto it = row.begin(); it != row.end();) {
        if (keep(it.key(), it.value())) {
          ++it;
        } else {
          omitted.insert(it.key());
          it = row.erase(it);
          dropped = true;
        }
      }
    }
  return dropped;
}

// The run's members in declared order; its rows only when `with_rows` (else an empty list).
OrderedJson search_rows_run_json(const SearchRowsRun& run, bool with_rows) {
  OrderedJson out = OrderedJson::object();
  out["tool_call_id"] = run.tool_call_id;
  out["tool_name"] = run.tool_name;
  if (run.query) out["query"] = *run.query;
  out["returned_count"] = run.returned_count;
  out["visible_rows"] = run.visible_rows;
  out["projection"] = "compact_rows";
  if (run.artifact_ref) out["artifact_ref"] = *run.artifact_ref;
  if (run.display_ref) out["display_ref"] = *run.display_ref;
  if (run.exact_read_plan) out["exact_read_plan"] = to_ordered_json(*run.exact_read_plan);
  OrderedJson list = OrderedJson::array();
  if (with_rows)
    for (const Json& row : run.rows) list.push_back(to_ordered_json(row));
  out["rows"] = std::move(list);
  return out;
}

OrderedJson search_rows_pack_json(const SearchRowsPack& pack, bool with_rows) {
  OrderedJson out = OrderedJson::object();
  out["mode"] = "working_set_search_rows_v1";
  out["schema_version"] = 1;
  out["scope"] = "current_request";
  out["run_count"] = pack.runs.size();
  OrderedJson list = OrderedJson::array();
  for (const SearchRowsRun& run : pack.runs) list.push_back(search_rows_run_json(run, with_rows));
  out["runs"] = std::move(list);
  OrderedJson totals = OrderedJson::object();
  totals["returned_rows"] = pack.returned_rows;
  totals["prompt_visible_rows"] = pack.prompt_visible_rows;
  totals["artifact_recoverable_rows"] = pack.artifact_recoverable_rows;
  out["totals"] = std::move(totals);
  out["contract"] = {
      "rows are current-request search returned rows compacted for direct model reasoning",
      "tool result envelopes may be receipt-projected independently of this row visibility pack",
      "deep_read_requires_artifact: this pack is compact; use artifact_ref or exact_read_plan for full text, claims, "
      "statistics, charts, novelty judgments, or final evidence synthesis"};
  if (pack.completeness) out["completeness"] = *pack.completeness;
  if (!pack.omitted_fields.empty()) out["omitted_fields"] = pack.omitted_fields;
  return out;
}

}  // namespace

OrderedJson SearchRowsRun::to_json() const { return search_rows_run_json(*this, true); }

OrderedJson SearchRowsPack::to_json() const { return search_rows_pack_json(*this, true); }

std::optional<SearchRowsPack> build_search_rows_pack(const std::vector<Json>& envelopes) {
  SearchRowsPack pack;
  for (const Json& envelope : envelopes) {
    if (!is_search_result(envelope)) continue;
    const RecordSearchRows rows = search_result_rows(envelope);
    if (rows.source != SearchRowsSource::prompt_view || rows.rows.empty()) continue;
    SearchRowsRun run;
    const Json* summary = envelope.is_object() ? &envelope : nullptr;
    if (summary) summary = summary->contains("result_summary") ? &(*summary)["result_summary"] : nullptr;
    run.tool_call_id = nonblank_member(envelope, "tool_call_id").value_or("");
    run.tool_name = nonblank_member(envelope, "tool_name").value_or("");
    run.query = nonblank_member(envelope, "query");
    if (!run.query) run.query = nonblank_member(envelope, "semantic_query");
    if (!run.query && summary) run.query = nonblank_member(*summary, "query");
    run.returned_count = search_returned_count(envelope);
    run.visible_rows = rows.rows.size();
    run.artifact_ref = nonblank_member(envelope, "artifact_ref");
    if (!run.artifact_ref && summary) run.artifact_ref = nonblank_member(*summary, "artifact_ref");
    run.display_ref = nonblank_member(envelope, "display_ref");
    if (!run.display_ref && summary) run.display_ref = nonblank_member(*summary, "display_ref");
    if (envelope.contains("exact_read_plan")) run.exact_read_plan = envelope["exact_read_plan"];
    for (const Json* row : rows.rows) run.rows.push_back(*row);
    pack.returned_rows = saturating_add(pack.returned_rows, run.returned_count);
    pack.prompt_visible_rows = saturating_add(pack.prompt_visible_rows, run.visible_rows);
    if (has_results_artifact(envelope))
      pack.artifact_recoverable_rows = saturating_add(pack.artifact_recoverable_rows, run.returned_count);
    pack.runs.push_back(std::move(run));
  }
  if (pack.runs.empty()) return std::nullopt;
  return pack;
}

std::uint64_t search_rows_pack_size(const SearchRowsPack& pack) {
  // The text of the pack is its text with empty row lists plus, per run, each row's own text
  // and the commas between them: the rows are measured where they are, not copied.
  auto chars = checked_json_text_chars(search_rows_pack_json(pack, false));
  if (!chars) return 0;
  std::uint64_t total = *chars;
  for (const SearchRowsRun& run : pack.runs) {
    if (run.rows.size() > 1) total = saturating_add(total, run.rows.size() - 1);
    for (const Json& row : run.rows) {
      auto row_chars = checked_json_text_chars(row);
      if (!row_chars) return 0;
      total = saturating_add(total, *row_chars);
    }
  }
  return total;
}

std::optional<std::pair<std::string, Json>> pick_row_identity_field(const Json& row) {
  if (!row.is_object()) return std::nullopt;
  std::optional<std::pair<std::string, Json>> first;
  for (const auto& [name, value] : row.items()) {
    if (!is_compact_row_value(value)) continue;
    if (is_identity_like_name(name)) return std::pair<std::string, Json>(name, value);
    if (!first) first.emplace(name, value);
  }
  return first;
}

void project_search_rows(SearchRowsPack& pack, std::uint64_t budget) {
  const bool any_rows = std::ranges::any_of(pack.runs, [](const SearchRowsRun& r) { return !r.rows.empty(); });
  if (!any_rows || search_rows_pack_size(pack) <= budget) return;
  std::set<std::string> omitted;
  // A stage that changed no row leaves the pack no smaller (the two stage names have the
  // same length), so it is not measured again.
  auto finish_stage = [&](std::string_view stage, bool changed = true) {
    pack.completeness = std::string(stage);
    pack.omitted_fields.assign(omitted.begin(), omitted.end());
    return changed && search_rows_pack_size(pack) <= budget;
  };
  static const std::set<std::string, std::less<>> kAnalysisFields = {"ipc", "priority_date", "assignees", "inventors"};
  bool changed = drop_row_members(pack, omitted, [](const std::string& name, const Json& value) {
    return is_compact_row_value(value) || kAnalysisFields.contains(name);
  });
  if (finish_stage("analysis_rows", changed)) return;
  changed = drop_row_members(pack, omitted, [](const std::string&, const Json& value) { return is_compact_row_value(value); });
  if (finish_stage("identity_rows", changed)) return;
  for (SearchRowsRun& run : pack.runs)
    for (Json& row : run.rows)
      if (auto field = pick_row_identity_field(row)) {
        Json single = Json::object();
        single.emplace(std::move(field->first), std::move(field->second));
        row = std::move(single);
      }
  if (finish_stage("minimal_identity_rows")) return;
  for (SearchRowsRun& run : pack.runs)
    for (Json& row : run.rows)
      if (auto field = pick_row_identity_field(row)) row = std::move(field->second);
  if (finish_stage("row_ids_only")) return;
  for (SearchRowsRun& run : pack.runs) run.rows.clear();
  finish_stage("artifact_only");
}

}  // namespace halvet
