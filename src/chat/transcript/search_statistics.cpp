/*
 * Deduplicates the rows of all search runs into statistics, and separately packs the prompt-view
 * rows so that their text fits a character budget. For the statistics, each row is reduced to one
 * identity key, and a set shared by all runs tells new rows from repeats. For the pack, rows are
 * copied out of the envelopes and then reduced in stages, from dropping long fields to dropping
 * the rows themselves. The fitting measures every row once for all stages and rewrites the pack
 * only after a stage has been chosen. Its arithmetic therefore has to agree exactly with the JSON
 * the pack would produce.
 */
#include "chat/transcript/search_statistics.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "chat/transcript/search_records.h"
#include "infra/json_fields.h"
#include "infra/llm/token_estimate.h"
#include "infra/text.h"

namespace halvet {
namespace {

// List order is preference: the first name holding a non-blank string supplies the key.
const std::vector<std::string_view> kPatentIdentityNames = {"patent_number", "publication_number", "patent_id"};
const std::vector<std::string_view> kPaperIdentityNames = {"paper_id", "doi"};
const std::vector<std::string_view> kUrlIdentityNames = {"canonical_url", "url", "link", "source_url"};

// The identity key of a row for one kind written into `key` (its earlier text replaced);
// false when the row has none. The names are tried as row_identity_key says.
bool write_row_identity_key(const Json& row, const std::vector<std::string_view>& names, std::string_view kind,
                            std::string& key) {
  if (!row.is_object()) return false;
  for (std::string_view name : names) {
    const auto it = row.find(name);
    // An identifier stored as a number is passed over like a missing one, and the next name is
    // tried.
    if (it == row.end() || !it->is_string()) continue;
    const std::string_view value = trim(it->get_ref<const std::string&>());
    if (value.empty()) continue;
    // The kind in front keeps equal texts of different kinds apart, and assign discards whatever
    // an earlier attempt left in the buffer.
    key.assign(kind);
    key += ':';
    const std::size_t start = key.size();
    // Spelling variants of one patent number must meet in one key: "us-1234 b2" and "US1234B2"
    // both become "patent:US1234B2".
    if (kind == "patent") {
      for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '-' || c == '_') continue;
        key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      }
    } else if (kind == "paper" || kind == "url") {
      // Only ASCII letters are lowered, the other bytes are kept: the doi "10.1/ABC" becomes
      // "paper:10.1/abc".
      for (char c : value) key += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      key += value;
    }
    // A patent value made only of separators, such as "--", leaves nothing after the prefix. The
    // row then has no key of this kind, and the remaining names of the kind are not tried.
    return key.size() > start;
  }
  return false;
}

// The first key of the patent, paper and url kinds, into `key`.
bool write_row_identity(const Json& row, std::string& key) {
  // The first kind that gives a key ends the chain, so a row with both a doi and a url is compared
  // by its doi alone. A failed attempt may leave text in `key`, which counts only when the result
  // is true.
  return write_row_identity_key(row, kPatentIdentityNames, "patent", key) ||
         write_row_identity_key(row, kPaperIdentityNames, "paper", key) ||
         write_row_identity_key(row, kUrlIdentityNames, "url", key);
}

// Names the weakest basis found in any run, testing the weaker ones first. A run that returned
// rows but holds none makes the whole "mixed" if another run holds rows, else "counts_only". Runs
// that returned nothing do not weaken the result.
std::string basis_identity_scope(const std::vector<SearchRunStatistics>& runs) {
  const bool any_held = std::ranges::any_of(runs, [](const auto& r) { return r.context_rows > 0; });
  if (std::ranges::any_of(runs, [](const auto& r) { return r.returned > 0 && r.context_rows == 0; }))
    return any_held ? "mixed" : "counts_only";
  if (std::ranges::any_of(runs, [](const auto& r) { return r.partial; })) return "partial_returned_rows";
  if (std::ranges::any_of(runs, [](const auto& r) { return r.prompt_view_rows && r.context_rows > 0; }))
    return "prompt_view_returned_rows";
  return "returned_rows";
}

