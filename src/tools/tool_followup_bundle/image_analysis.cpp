/*
 * Reads an images tool call in two steps: one test decides from the arguments or the result
 * whether the action was an analysis, and the other function copies the result's known members
 * into a compact record. Absent values stay empty optionals, so a reader can tell "not reported"
 * from zero.
 */
#include "tools/tool_followup_bundle/image_analysis.h"

#include <string_view>

#include "infra/text.h"
#include "tools/tool_context/summary_values.h"

namespace halvet {

using summary::count_at;
using summary::text_at;

bool is_images_analyze_action(const Json* arguments, const Json& result) {
  const Json* action = arguments == nullptr ? nullptr : json_member(*arguments, "action");
  // The result is consulted only when the arguments yield no action member; an action of 5 there
  // ends in false, even if the result says "analyze".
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
  // A batch position needs all three numbers; with remaining_count 3 but no batch_index, the batch
  // stays empty.
  if (remaining && index && count) {
    ImagesAnalyzeBatch batch;
    batch.batch_index = *index;
    batch.batch_count = *count;
    batch.total_in_scope = count_at(result, "total_in_scope");
    batch.remaining_count = *remaining;
    // An explicit flag wins; without one, 4 remaining gives true and 0 gives false.
    batch.has_more = summary::flag_at(result, "has_more").value_or(*remaining > 0);
    out.batch = batch;
  }
  out.estimated_batches_remaining = count_at(result, "estimated_batches_remaining");
  out.follow_up = text_at(result, "follow_up");
  if (const Json* warnings = json_member(result, "warnings")) out.warnings = summary::collect_trimmed_strings(*warnings);
  return out;
}

}  // namespace halvet
