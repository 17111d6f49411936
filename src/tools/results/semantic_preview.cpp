/*
 * Lays two layers into one object: the row made from the result's follow-up bundle facts, then the
 * discovery summary of its payload.
 */
#include "tools/results/semantic_preview.h"

#include "tools/results/mcp_bundle.h"
#include "tools/results/mcp_discovery.h"
#include "tools/results/prompt_view_row.h"
#include "tools/results/result_extraction.h"

namespace halvet::summary {

Json semantic_preview_of(std::string_view tool_name, const Json& result) {
  return semantic_preview_of(tool_name, ResultPayload(result));
}

Json semantic_preview_of(std::string_view /*tool_name*/, const ResultPayload& view) {
  Json out = Json::object();
  if (auto row = serialize_prompt_view_row(mcp_followup_bundle_facts(view.result())); row && row->is_object()) {
    out = std::move(*row);
  }
  Json preview = summarize_mcp_discovery_result(view.payload());
  const bool empty_container = (preview.is_array() || preview.is_object()) && preview.empty();
  // The row must go in first, since it replaces `out` whole; a null or empty preview leaves the
  // row's own `semantic_preview` standing.
  if (!preview.is_null() && !empty_container) out["semantic_preview"] = std::move(preview);
  return out;
}

}  // namespace halvet::summary