// Combines how much of the returned rows the prompt shows with how much can be read back. With 20
// returned, 20 visible and 5 recoverable the result is "full_prompt_partial_artifact"; with none
// visible and 20 recoverable it is "artifact_only".
std::string basis_visibility_scope(std::uint64_t returned, std::uint64_t visible, std::uint64_t recoverable) {
  if (returned == 0) return "no_returned_rows";
  const std::string_view artifact = recoverable >= returned ? "full_artifact"
                                    : recoverable > 0       ? "partial_artifact"
                                                            : "no_artifact";
  if (visible >= returned) return concat("full_prompt_", artifact);
  if (visible > 0) return concat("partial_prompt_", artifact);
  // No row is visible from here on, so the artifact alone decides the name.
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
  std::string key;
  if (!write_row_identity_key(row, names, kind, key)) return std::nullopt;
  return key;
}

std::optional<std::string> row_identity(const Json& row) {
  std::string key;
  if (!write_row_identity(row, key)) return std::nullopt;
  return key;
}

// Makes one pass over the envelopes, filling a record per run and the request totals together, and
// derives the remaining totals afterwards. Envelopes that are not searches are skipped and leave
// no run. The order of the envelopes matters: a row found by two runs counts as unique in the
// earlier one and as a duplicate in the later one.
std::optional<SearchStatistics> build_statistics_contract(const std::vector<Json>& envelopes,
                                                          const std::optional<SearchRowTotals>& pack_totals) {
  SearchStatistics out;
  // Shared by all runs and not cleared between them, which is what makes uniqueness hold across
  // the whole request.
  std::unordered_set<std::string> seen;
  std::string key;  // reused for every row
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
    seen.reserve(seen.size() + rows.rows.size());
    for (const Json* row : rows.rows) {
      // A row without a key takes no part in deduplication; it is neither unique nor a duplicate.
      if (!write_row_identity(*row, key)) continue;
      ++run.identified;
      // If run 1 has the keys A and B and run 2 has B, C and C, run 2 counts 3 identified, 1
      // unique and 2 duplicates. The request then has 5 identified, 3 unique and 2 duplicates.
      if (seen.insert(key).second) ++run.unique;
    }
    run.duplicates = run.identified - run.unique;
    // More rows may be at hand than the stated count admits. With 5 stated and 8 identified, a
    // plain unsigned subtraction would wrap around to a huge number; this gives 0.
    run.unidentified = saturating_sub(run.returned, run.identified);
    run.unread = saturating_sub(run.returned, run.context_rows);
    // A run without any rows at hand is not partial; basis_identity_scope treats it as
    // counts-only.
    run.partial = run.context_rows > 0 && run.context_rows < run.returned;
    out.identified_results = saturating_add(out.identified_results, run.identified);
    SearchCoverageBasis& b = out.basis;
    b.context_rows_sum = saturating_add(b.context_rows_sum, run.context_rows);
    if (run.artifact_available) {
      // A results file is credited with the run's full returned count, whatever number of rows is
      // at hand.
      b.returned_artifact_rows_sum = saturating_add(b.returned_artifact_rows_sum, run.returned);
      b.returned_rows_artifact_available = true;
    }
    b.unread_returned_rows = saturating_add(b.unread_returned_rows, run.unread);
    out.runs.push_back(run);
  }
  // Searches that returned no rows still produce statistics; only the absence of search runs gives
  // nothing.
  if (out.run_count == 0) return std::nullopt;
  SearchCoverageBasis& b = out.basis;
  // Supplied pack totals replace the sums from the envelopes. Without them every row at hand
  // counts as visible, including rows that came from the raw payload.
  b.prompt_visible_rows = pack_totals ? pack_totals->prompt_visible_rows : b.context_rows_sum;
  b.artifact_recoverable_rows = pack_totals ? pack_totals->artifact_recoverable_rows : b.returned_artifact_rows_sum;
  b.identity_basis_scope = basis_identity_scope(out.runs);
  // Reads the two figures assigned just above, so it has to follow them.
  b.visibility_scope = basis_visibility_scope(out.returned_sum, b.prompt_visible_rows, b.artifact_recoverable_rows);
  // Equals the sum of the runs' unique counts, because both grow on the same successful insertion.
  out.unique_results = seen.size();
  out.duplicate_results = saturating_sub(out.identified_results, out.unique_results);
  out.unidentified_results = saturating_sub(out.returned_sum, out.identified_results);
  return out;
}

