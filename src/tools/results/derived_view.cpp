/*
 * Chooses what an envelope shows of a tool result beside the stored data, and which follow-up
 * capabilities it advertises. The overloads that take plain JSON wrap it in a ResultPayload and
 * forward. build_derived_view is a chain of tests in which the first match wins: the shape of the
 * result is tested before the tool name, and the shortened payload is the last resort. Fields that
 * describe the whole result are read from view.result(), while shortening works on view.payload().
 */
#include "tools/results/derived_view.h"

#include <algorithm>

#include "infra/text.h"
#include "tools/results/fetch_rows.h"
#include "tools/results/files_summary.h"
#include "tools/results/image_refs.h"
#include "tools/results/images_summary.h"
#include "tools/results/result_extraction.h"
#include "tools/results/result_normalize.h"
#include "tools/results/result_rows.h"
#include "tools/results/semantic_preview.h"
#include "tools/results/summary_values.h"
#include "tools/results/tool_call_helpers.h"
#include "tools/results/tool_result_prompt_view.h"

namespace halvet {

namespace {

// Numbers and booleans count whatever their value, so an exit code of 0 or a success of false is
// kept. Null, blank text and empty containers do not count.
bool is_meaningful(const Json& value) {
  if (value.is_boolean() || value.is_number()) return true;
  if (value.is_string()) return !trim(value.get_ref<const std::string&>()).empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

bool is_nonblank_string(const Json* value) {
  return value != nullptr && value->is_string() && !trim(value->get_ref<const std::string&>()).empty();
}

Json document_fetch_view(const Json* arguments, const Json& result) {
  const std::span<const Json> rows = find_result_rows(result);
  // A null value takes the place of missing arguments, because the call below needs a reference.
  static const Json kNoArguments;
  const summary::ImageRequestSummary images =
      summary::derive_image_request_state(arguments != nullptr ? *arguments : kNoArguments, result, rows);
  Json out = Json::object();
  // These counts are copied with whatever type they have and are left out when missing. The image
  // members below are written in each case, with null for a missing first image.
  for (std::string_view key : {"offset", "limit", "returned_count", "matched_count", "fetched_count", "cache_hit_count",
                               "failed_count", "has_more", "total", "success_count"}) {
    if (const Json* value = json_member(result, key)) out[std::string(key)] = *value;
  }
  out["images_requested"] = images.images_requested;
  out["image_request_state"] = images.image_request_state;
  out["rows_with_images"] = images.rows_with_images;
  out["rows_requested_but_empty"] = images.rows_requested_but_empty;
  out["total_image_count"] = images.total_image_count;
  out["first_image_url"] = images.first_image_url ? Json(*images.first_image_url) : Json(nullptr);
  out["first_image_ref"] = images.first_image_ref ? Json(*images.first_image_ref) : Json(nullptr);
  std::vector<std::string> sample;
  for (const Json& row : rows) {
    // The limit of six spans all rows, so it is tested twice: the inner test stops within a row
    // and this one keeps later rows from being scanned. Rows with four and five references give
    // four plus two.
    if (sample.size() >= 6) break;
    for (auto& ref : summary::image_refs_of_payload(row, 6)) {
      if (sample.size() >= 6) break;
      sample.push_back(std::move(ref));
    }
  }
  out["image_refs_sample"] = json_text_array(sample);
  Json previews = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < 20; ++i) previews.push_back(summary::compact_search_row(rows[i]));
  out["preview_rows"] = std::move(previews);
  return out;
}

// Maps an empty object, or a value that is no object, to "no view", so that an envelope does not
// carry an empty one.
std::optional<Json> nonempty_object(Json value) {
  if (value.is_object() && !value.empty()) return value;
  return std::nullopt;
}

}  // namespace

std::optional<Json> result_notices(const Json& payload) {
  if (!payload.is_object()) return std::nullopt;
  Json out = Json::object();
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    // The suffix alone is not enough: "rows_omitted": 12 is kept, but a text under the same name
    // is not a count and is dropped.
    if (it.key().ends_with("_omitted") && it->is_number()) {
      out[it.key()] = *it;
    } else if (it.key() == "warnings" && it->is_array() && !it->empty()) {
      out[it.key()] = summary::truncate_json_for_summary(*it, 1);
    }
  }
  return nonempty_object(std::move(out));
}

Json compact_skill_script_payload(Json value, std::string_view base_tool_name, const Json& result) {
  // `result` decides whether this was a script run, while `value` is what gets compacted; the two
  // are separate inputs.
  if (base_tool_name != "skills" || !is_skill_script_run_result(result) || !value.is_object()) return value;
  Json out = Json::object();
  const Json* stdout_json = json_member(value, "stdout_json");
  // Parsed output wins over raw stdout so that the same output is not shown twice. A stdout_json
  // of null, {} or blank text falls back to stdout.
  if (stdout_json != nullptr && is_meaningful(*stdout_json)) {
    out["stdout_json"] = *stdout_json;
  } else if (const Json* stdout_text = json_member(value, "stdout"); is_nonblank_string(stdout_text)) {
    out["stdout"] = *stdout_text;
  }
  // is_meaningful keeps false and 0 here, so a failed run still shows its success flag and a clean
  // exit still shows its code.
  for (std::string_view key : {"success", "exit_code", "script_id", "error"}) {
    const Json* member = json_member(value, key);
    if (member != nullptr && is_meaningful(*member)) out[std::string(key)] = *member;
  }
  if (const Json* stderr_text = json_member(value, "stderr"); is_nonblank_string(stderr_text)) {
    out["stderr"] = *stderr_text;
  }
  for (std::string_view key : {"warnings", "output_paths"}) {
    const Json* member = json_member(value, key);
    if (member != nullptr && member->is_array() && !member->empty()) out[std::string(key)] = *member;
  }
  return out;
}

