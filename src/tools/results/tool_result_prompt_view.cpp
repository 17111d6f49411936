/*
 * Reduces search results to compact rows for the prompt and works out where in a stored payload an
 * exact read should point. On the read side, build_exact_read_plan tries the pointer finders in a
 * fixed order, and envelope_exact_read_plan wraps it with the excerpt and whole-source cases. The
 * functions keep no shared state and hand pointers on as plain strings.
 */
#include "tools/results/tool_result_prompt_view.h"

#include "infra/text.h"
#include "infra/tool_result/result_digest.h"
#include "tools/results/result_extraction.h"
#include "tools/results/search_call_keys.h"
#include "tools/results/summary_values.h"

namespace halvet {

namespace {

// The first row of results (then items) for which `pick` names a field.
template <class Pick>
std::optional<std::string> first_row_pointer(const Json& payload, Pick pick) {
  // The whole of results is searched before items, so a match in row 5 of results beats one in row
  // 0 of items. Rows that are not objects are skipped but still counted, which keeps the index
  // true to the payload: results of [null, {"markdown": "x"}] gives /results/1/markdown.
  for (std::string_view list_key : {"results", "items"}) {
    const Json* rows = json_member(payload, list_key);
    if (rows == nullptr || !rows->is_array()) continue;
    for (std::size_t i = 0; i < rows->size(); ++i) {
      const Json& row = (*rows)[i];
      if (!row.is_object()) continue;
      if (auto field = pick(row)) return concat("/", list_key, "/", i, "/", *field);
    }
  }
  return std::nullopt;
}

// Looks up one key per round, so "/data/rows" takes data, then rows inside it. An empty pointer
// yields the payload itself, and a missing key yields null. The pointer must be empty or begin
// with a slash, because each round drops one character before reading the key.
const Json* resolve_pointer(const Json& payload, const std::string& pointer) {
  const Json* value = &payload;
  std::string_view rest = pointer;
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const std::size_t slash = rest.find('/');
    value = json_member(value, rest.substr(0, slash));
    if (value == nullptr) return nullptr;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  return value;
}

}  // namespace

ToolResultPromptViewV1 build_search_prompt_view(std::string_view kind, std::vector<Json> rows) {
  ToolResultPromptViewV1 view;
  view.schema_version = 1;
  view.kind = std::string(kind);
  view.basis = "returned_rows";
  view.completeness = "all_returned_rows_compact";
  view.omitted_fields = {"claims", "description", "full_text", "raw_metadata"};
  view.omitted_paths = {"$.results[*].claims", "$.results[*].description", "$.results[*].full_text"};
  view.usage_hints = {std::string(kPromptViewUsageHint)};
  view.rows = std::move(rows);
  return view;
}

std::optional<ToolResultPromptViewV1> search_prompt_view(std::string_view tool_name, const Json* arguments,
                                                         const Json& result) {
  // A successful patent and paper extraction ends the search even with no rows, so the web
  // extraction is not tried after it.
  if (auto extraction = extract_search_query(arguments, result)) {
    return build_search_prompt_view("patent_paper_search", std::move(extraction->rows));
  }
  if (auto web = extract_search_result_rows(tool_name, arguments, result)) {
    std::vector<Json> rows;
    rows.reserve(web->rows.size());
    for (auto& row : web->rows) rows.push_back(std::move(row.meta));
    return build_search_prompt_view("web_search", std::move(rows));
  }
  return std::nullopt;
}

std::optional<std::string> markdown_row_pointer(const Json& payload) {
  return first_row_pointer(payload, [](const Json& row) -> std::optional<std::string_view> {
    if (summary::text_at(row, "markdown")) return "markdown";
    return std::nullopt;
  });
}

std::optional<std::string> file_path_row_pointer(const Json& payload) {
  // The key order matters within one row only: an earlier row with just saved_to wins over a later
  // row with session_file_path.
  return first_row_pointer(payload, [](const Json& row) -> std::optional<std::string_view> {
    for (std::string_view key : {"session_file_path", "file_path", "saved_to"}) {
      if (summary::text_at(row, key)) return key;
    }
    return std::nullopt;
  });
}

bool has_row_shaped_results(const Json& payload) {
  const auto pointer = summary::find_rows_pointer(payload);
  if (!pointer) return false;
  const Json* rows = resolve_pointer(payload, *pointer);
  if (rows == nullptr || !rows->is_array()) return false;
  // One object is enough: [1, {}] passes and [1, 2] does not. An empty array proves nothing alone,
  // so it needs a count beside it.
  if (!rows->empty()) {
    for (const Json& row : *rows) {
      if (row.is_object()) return true;
    }
    return false;
  }
  return returned_count_of(payload).has_value() || matched_total_of(payload).has_value();
}

std::optional<ToolResultPreferredReadRequest> build_exact_read_plan(std::string_view artifact_ref,
                                                                    ToolResultRawSource source,
                                                                    ToolResultSourceQuality quality,
                                                                    const Json& payload) {
  if (quality != ToolResultSourceQuality::exact_structured) return std::nullopt;
  ToolResultPreferredReadRequest plan;
  plan.artifact_ref = std::string(artifact_ref);
  plan.source = source;
  if (auto pointer = markdown_row_pointer(payload)) {
    plan.json_pointer = std::move(*pointer);
    plan.char_limit = kReadPlanCharLimit;
    return plan;
  }
  // A path read carries neither limit, unlike the markdown and rows reads around it.
  if (auto pointer = file_path_row_pointer(payload)) {
    plan.json_pointer = std::move(*pointer);
    return plan;
  }
  if (has_row_shaped_results(payload)) {
    if (auto pointer = summary::find_rows_pointer(payload)) {
      plan.json_pointer = std::move(*pointer);
      plan.array_limit = kReadPlanArrayLimit;
      return plan;
    }
  }
  return std::nullopt;
}

std::optional<ToolResultPreferredReadRequest> envelope_exact_read_plan(const EnvelopeReadPlanInputs& in) {
  if (!in.manifest_given) return std::nullopt;
  // Being an lvalue of the payload's own type, kNull lets the conditional below bind a reference
  // instead of copying the payload.
  static const Json kNull;
  auto plan = build_exact_read_plan(in.artifact_ref, in.preferred_read_source, in.preferred_read_quality,
                                    in.payload != nullptr ? *in.payload : kNull);
  if (!plan) {
    // With all three conditions met, the plan stays empty. If one fails, as with a derived_summary
    // raw source, the plan becomes an excerpt read without a pointer.
    const bool exact_pointer = in.raw_source_quality != ToolResultSourceQuality::derived_summary &&
                               in.json_pointer_supported &&
                               in.preferred_read_mode == ToolResultReadMode::json_pointer;
    if (!exact_pointer) {
      plan = ToolResultPreferredReadRequest{std::string(in.artifact_ref), in.preferred_read_source, std::nullopt,
                                            std::nullopt, kReadPlanCharLimit};
    }
  }
  // This must come last, since it replaces any plan found above, even a markdown or rows pointer,
  // with a read of the whole source.
  if (in.result_summary != nullptr && in.result_summary->is_object() && has_followup_contract(*in.result_summary) &&
      in.preferred_read_quality == ToolResultSourceQuality::exact_structured) {
    plan = ToolResultPreferredReadRequest{std::string(in.artifact_ref), in.preferred_read_source, std::nullopt,
                                          std::nullopt, std::nullopt};
  }
  return plan;
}

}  // namespace halvet