OrderedJson search_coverage_json(const SearchStatistics& s, const Json& run_samples) {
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
  OrderedJson out = {{"mode", "working_set_search_coverage_v1"},
                     {"schema_version", 1},
                     {"scope", "current_request"},
                     {"run_count", s.run_count},
                     {"returned_sum", s.returned_sum},
                     {"unique_results", s.unique_results},
                     {"duplicate_results", s.duplicate_results},
                     {"identified_results", s.identified_results},
                     {"unidentified_results", s.unidentified_results}};
  // The ordered JSON keeps insertion order, so the samples land between the counts and the basis.
  // An empty list leaves the member out entirely.
  if (run_samples.is_array() && !run_samples.empty()) out["runs"] = to_ordered_json(run_samples);
  out["basis"] = to_ordered_json(s.basis.to_json());
  out["statistics_contract"] = to_ordered_json(kContract);
  return out;
}

// ---- Search-row pack ----------------------------------------------------------------------

namespace {

// A boolean, a number or a text of at most 200 characters.
bool is_compact_row_value(const Json& value) {
  // The length is counted in characters, not bytes. Null, arrays and objects are never compact,
  // however short they are.
  return value.is_boolean() || value.is_number() ||
         (value.is_string() && scalar_count(value.get_ref<const std::string&>()) <= 200);
}

// Three names must match in full, the rest by ending or by containing a word, ignoring ASCII case.
// "family_id" and "patent_number" qualify, and so does "keywords", since it contains "key".
bool is_identity_like_name(std::string_view name) {
  const std::string lower = ascii_lower(name);
  return lower == "id" || lower == "pn" || lower == "title" || ends_with(lower, "_id") ||
         contains_text(lower, "number") || contains_text(lower, "patent") || contains_text(lower, "publication") ||
         contains_text(lower, "key") || contains_text(lower, "url");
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
  // The list is written even when left empty, so the text without rows differs from the full text
  // only by the rows and the commas between them. The size calculations depend on this.
  out["rows"] = std::move(list);
  return out;
}

// Serves both the output and the measuring. Everything except the row lists must be identical in
// the two modes, or the computed size would no longer match the real text.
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
  // These two members appear once the fitting has set them, so they add to the size of every
  // reduced pack.
  if (pack.completeness) out["completeness"] = *pack.completeness;
  if (!pack.omitted_fields.empty()) out["omitted_fields"] = pack.omitted_fields;
  return out;
}

}  // namespace

OrderedJson SearchRowsRun::to_json() const { return search_rows_run_json(*this, true); }

OrderedJson SearchRowsPack::to_json() const { return search_rows_pack_json(*this, true); }

