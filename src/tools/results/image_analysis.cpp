#include "tools/results/image_analysis.h"

#include <string_view>

#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet {

using summary::count_at;
using summary::text_at;

bool is_images_analyze_action(const Json* arguments, const Json& result) {
  const Json* action = arguments == nullptr ? nullptr : json_member(*arguments, "action");
  if (action == nullptr) action = json_member(result, "action");
  if (action == nullptr || !action->is_string()) return false;
  return ascii_lower(trim(action->get_ref<const std::string&>())) == "analyze";
}

ImagesAnalyzeDirectResult image_analysis_summary(const Json& result) {
  ImagesAnalyzeDirectResult out;
  out.status = text_at(result, "status").value_or("ok");
  out.images_analyzed = count_at(result, "images_analyzed");
  if (auto analysis = text_at(result, "analysis")) out.analysis_excerpt = truncate_chars(*analysis, 1600);
  out.scope_kind = text_at(result, "scope_kind");
  out.selection_reason = text_at(result, "selection_reason");
  out.continuation_state_id = text_at(result, "continuation_state_id");
  const auto remaining = count_at(result, "remaining_count");
  const auto index = count_at(result, "batch_index");
  const auto count = count_at(result, "batch_count");
  if (remaining && index && count) {
    ImagesAnalyzeBatch batch;
    batch.batch_index = *index;
    batch.batch_count = *count;
    batch.total_in_scope = count_at(result, "total_in_scope");
    batch.remaining_count = *remaining;
    batch.has_more = summary::flag_at(result, "has_more").value_or(*remaining > 0);
    out.batch = batch;
  }
  out.estimated_batches_remaining = count_at(result, "estimated_batches_remaining");
  out.follow_up = text_at(result, "follow_up");
  if (const Json* warnings = json_member(result, "warnings")) out.warnings = summary::collect_trimmed_strings(*warnings);
  return out;
}

namespace {

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
Json optional_json(const std::optional<std::uint64_t>& value) { return value ? Json(*value) : Json(nullptr); }

Json continuation_object(const ImagesAnalyzeDirectResult& record) {
  const std::optional<ImagesAnalyzeBatch>& batch = record.batch;
  Json out = Json::object();
  out["continuation_state_id"] = optional_json(record.continuation_state_id);
  out["scope_kind"] = optional_json(record.scope_kind);
  out["selection_reason"] = optional_json(record.selection_reason);
  out["batch_index"] = batch ? Json(batch->batch_index) : Json(nullptr);
  out["batch_count"] = batch ? Json(batch->batch_count) : Json(nullptr);
  out["total_in_scope"] = batch ? optional_json(batch->total_in_scope) : Json(nullptr);
  out["remaining_count"] = batch ? Json(batch->remaining_count) : Json(nullptr);
  out["has_more"] = batch ? Json(batch->has_more) : Json(nullptr);
  out["estimated_batches_remaining"] = optional_json(record.estimated_batches_remaining);
  out["follow_up"] = optional_json(record.follow_up);
  return out;
}

std::string analysis_summary_text(const ImagesAnalyzeDirectResult& record) {
  std::string text = "- tool: images.analyze";
  const auto line = [&text](std::string_view label, const auto& value) {
    text += concat("\n- ", label, ": ", value);
  };
  line("status", record.status);
  if (record.images_analyzed) line("images_analyzed", *record.images_analyzed);
  if (record.scope_kind) line("scope_kind", *record.scope_kind);
  if (record.selection_reason) line("selection_reason", *record.selection_reason);
  if (const auto& batch = record.batch) {
    line("batch_index", batch->batch_index);
    line("batch_count", batch->batch_count);
    if (batch->total_in_scope) line("total_in_scope", *batch->total_in_scope);
    line("remaining_count", batch->remaining_count);
    line("has_more", bool_text(batch->has_more));
  }
  if (record.continuation_state_id) line("continuation_state_id", *record.continuation_state_id);
  if (record.follow_up) line("follow_up", *record.follow_up);
  return text;
}

}  // namespace

ImageAnalysisBundleBlueprint build_image_analysis_bundle(const Json& result) {
  const ImagesAnalyzeDirectResult record = image_analysis_summary(result);
  ImageAnalysisBundleBlueprint out;
  if (auto analysis = text_at(result, "analysis")) {
    std::string markdown = "# Image Analysis\n\n";
    markdown += *analysis;
    markdown += '\n';
    if (!record.warnings.empty()) {
      markdown += "\n## Warnings\n";
      for (const std::string& warning : record.warnings) markdown += concat("- ", warning, "\n");
    }
    out.primary_kind = "analysis_markdown";
    out.primary_file = {"primary/analysis.md", BundlePayload::of_text(std::move(markdown))};
  } else {
    out.primary_kind = "analysis_json";
    out.primary_file = {"primary/result.json", BundlePayload::of_json(result)};
  }
  out.available_capabilities = {"files_readable", "image_analysis_done", "image_analysis_continuable"};
  if (record.continuation_state_id) {
    out.continuation_path = std::string(kImageAnalysisContinuationPath);
    out.extra_files.push_back(
        {std::string(kImageAnalysisContinuationPath), BundlePayload::of_json(continuation_object(record))});
  }
  out.counts = Json::object();
  out.counts["images_analyzed"] = record.images_analyzed.value_or(0);
  out.counts["remaining"] = record.batch ? record.batch->remaining_count : 0;
  out.counts["total_in_scope"] = record.batch ? optional_json(record.batch->total_in_scope) : Json(nullptr);
  out.summary_text = analysis_summary_text(record);
  return out;
}

}  // namespace halvet
