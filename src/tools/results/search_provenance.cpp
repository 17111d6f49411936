/*
 * Builds one JSON summary of a finished tool call by layering keys onto a copy of the result's own
 * `result_summary`. The counts go in first, then the section chosen by the tool name, then reading
 * guidance for search data, the query, lineage references and provenance. The steps write to the
 * same object, so their order decides which value stays: counts replace what was there, while
 * guidance, query and provenance yield to a key already present. Provenance is built last because
 * it takes the summary as input.
 */
#include "tools/results/search_provenance.h"

#include <array>
#include <limits>
#include <string>
#include <vector>

#include "infra/saturating.h"
#include "infra/text.h"
#include "tools/results/fetch_rows.h"
#include "tools/results/files_summary.h"
#include "tools/results/images_direct.h"
#include "tools/results/lineage_refs.h"
#include "tools/results/provenance.h"
#include "tools/results/python_outputs.h"
#include "tools/results/result_extraction.h"
#include "tools/results/search_rows.h"
#include "tools/results/semantic_preview.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {

std::optional<std::uint64_t> provenance_count_at(const Json& payload, std::initializer_list<KeyPath> paths) {
  std::vector<KeyPath> list(paths);
  return first_count_at_paths(payload, list);
}

// `search_rows`: extract_search_query finds rows in the result.
void provenance_tool_section(Json& summary, std::string_view tool_name, const Json* arguments,
                             const ResultPayload& view, bool search_rows) {
  const Json& result = view.result();
  if (ascii_iequals(tool_name, "files")) {
    merge_json_object(summary, summarize_files_write_state(arguments, result));
    return;
  }
  if (ascii_iequals(tool_name, "images")) {
    // The section ends here even without a direct summary, so an images call does not reach the
    // MCP branch.
    if (auto direct = images_analyze_direct_summary(arguments, result)) merge_json_object(summary, direct->to_json());
    return;
  }
  if (ascii_iequals(tool_name, "python")) {
    merge_json_object(summary, summarize_python_outputs(result));
    return;
  }
  // Unlike the names above, the fetch names are compared with their case but after trimming: "
  // fetch " matches, while "Fetch" goes on to the MCP test.
  const std::string_view trimmed = trim(tool_name);
  if (trimmed == "fetch" || trimmed == "web_fetch") {
    merge_json_object(summary, summarize_document_read(result));
    return;
  }
  if (!is_mcp_tool_name(tool_name)) return;
  // Results with search or fetch rows get no semantic preview. The flag already computed by the
  // caller is tested first, and the row extraction at the end runs only when the other tests fail.
  if (search_rows || is_search_result_payload(result) || is_fetch_rows_result(view) ||
      extract_search_result_rows(tool_name, arguments, view)) {
    return;
  }
  merge_json_object(summary, semantic_preview_of(tool_name, view));
}

Json provenance_reading_guidance(const std::vector<std::string>& files) {
  Json sources = Json::array();
  for (const std::string& f : files) sources.push_back(f);
  // Relies on the caller listing results.ndjson first: ["results.ndjson", "search_trace.json"]
  // prefers the former, ["search_trace.json"] alone the latter.
  const bool has_ndjson = !files.empty() && files.front() == "results.ndjson";
  return Json{{"preferred_source", has_ndjson ? "results.ndjson" : "search_trace.json"},
              {"source_files", std::move(sources)},
              {"python_handoff", std::string(kGuidancePythonHandoff)},
              {"avoid", std::string(kGuidanceAvoid)},
              {"matched_total_scope", std::string(kGuidanceMatchedTotalScope)},
              {"returned_rows_scope", std::string(kGuidanceReturnedRowsScope)},
              {"sample_scope", std::string(kGuidanceSampleScope)}};
}

}  // namespace

