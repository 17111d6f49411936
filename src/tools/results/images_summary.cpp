/*
 * Builds the summary of an images call in one pass over its arguments and result. The resolved
 * action steers the rest: it names the image count, adds an item list for inspect, and adds the
 * scope, batch and continuation fields for analyze. Other actions end with action, status and
 * count.
 */
#include "tools/results/images_summary.h"

#include <string>
#include <string_view>

#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

Json summarize_images_analyze(const Json& arguments, const Json& result) {
  std::string action = "analyze";
  const Json* given = json_member(arguments, "action");
  // A member that is not a string counts as no action, so the result is asked next.
  if (given == nullptr || !given->is_string()) given = json_member(result, "action");
  if (given != nullptr && given->is_string()) action = ascii_lower(trim(given->get_ref<const std::string&>()));

  Json out = Json::object();
  out["action"] = action;
  if (auto status = text_at(result, "status")) out["status"] = std::move(*status);
  const bool analyze = action == "analyze";
  // The first key that reads as unsigned gives the count. For analyze, a total of 12 is written as
  // images_analyzed 12, and the last loop below replaces it with the result's own images_analyzed
  // when that reads.
  for (std::string_view key : {"total", "previewable_count", "images_analyzed"}) {
    if (auto n = unsigned_at(result, key)) {
      out[analyze ? "images_analyzed" : "total"] = *n;
      break;
    }
  }
  if (action == "inspect") {
    // The refs the next call names the images by, with their types: the first six items.
    constexpr std::size_t kInspectItems = 6;
    Json items = Json::array();
    if (const Json* listed = json_member(result, "items"); listed != nullptr && listed->is_array()) {
      for (const Json& item : *listed) {
        if (items.size() == kInspectItems) break;
        Json entry = Json::object();
        if (auto ref = text_at(item, "image_ref")) entry["image_ref"] = std::move(*ref);
        if (auto mime = text_at(item, "mime")) entry["mime"] = std::move(*mime);
        // An item with neither text is dropped and takes none of the six places.
        if (!entry.empty()) items.push_back(std::move(entry));
      }
    }
    out["items"] = std::move(items);
  }
  if (!analyze) return out;
  for (std::string_view key : {"scope_kind", "selection_reason", "continuation_state_id", "follow_up", "warnings"}) {
    if (const Json* value = present_member(result, key)) out[std::string(key)] = *value;
  }
  for (std::string_view key : {"batch_index", "batch_count", "total_in_scope", "remaining_count",
                               "estimated_batches_remaining", "images_analyzed"}) {
    if (auto n = unsigned_at(result, key)) out[std::string(key)] = *n;
  }
  if (auto more = flag_at(result, "has_more")) out["has_more"] = *more;
  return out;
}

}  // namespace halvet::summary