// Takes only runs whose rows come from the prompt view; a run known from its raw payload or its
// counts alone is skipped. The totals therefore cover the packed runs, not all searches of the
// request.
std::optional<SearchRowsPack> build_search_rows_pack(const std::vector<Json>& envelopes) {
  SearchRowsPack pack;
  for (const Json& envelope : envelopes) {
    if (!is_search_result(envelope)) continue;
    const RecordSearchRows rows = search_result_rows(envelope);
    if (rows.source != SearchRowsSource::prompt_view || rows.rows.empty()) continue;
    SearchRowsRun run;
    const Json* summary = envelope.is_object() ? &envelope : nullptr;
    // The const operator[] requires the key to exist, so contains is asked first; the line above
    // has already excluded envelopes that are not objects.
    if (summary) summary = summary->contains("result_summary") ? &(*summary)["result_summary"] : nullptr;
    run.tool_call_id = nonblank_member(envelope, "tool_call_id").value_or("");
    run.tool_name = nonblank_member(envelope, "tool_name").value_or("");
    // The query is taken from the envelope's query, then its semantic_query, then the summary's
    // query, and stays unset if all are missing or blank.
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
    run.rows.reserve(rows.rows.size());
    // Rows are copied, so the later fitting can cut them down without touching the envelopes.
    for (const Json* row : rows.rows) run.rows.push_back(*row);
    pack.returned_rows = saturating_add(pack.returned_rows, run.returned_count);
    pack.prompt_visible_rows = saturating_add(pack.prompt_visible_rows, run.visible_rows);
    if (has_results_artifact(envelope))
      pack.artifact_recoverable_rows = saturating_add(pack.artifact_recoverable_rows, run.returned_count);
    // The run is moved away, so the totals above have to read its counts before this line.
    pack.runs.push_back(std::move(run));
  }
  if (pack.runs.empty()) return std::nullopt;
  return pack;
}

std::uint64_t search_rows_pack_size(const SearchRowsPack& pack) {
  // The text of the pack is its text with empty row lists plus, per run, each row's own text
  // and the commas between them: the rows are measured where they are, not copied.
  auto chars = checked_json_text_chars(search_rows_pack_json(pack, false));
  // 0 reports a text that cannot be written. A real pack has at least its braces and fixed
  // members, so 0 cannot be mistaken for a size.
  if (!chars) return 0;
  std::uint64_t total = *chars;
  for (const SearchRowsRun& run : pack.runs) {
    // The brackets are already counted with the empty list, so 5 rows add just 4 commas.
    if (run.rows.size() > 1) total = saturating_add(total, run.rows.size() - 1);
    for (const Json& row : run.rows) {
      auto row_chars = checked_json_text_chars(row);
      if (!row_chars) return 0;
      total = saturating_add(total, *row_chars);
    }
  }
  return total;
}

namespace {

// The member pick_row_identity_field chooses, lent from the row; end() when none qualifies.
// `identity_like` is is_identity_like_name, or a cache of it.
template <class IdentityLike>
Json::const_iterator row_identity_member(const Json& row, IdentityLike identity_like) {
  if (!row.is_object()) return row.end();
  Json::const_iterator first = row.end();
  for (auto it = row.begin(); it != row.end(); ++it) {
    // Long texts and nested values cannot stand for a row, even under an identity-like name.
    if (!is_compact_row_value(it.value())) continue;
    if (identity_like(it.key())) return it;
    // Remembers the first compact member as a fallback while the scan goes on looking for a better
    // name. In a row with a short "color" and a "doc_id", "doc_id" is chosen; without "doc_id" it
    // would be "color".
    if (first == row.end()) first = it;
  }
  return first;
}

// These fields outlast the first stage even when they are arrays or long texts; the second stage
// drops them unless they are compact.
bool is_analysis_field(std::string_view name) {
  return name == "ipc" || name == "priority_date" || name == "assignees" || name == "inventors";
}

// The fitting stages after the unfitted pack, in the order they are tried.
enum FitStage : std::size_t { kAnalysisRows = 1, kIdentityRows, kMinimalIdentityRows, kRowIdsOnly, kArtifactOnly };
// Indexed by FitStage, so entries and enumerators must stay in the same order. Index 0 is the
// unfitted pack, which carries no name.
constexpr std::string_view kFitStageNames[] = {"", "analysis_rows", "identity_rows", "minimal_identity_rows",
                                               "row_ids_only", "artifact_only"};

// A text's characters, nothing when it cannot be written.
using FitChars = std::optional<std::uint64_t>;

// Drops the error detail: the fitting needs to know only that a text could not be measured.
FitChars fit_chars(const Result<std::uint64_t>& n) { return n ? FitChars(*n) : std::nullopt; }

// What the fitting asks of a member name, worked out once per distinct name: rows of a
// run mostly repeat the same names.
struct FitName {
  // Has to include the quotes and any escapes of the name, since ObjectChars adds only the colon
  // and the comma.
  FitChars chars;
  bool identity_like = false;
  bool analysis = false;
};

class FitNameCache {
 public:
  // The returned reference survives later insertions, because an unordered_map does not move its
  // elements when it grows.
  const FitName& of(const std::string& name) {
    auto it = names_.find(name);
    if (it == names_.end())
      it = names_.emplace(name, FitName{fit_chars(checked_json_string_chars(name)), is_identity_like_name(name),
                                        is_analysis_field(name)}).first;
    return it->second;
  }

