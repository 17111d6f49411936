/*
 * Condenses a search payload or a fetch result into one flat JSON object of counts and capped
 * samples. Both summaries find their rows through find_result_rows, whose span points into the
 * given JSON, and pass them to the row, image and path-handle helpers. Missing values are written
 * as zero, null or an empty list, so the set of keys stays the same from call to call.
 */
#include "tools/results/search_payload_summary.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "infra/text.h"
#include "tools/results/image_refs.h"
#include "tools/results/result_extraction.h"
#include "tools/results/result_normalize.h"
#include "tools/results/result_rows.h"
#include "tools/results/search_rows.h"
#include "tools/results/summary_values.h"
#include "tools/results/web_search_summary.h"

namespace halvet::summary {

namespace {

constexpr std::size_t kPayloadPatentNumbers = 5;
constexpr std::size_t kPayloadDocIdentities = 24;
constexpr std::size_t kPayloadAssignees = 5;
constexpr std::size_t kPayloadHandleSample = 4;
constexpr std::size_t kFetchHandleSample = 6;
constexpr std::size_t kFetchImageRefs = 6;
constexpr std::size_t kFetchPreviewRows = 20;

void write_handle_sample(Json& out, const Json& value, std::size_t sample_size) {
  PathHandlesSample handles = path_handles_summary(value, sample_size);
  out["path_handles_count"] = handles.count;
  out["path_handles_sample"] = Json(std::move(handles.sample));
}

// Names are compared in ASCII lower case but returned as first written: "Acme" followed by "ACME"
// yields just "Acme". The result follows row order, not frequency.
Json top_assignees_of(std::span<const Json> rows) {
  std::vector<std::string> names;
  std::vector<std::string> folded;
  for (const Json& row : rows) {
    const Json* assignees = json_member(row, "assignees");
    if (assignees == nullptr || !assignees->is_array()) continue;
    for (const Json& item : *assignees) {
      std::optional<std::string> name = text_value(item);
      if (!name) continue;
      std::string lower = ascii_lower(*name);
      if (std::find(folded.begin(), folded.end(), lower) != folded.end()) continue;
      folded.push_back(std::move(lower));
      names.push_back(std::move(*name));
      // Tested right after adding, so the scan ends at the fifth distinct name without reading the
      // remaining rows.
      if (names.size() == kPayloadAssignees) return json_text_array(names);
    }
  }
  return json_text_array(names);
}

Json result_files_of(const Json& payload) {
  Json files = Json::object();
  if (const Json* given = json_member(payload, "result_files"); given != nullptr && given->is_object()) {
    for (const char* key : {"search_trace_json", "results_ndjson", "bundle_dir"}) {
      if (const Json* v = present_member(*given, key)) files[key] = *v;
    }
  }
  // The bundle_dir inside result_files takes precedence; the one at the top level of the payload
  // only fills the gap.
  if (!files.contains("bundle_dir")) {
    if (const Json* dir = present_member(payload, "bundle_dir")) files["bundle_dir"] = *dir;
  }
  return files.empty() ? Json(nullptr) : files;
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Json summarize_search_payload(const Json& payload) {
  const std::span<const Json> rows = find_result_rows(payload);
  Json out = Json::object();
  // An unknown total is shown as 0 here, so this field alone cannot tell "no matches" from "not
  // reported".
  out["matched_total"] = matched_total_of(payload).value_or(0);
  // A count reported by the payload overrides the number of rows found, so it may exceed the rows
  // present. A payload that is itself an array has no named rows array, so its own length is used.
  std::uint64_t returned = rows.size();
  if (auto count = returned_count_of(payload)) {
    returned = *count;
  } else if (payload.is_array()) {
    returned = payload.size();
  }
  out["returned_count"] = returned;
  out["top_patent_numbers"] = json_text_array(collect_patent_numbers(rows, kPayloadPatentNumbers));
  std::vector<std::string> identities;
  for (const Json& row : rows) {
    // The limit counts identities, not rows: rows without a document key are passed over and later
    // ones can still fill the list.
    if (identities.size() == kPayloadDocIdentities) break;
    if (auto identity = search_result_document_key(row)) identities.push_back(std::move(*identity));
  }
  out["doc_identities"] = json_text_array(identities);
  out["top_assignees"] = top_assignees_of(rows);
  out["result_files"] = result_files_of(payload);
  write_handle_sample(out, payload, kPayloadHandleSample);
  return out;
}

Json summarize_fetch_result(const Json& arguments, const Json& result) {
  const std::span<const Json> rows = find_result_rows(result);
  Json out = Json::object();
  write_handle_sample(out, result, kFetchHandleSample);
  std::uint64_t with_session_file = 0;
  for (const Json& row : rows) with_session_file += text_at(row, "session_file_path") ? 1 : 0;
  out["session_file_paths_count"] = with_session_file;
  std::vector<std::string> image_refs;
  for (const Json& row : rows) {
    if (image_refs.size() >= kFetchImageRefs) break;
    for (std::string& ref : image_refs_of_payload(row, kFetchImageRefs)) {
      // Each row may return up to the full limit, so the total is checked again inside: after 4
      // references from one row, a row with 6 adds only 2. Equal references from different rows
      // are not merged.
      if (image_refs.size() >= kFetchImageRefs) break;
      image_refs.push_back(std::move(ref));
    }
  }
  out["image_refs_sample"] = json_text_array(image_refs);
  out["preview_rows"] = Json(truncate_summary_list(rows, kFetchPreviewRows));
  // Needs the arguments as well as the rows, because what was requested and what arrived are
  // reported side by side.
  const ImageRequestSummary images = derive_image_request_state(arguments, result, rows);
  out["images_requested"] = images.images_requested;
  out["image_request_state"] = images.image_request_state;
  out["rows_with_images"] = images.rows_with_images;
  out["rows_requested_but_empty"] = images.rows_requested_but_empty;
  out["total_image_count"] = images.total_image_count;
  out["first_image_url"] = optional_text(images.first_image_url);
  out["first_image_ref"] = optional_text(images.first_image_ref);
  out["manifest_path"] = optional_text(text_at(result, "manifest_path"));
  const Json* key_type = json_member(arguments, "key_type");
  // A key_type that is missing or not a string is reported as "auto"; a given string is copied
  // without checking it.
  out["key_type"] = key_type != nullptr && key_type->is_string() ? *key_type : Json("auto");
  // The counts are taken from the top level of the result as reported, not recomputed from the
  // rows, so they can differ from the preview.
  for (const char* key : {"total", "success_count", "failed_count"}) out[key] = unsigned_at(result, key).value_or(0);
  return out;
}

}  // namespace halvet::summary