void write_normalised_counts(Json& summary, const Json& payload) {
  // A missing count writes nothing, so a value copied from the result's own summary survives; a
  // count of 0 is written.
  auto put = [&](const char* key, std::optional<std::uint64_t> value) {
    if (value) summary[key] = *value;
  };
  std::optional<std::uint64_t> returned = first_count_at_paths(payload, returned_count_paths());
  if (!returned) {
    if (payload.is_array()) {
      returned = payload.size();
    } else if (const Json* s = json_member(payload, "success_count")) {
      returned = is_unsigned_integer_value(*s);
    }
  }
  put("returned_count", returned);

  std::optional<std::uint64_t> total = first_count_at_paths(payload, matched_total_paths());
  // With no stated total, the sum of successes and failures stands in: 3 and 2 give 5. A sum of 0
  // leaves `total_count` alone, since missing counts also read as 0 here.
  if (!total) {
    const std::uint64_t success = provenance_count_at(payload, {{"success_count"}}).value_or(0);
    const std::uint64_t failed = provenance_count_at(payload, {{"failed_count"}, {"failed"}}).value_or(0);
    const std::uint64_t sum = saturating_add(success, failed);
    if (sum != 0) total = sum;
  }
  put("total_count", total);

  put("success_count", provenance_count_at(payload, {{"success_count"}}));
  put("failed_count", provenance_count_at(payload, {{"failed_count"}, {"failed"}}));
  for (const char* key : {"total_hits", "matched_total", "total_available"}) {
    put(key, provenance_count_at(payload, {{key}, {"data", key}, {"meta", key}}));
  }
  for (const char* key : {"total", "total_found"}) put(key, provenance_count_at(payload, {{key}, {"data", key}}));
  put("downloaded", provenance_count_at(payload, {{"downloaded"}}));

  static const std::array<KeyPath, 6> kRowArrays = {
      KeyPath{"results"}, KeyPath{"items"}, KeyPath{"rows"}, KeyPath{"docs"}, KeyPath{"hits"}, KeyPath{"data", "docs"}};
  // The first path holding an array wins, even an empty one, which gives 0; a `results` that is
  // not an array lets `items` be tried next.
  for (const KeyPath& path : kRowArrays) {
    const Json* rows = value_at_path(payload, path);
    if (rows != nullptr && rows->is_array()) {
      summary["row_count"] = static_cast<std::uint64_t>(rows->size());
      break;
    }
  }
}

std::optional<Json> build_search_provenance_guidance(std::string_view tool_name, const Json* arguments,
                                                     const Json& result) {
  return build_search_provenance_guidance(tool_name, arguments, ResultPayload(result));
}

std::optional<Json> build_search_provenance_guidance(std::string_view tool_name, const Json* arguments,
                                                     const ResultPayload& view) {
  const Json& result = view.result();
  const Json& payload = view.payload();
  const Json* existing = json_member(result, "result_summary");
  // Works on a copy, so the caller's result stays unchanged; a `result_summary` that is not an
  // object is passed over for an empty one.
  Json summary = existing != nullptr && existing->is_object() ? *existing : Json::object();

  write_normalised_counts(summary, payload);
  const bool search_rows = has_search_query_rows(view);
  provenance_tool_section(summary, tool_name, arguments, view, search_rows);

  const bool search_data = search_rows || is_search_result_payload(result);
  if (search_data) {
    const Json* files = json_member(payload, "result_files");
    if (files != nullptr && files->is_object()) {
      std::vector<std::string> found;
      if (text_at(*files, "results_ndjson")) found.emplace_back("results.ndjson");
      if (text_at(*files, "search_trace_json")) found.emplace_back("search_trace.json");
      if (!found.empty() && !summary.contains("computation_data_source_guidance")) {
        summary["computation_data_source_guidance"] = provenance_reading_guidance(found);
      }
    }
  }

  if (arguments != nullptr && !summary.contains("query")) {
    if (auto query = text_at(*arguments, "query")) summary["query"] = *query;
  }
  add_summary_lineage_refs(summary, tool_name, arguments, result);
  if (!summary.contains("provenance")) {
    Json record = build_provenance(tool_name, arguments, result, summary);
    // An empty record is not stored, so it cannot turn an otherwise empty summary into one that is
    // returned.
    if (!record.is_null() && !(record.is_object() && record.empty())) summary["provenance"] = std::move(record);
  }
  if (summary.empty()) return std::nullopt;
  return summary;
}

}  // namespace halvet::summary