std::optional<Json> build_derived_view(std::string_view tool_name, const Json* arguments, const Json& result,
                                       bool has_prompt_view) {
  return build_derived_view(tool_name, arguments, ResultPayload(result), has_prompt_view);
}

std::optional<Json> build_derived_view(std::string_view tool_name, const Json* arguments, const ResultPayload& view,
                                       bool has_prompt_view) {
  // "ask" is matched in any letter case, whereas the names compared with == below must match
  // exactly.
  if (has_prompt_view || ascii_iequals(tool_name, "ask")) return std::nullopt;
  const Json& result = view.result();
  // This stands before the name tests, so a result shaped like fetched documents gets the document
  // view whichever tool made it.
  if (summary::is_fetch_rows_result(view)) return document_fetch_view(arguments, result);
  if (tool_name == "files") return nonempty_object(summary::summarize_files_write_state(arguments, result));
  if (tool_name == "fetch" || tool_name == "web_fetch") {
    // summarize_document_read writes path_handles_count in each case, so this branch gives a view
    // even when the result has none of the other members.
    return nonempty_object(summary::summarize_document_read(result));
  }
  if (tool_name == "images") {
    static const Json kNoArguments;
    return summary::summarize_images_analyze(arguments != nullptr ? *arguments : kNoArguments, result);
  }
  // The branches below work on the primary payload; without one there is nothing to preview or
  // shorten.
  if (!view.has_primary()) return std::nullopt;
  if (summary::is_mcp_tool_name(tool_name)) {
    Json object = summary::semantic_preview_of(tool_name, view);
    auto it = object.find("semantic_preview");
    if (it == object.end()) return object;
    // The preview is lifted one level up: {"semantic_preview": {"a": 1}, "b": 2} becomes {"a": 1,
    // "b": 2}. It must be moved out before the erase, which destroys the element, and erased
    // before the merge, so that it does not end up inside itself.
    Json entry = std::move(*it);
    object.erase(it);
    if (entry.is_object()) {
      summary::merge_json_object(entry, std::move(object));
      return entry;
    }
    // A preview that is no object cannot take in the other members, so it stays beside them under
    // a new key.
    object["preview"] = std::move(entry);
    return object;
  }
  Json shortened = summary::truncate_json_for_summary(view.payload(), 2);
  // The notices are read from the full payload, because the shortened one may have lost them.
  // update() replaces members of the same name, and a shortened value that is no object has no
  // place for them.
  if (auto notices = result_notices(view.payload()); notices && shortened.is_object()) shortened.update(*notices);
  return shortened;
}

std::vector<std::string> collect_result_capabilities(std::string_view tool_name, const Json& arguments,
                                                     const Json& result, ToolResultSourceQuality raw_source_quality) {
  return collect_result_capabilities(tool_name, arguments, ResultPayload(result), raw_source_quality);
}

std::vector<std::string> collect_result_capabilities(std::string_view tool_name, const Json& arguments,
                                                     const ResultPayload& view,
                                                     ToolResultSourceQuality raw_source_quality) {
  const Json& result = view.result();
  std::vector<std::string> out;
  // Names keep the order in which they are first added, and repeats are dropped. The order of the
  // blocks below is therefore the order of the result.
  const auto add = [&](std::string_view name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
  };
  // A structured result can earn both readable capabilities, an exact text only the second; other
  // source qualities earn neither.
  if (raw_source_quality == ToolResultSourceQuality::exact_structured) {
    if (has_row_shaped_results(result)) add("structured_rows_readable");
    if (summary::text_at(result, "analysis") || markdown_row_pointer(result) || file_path_row_pointer(result)) {
      add("full_text_readable");
    }
  } else if (raw_source_quality == ToolResultSourceQuality::exact_text) {
    add("full_text_readable");
  }
  const std::span<const Json> rows = find_result_rows(result);
  for (const Json& row : rows) {
    // One image answers the question, so the limit of 1 avoids collecting more and the loop stops
    // at the first row that has one.
    if (!summary::image_urls_of_payload(row, 1).empty()) {
      add("image_urls_available");
      break;
    }
  }
  // References are announced only for fetch-shaped results, unlike the image URLs above, which
  // count for rows of any tool.
  if (summary::is_fetch_rows_result(view)) {
    for (const Json& row : rows) {
      if (!summary::image_refs_of_payload(row, 1).empty()) {
        add("image_refs_ready_for_analyze");
        break;
      }
    }
  }
  // A failed analysis earns neither of the two analysis capabilities.
  if (ascii_iequals(tool_name, "images") && !result_reports_error(view) &&
      tool_call_action(arguments, result) == "analyze") {
    add("image_analysis_done");
    if (summary::text_at(result, "continuation_state_id")) {
      // The nested flag is consulted only when the top level has none, so an explicit false there
      // is final. If neither is found, the analysis counts as finished, even with a continuation
      // id.
      std::optional<bool> more = summary::flag_at(result, "has_more");
      if (!more) {
        if (const Json* inner = json_member(result, "result_summary")) more = summary::flag_at(*inner, "has_more");
      }
      if (more.value_or(false)) add("image_analysis_continuable");
    }
  }
  return out;
}

}  // namespace halvet