 private:
  // Since no name is copied, the rows must stay unmodified for as long as the cache is used.
  std::unordered_map<std::string_view, FitName> names_;  // views of the rows' own names
};

// Characters of the rows (with the commas between them) as they would stand after each of
// the stages up to "row_ids_only", index 0 being the rows as they are; a text that cannot be
// written marks its stage failed, as measuring the pack itself would.
struct RowFitFigures {
  // One slot for the unfitted rows and one for each of four stages. The last stage has none
  // because it keeps no rows.
  std::array<std::uint64_t, 5> chars{};
  std::array<bool, 5> failed{};
  // Zero here means that the first stage would change no row, which lets the fitting skip
  // measuring it; the next counter does the same for the second.
  std::uint64_t analysis_drops = 0;  // members the first stage drops
  std::uint64_t identity_drops = 0;  // further members the second drops
  std::vector<std::string_view> analysis_omitted;
  // Views into the rows' own names, so they must be written out before any row is rewritten.
  std::vector<std::string_view> identity_omitted;  // both stages' names
  // Per row of every run in order, the name of the member pick_row_identity_field chooses;
  // null when none (or the row is not an object).
  std::vector<const std::string*> identity_names;

  // A failure marks one stage and leaves the others intact: a field that cannot be written spoils
  // the unfitted figure, but not a later stage that drops the field.
  void add(std::size_t stage, const FitChars& n) {
    if (n) chars[stage] = saturating_add(chars[stage], *n);
    else failed[stage] = true;
  }
};

// One object's text from its members' figures: braces, "name":value per member, commas.
struct ObjectChars {
  std::uint64_t chars = 2;
  std::uint64_t members = 0;
  bool failed = false;

