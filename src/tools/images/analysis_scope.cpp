/*
 * Decides what a batch of image analysis covers and writes its position into the result.
 * resolve_analysis_scope picks the kind and the manifest match, build_batch_plan turns totals and
 * indexes into counts, and annotate_analysis_payload copies those into the payload. The arithmetic
 * assumes an opening batch of a given size followed by batches of three.
 */
#include "tools/images/analysis_scope.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

Result<std::string> parse_scope_kind(const std::optional<std::string>& text) {
  if (!text) return std::string("custom");
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty()) return std::string("custom");
  std::string kind(trimmed);
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (kind == "custom" || kind == "full_sweep" || kind == "recommended") return kind;
  return fail(concat("Invalid scope_kind: ", kind, ". Supported values: recommended, full_sweep, custom."));
}

Result<AnalysisScope> resolve_analysis_scope(const LiveSessionRuntime& runtime,
                                             const std::optional<std::string>& scope_kind,
                                             const std::vector<std::string>& sources) {
  // Looked up before the kind is considered, so a manifest that cannot be read fails the call even
  // for "custom".
  auto match = find_manifest_item_for_urls(runtime, sources);
  if (!match) return fail(std::move(match.error()));
  // Blank and absent text part ways here: blank parses to "custom", while an absent kind is chosen
  // from the match below. An explicit "recommended" or "full_sweep" stands even when nothing
  // matched.
  if (scope_kind) {
    auto kind = parse_scope_kind(scope_kind);
    if (!kind) return fail(std::move(kind.error()));
    if (*kind == "custom") return AnalysisScope{std::move(*kind), std::nullopt};
    return AnalysisScope{std::move(*kind), std::move(*match)};
  }
  if (*match) return AnalysisScope{"recommended", std::move(*match)};
  return AnalysisScope{"custom", std::nullopt};
}

std::string default_selection_reason(std::string_view scope_kind) {
  if (scope_kind == "full_sweep") return "Starting a full fetched-figure sweep from the active patent figure set.";
  if (scope_kind == "recommended")
    return "Assistant-selected figures chosen as the most relevant opening batch for the current goal.";
  return "Using the explicit image subset provided for this analysis batch.";
}

ImageAnalysisBatchPlan build_batch_plan(std::string_view scope_kind, std::string selection_reason,
                                        std::optional<ImageAnalysisContinuationState> state, std::uint64_t total,
                                        std::uint64_t batch_index, std::uint64_t next_index,
                                        std::uint64_t opening_batch_size) {
  ImageAnalysisBatchPlan plan;
  plan.scope_kind = scope_kind == "full_sweep" || scope_kind == "recommended" ? std::string(scope_kind) : "custom";
  std::uint64_t expected = 0;
  if (total > 0) {
    // The opening batch comes first and the rest is divided by three, rounded up. With 10 images
    // and an opening of 4, (10 - 4 + 2) / 3 + 1 = 3 batches of 4, 3 and 3; an opening of 0 counts
    // as 1 and gives (10 - 1 + 2) / 3 + 1 = 4.
    const std::uint64_t opening = opening_batch_size > 0 ? std::min(opening_batch_size, total) : 1;
    expected = opening >= total ? 1 : (total - opening + 2) / 3 + 1;
  }
  // Not below the current batch: batch 5 against an expected 3 gives 5, so a result cannot read as
  // batch 5 of 3.
  plan.batch_count = std::max(batch_index, expected);
  // The min stops the unsigned subtraction from wrapping when next_index has run past the total:
  // 10 and 12 give 0, 10 and 4 give 6.
  plan.remaining_count = total - std::min(total, next_index);
  plan.total_in_scope = total;
  plan.batch_index = batch_index;
  plan.selection_reason = std::move(selection_reason);
  plan.continuation_state = std::move(state);
  return plan;
}

Result<Json> annotate_analysis_payload(Json result, const ImageAnalysisBatchPlan& plan) {
  // Setting a string key on a JSON array throws in this library, and a null would quietly become
  // an object, so both are refused first.
  if (!result.is_object()) return fail("Invalid image analysis result payload");
  const bool has_more = plan.remaining_count > 0;
  result["scope_kind"] = plan.scope_kind;
  result["batch_index"] = plan.batch_index;
  result["batch_count"] = plan.batch_count;
  result["total_in_scope"] = plan.total_in_scope;
  result["remaining_count"] = plan.remaining_count;
  result["has_more"] = has_more;
  result["selection_reason"] = plan.selection_reason;
  // Rounds up: 7 left make (7 + 2) / 3 = 3 batches, and 0 left make 0.
  result["estimated_batches_remaining"] = (plan.remaining_count + 2) / 3;
  if (plan.continuation_state) {
    const std::string& id = plan.continuation_state->continuation_state_id;
    result["continuation_state_id"] = id;
    if (has_more) {
      result["follow_up"] = concat("Use images.analyze with continuation_state_id=", id,
                                   " to continue the next batch. Keep the same instruction unless the user refines "
                                   "the goal.");
    }
  }
  std::uint64_t analyzed = 0;
  // A missing, negative or fractional count is reported as 0.
  if (const Json* count = json_member(result, "images_analyzed");
      count != nullptr && (count->is_number_unsigned() || (count->is_number_integer() && count->get<std::int64_t>() >= 0))) {
    analyzed = count->get<std::uint64_t>();
  }
  result["result_summary"] = Json{{"images_analyzed", analyzed},
                                  {"batch_index", plan.batch_index},
                                  {"batch_count", plan.batch_count},
                                  {"total_in_scope", plan.total_in_scope},
                                  {"remaining_count", plan.remaining_count},
                                  {"has_more", has_more}};
  return result;
}

}  // namespace halvet
