/*
 * Condenses a web search result into a small JSON object made of the query, the counts, a few urls
 * and compact rows. The builder gets its rows and counts from the caller and reads the raw result
 * just for its path handles, which the sampler collects first. Nothing is kept between calls.
 */
#include "tools/results/web_search_summary.h"

#include "infra/text.h"
#include "tools/results/summary_values.h"

namespace halvet::summary {

namespace {
constexpr std::size_t kWebSummaryTopUrls = 6;
constexpr std::size_t kWebSummaryHandleSample = 4;
}  // namespace

PathHandlesSample path_handles_summary(const Json& result, std::size_t sample_size) {
  PathHandlesSample out;
  const Json* handles = json_member(result, "path_handles");
  if (handles == nullptr || !handles->is_array()) return out;
  out.count = handles->size();
  std::size_t taken = 0;
  for (const Json& entry : *handles) {
    // The place is used up before the type check: with a sample size of 4 and the entries 7,
    // {handle}, {field}, {}, {handle}, the sample gets two objects while the count says 5.
    if (taken++ >= sample_size) break;
    if (!entry.is_object()) continue;
    Json picked = Json::object();
    for (const char* key : {"handle", "field"}) {
      if (const Json* v = present_member(entry, key)) picked[key] = *v;
    }
    if (!picked.empty()) out.sample.push_back(std::move(picked));
  }
  return out;
}

Json build_web_search_summary(const std::optional<std::string>& query, const std::string& type, const Json& result,
                              const std::vector<WebResultRow>& rows, std::uint64_t returned_count,
                              std::optional<std::uint64_t> matched_total) {
  PathHandlesSample handles = path_handles_summary(result, kWebSummaryHandleSample);
  Json top_urls = Json::array();
  Json preview_rows = Json::array();
  for (const WebResultRow& row : rows) {
    // A url that trims to nothing takes no slot, and rows past the sixth url still add their
    // preview.
    if (row.url && top_urls.size() < kWebSummaryTopUrls) {
      std::string url(trim(*row.url));
      if (!url.empty()) top_urls.push_back(std::move(url));
    }
    preview_rows.push_back(row.meta);
  }
  Json out = Json::object();
  out["query"] = query.value_or(std::string());
  out["type"] = type;
  out["returned_count"] = returned_count;
  if (matched_total) out["total_available"] = *matched_total;
  out["top_urls"] = std::move(top_urls);
  out["preview_rows"] = std::move(preview_rows);
  out["path_handles_count"] = handles.count;
  out["path_handles_sample"] = Json(std::move(handles.sample));
  return out;
}

}  // namespace halvet::summary