  void add(const FitChars& key, const FitChars& value) {
    if (!key || !value) {
      failed = true;
      return;
    }
    // The first member costs a colon, each later one a colon and a comma. For {"id":7,"pn":"X"}
    // the braces give 2, the first member 4+1+1 and the second 4+3+2, which makes 17.
    chars = saturating_add(chars, saturating_add(saturating_add(*key, *value), members > 0 ? 2 : 1));
    ++members;
  }
  FitChars result() const { return failed ? std::nullopt : FitChars(chars); }
};

// Measures every row once, member by member, for all stages together; each stage's figure
// equals what measuring the pack after that stage gives.
RowFitFigures measure_row_stages(const SearchRowsPack& pack) {
  // Mirrors apply_row_stages without changing anything; a change to what a stage keeps has to be
  // made in both. Each row feeds several figures at once, so the text of a value is measured once
  // even though up to five figures use it.
  RowFitFigures out;
  FitNameCache names;
  for (const SearchRowsRun& run : pack.runs) {
    // No stage up to "row_ids_only" removes a row, so the commas between rows cost the same in all
    // of them.
    if (run.rows.size() > 1)
      for (std::size_t stage = 0; stage < 5; ++stage) out.chars[stage] = saturating_add(out.chars[stage], run.rows.size() - 1);
    for (const Json& row : run.rows) {
      if (!row.is_object()) {
        // A row that is not an object passes through all these stages unchanged and so weighs the
        // same in each.
        const FitChars n = fit_chars(checked_json_text_chars(row));
        for (std::size_t stage = 0; stage < 5; ++stage) out.add(stage, n);
        // The empty entry keeps the list in step with the rows, which apply_row_stages pairs up by
        // position.
        out.identity_names.push_back(nullptr);
        continue;
      }
      ObjectChars whole, analysis, identity;
      const auto picked = row_identity_member(row, [&](const std::string& name) { return names.of(name).identity_like; });
      // Keeps the address of the name inside the row itself; apply_row_stages later compares
      // addresses, not texts.
      out.identity_names.push_back(picked == row.end() ? nullptr : &picked.key());
      FitChars picked_key, picked_value;
      for (auto it = row.begin(); it != row.end(); ++it) {
        const FitName& name = names.of(it.key());
        const FitChars value = fit_chars(checked_json_text_chars(it.value()));
        whole.add(name.chars, value);
        // A compact member survives both reductions. An analysis field that is not compact
        // survives the first only, and other members survive neither.
        if (is_compact_row_value(it.value())) {
          analysis.add(name.chars, value);
          identity.add(name.chars, value);
        } else if (name.analysis) {
          analysis.add(name.chars, value);
          ++out.identity_drops;
          out.identity_omitted.push_back(it.key());
        } else {
          ++out.analysis_drops;
          out.analysis_omitted.push_back(it.key());
          // The second list is cumulative, so a name dropped by the first stage is entered in
          // both.
          out.identity_omitted.push_back(it.key());
        }
        if (it == picked) {
          picked_key = name.chars;
          picked_value = value;
        }
      }
      out.add(0, whole.result());
      out.add(kAnalysisRows, analysis.result());
      out.add(kIdentityRows, identity.result());
      // Nothing picked means that the row has no compact member. Its reduced form is then the
      // empty object "{}" of 2 characters, in the later stages too.
      if (picked == row.end()) {
        out.add(kMinimalIdentityRows, identity.result());
        out.add(kRowIdsOnly, identity.result());
      } else {
        ObjectChars single;
        single.add(picked_key, picked_value);
        // The fourth stage sheds the name and the braces as well: {"id":"A1"} takes 11 characters,
        // its bare value "A1" with quotes takes 4.
        out.add(kMinimalIdentityRows, single.result());
        out.add(kRowIdsOnly, picked_value);
      }
    }
  }
  for (auto* omitted : {&out.analysis_omitted, &out.identity_omitted}) {
    // Rows of a run repeat the same names, and each is to be reported once; sorting brings the
    // repeats together for std::unique.
    std::ranges::sort(*omitted);
    const auto [first, last] = std::ranges::unique(*omitted);
    omitted->erase(first, last);
  }
  return out;
}

// Rewrites every row as the stages up to `stage` leave it (at most "row_ids_only");
// `identity_names` are the measured rows' chosen names.
void apply_row_stages(SearchRowsPack& pack, std::size_t stage, const std::vector<const std::string*>& identity_names) {
  // Runs on across all runs, in the order in which the rows were measured.
  std::size_t index = 0;
  for (SearchRowsRun& run : pack.runs)
    for (Json& row : run.rows) {
      // Advances before the test for objects, because other rows have an entry as well; skipping
      // it would shift all later names.
      const std::string* picked = identity_names[index++];
      if (!row.is_object()) continue;
      if (stage >= kMinimalIdentityRows && picked) {
        if (stage >= kRowIdsOnly) {
          // The value lives inside the row that is about to be overwritten, so it is taken out
          // first. The name `picked` points at goes away with the old row and is not used again.
          Json value = std::move(row[*picked]);
          row = std::move(value);
        } else {
          // Matches by the address of the name, which works only on the very rows that were
          // measured, not on copies. erase returns the next member, so the loop does not step on a
          // removed one.
          for (auto it = row.begin(); it != row.end();) it = &it.key() == picked ? std::next(it) : row.erase(it);
        }
        continue;
      }
      for (auto it = row.begin(); it != row.end();) {
        // The minimal stages come here too, for rows without a chosen member, and leave them as
        // empty objects.
        const bool keep = is_compact_row_value(it.value()) || (stage == kAnalysisRows && is_analysis_field(it.key()));
        it = keep ? std::next(it) : row.erase(it);
      }
    }
}

}  // namespace

std::optional<std::pair<std::string, Json>> pick_row_identity_field(const Json& row) {
  // Uses the plain name test without the cache; the result is a copy and does not depend on the
  // row's lifetime.
  const auto picked = row_identity_member(row, is_identity_like_name);
  if (picked == row.end()) return std::nullopt;
  return std::pair<std::string, Json>(picked.key(), picked.value());
}

// Leaves the pack as it is when it fits; otherwise it tries the stages from mildest to harshest
// and applies the first that fits. Suppose the budget is 1000, the text without rows is 400 and
// grows to 440 with the stage members, and the rows take 900, then 700, then 500. The sizes are
// 1300, 1140 and 940, so "identity_rows" is chosen.
void project_search_rows(SearchRowsPack& pack, std::uint64_t budget) {
  const bool any_rows = std::ranges::any_of(pack.runs, [](const SearchRowsRun& r) { return !r.rows.empty(); });
  // Without rows there is nothing to cut, so the pack stays unchanged whatever the budget.
  if (!any_rows) return;
  // Every row is measured once for all stages; the pack without rows is measured per stage
  // (its completeness and omitted names change), and only the stage that fits is applied.
  const RowFitFigures rows = measure_row_stages(pack);
  auto pack_chars = [&](std::size_t stage) -> std::uint64_t {
    // An unwritable text counts as 0, as in search_rows_pack_size, and so passes the budget test
    // and ends the search for a stage.
    if (rows.failed[stage]) return 0;
    // Measured afresh on each call, because it has to include the stage name and omitted names
    // that set_stage has just put into the pack.
    auto base = checked_json_text_chars(search_rows_pack_json(pack, false));
    return base ? saturating_add(*base, rows.chars[stage]) : 0;
  };
  // The unfitted size has to be taken before set_stage first runs, or it would include members the
  // untouched pack does not have.
  if (pack_chars(0) <= budget) return;
  auto set_stage = [&](std::size_t stage) {
    pack.completeness = std::string(kFitStageNames[stage]);
    const auto& names = stage == kAnalysisRows ? rows.analysis_omitted : rows.identity_omitted;
    // The names are written out here, while the rows they point into are still whole. All stages
    // after the first report the same list.
    pack.omitted_fields.assign(names.begin(), names.end());
  };
  std::size_t stage = kAnalysisRows;
  for (; stage < kArtifactOnly; ++stage) {
    set_stage(stage);
    // A stage that changes no row leaves the pack no smaller (the first two stage names have
    // the same length), so it is not measured.
    const bool changed = stage == kAnalysisRows   ? rows.analysis_drops > 0
                         : stage == kIdentityRows ? rows.identity_drops > 0
                                                  : true;
    // Leaving the loop early keeps `stage` at the one that fits, with its name already set;
    // running to the end leaves it at kArtifactOnly.
    if (changed && pack_chars(stage) <= budget) break;
  }
  // The last resort is not measured and is accepted even above the budget. The runs keep their
  // counts and references; only their rows go.
  if (stage == kArtifactOnly) {
    set_stage(kArtifactOnly);
    for (SearchRowsRun& run : pack.runs) run.rows.clear();
    return;
  }
  // The rows have not been touched since they were measured, so the stored name addresses still
  // hold.
  apply_row_stages(pack, stage, rows.identity_names);
}

}  // namespace halvet
