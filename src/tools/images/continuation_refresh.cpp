/*
 * Picks the next images of a multi-batch analysis and renews the stored list when its URLs are
 * refused. next_continuation_batch cuts a slice from the active list at next_index;
 * refresh_continuation_state tests that slice and, on refusal, finds the item in the fetch
 * manifest and rebuilds URLs and refs in place. next_index is left alone, so the rebuilt lists
 * must keep the order of image_ordinals.
 */
#include "tools/images/continuation_refresh.h"

#include <algorithm>

#include "infra/text.h"
#include "infra/time.h"
#include "runtime/session/fetched_images.h"
#include "tools/images/fetch_manifest.h"
#include "tools/images/fetched_url_check.h"
#include "tools/images/image_names.h"

namespace halvet {

namespace {

// analysis_scope.cpp divides by the same 3 for its batch counts, so the two have to change
// together.
constexpr std::size_t kContinuationBatchSize = 3;

}  // namespace

const std::vector<std::string>& active_image_list(const ImageAnalysisContinuationState& state) {
  return state.image_refs.empty() ? state.image_urls : state.image_refs;
}

std::vector<std::string> next_continuation_batch(const ImageAnalysisContinuationState& state) {
  const std::vector<std::string>& list = active_image_list(state);
  if (state.next_index >= list.size()) return {};
  const auto first = list.begin() + static_cast<std::ptrdiff_t>(state.next_index);
  // The check above keeps this subtraction from wrapping. With 8 entries and next_index 6, min(3,
  // 2) gives the last two.
  const auto count = std::min<std::size_t>(kContinuationBatchSize, list.size() - state.next_index);
  return {first, first + static_cast<std::ptrdiff_t>(count)};
}

Status refresh_continuation_state(LiveSessionRuntime& runtime, ImageAnalysisContinuationState& state) {
  const std::vector<std::string> batch = next_continuation_batch(state);
  if (batch.empty() || !state.image_refs.empty()) return ok();
  // An empty result means the URLs were accepted; a value carries the refusal.
  if (!check_fetched_image_urls(runtime, batch)) return ok();

  auto items = load_document_fetch_manifest(runtime, state.manifest_path);
  if (!items) return fail(std::move(items.error()));
  const DocumentFetchImageItem* item = nullptr;
  for (const DocumentFetchImageItem& candidate : *items) {
    // A blank id or identity matches nothing, so two missing values do not pair up. The first
    // candidate that fits either way wins, even if a later one fits the id.
    const bool by_id = !trim(state.manifest_item_id).empty() && state.manifest_item_id == candidate.id;
    const bool by_identity = !trim(state.source_identity).empty() && candidate.source_identity &&
                             state.source_identity == *candidate.source_identity;
    if (by_id || by_identity) {
      item = &candidate;
      break;
    }
  }
  if (item == nullptr) {
    return fail(
        "Image continuation state could not be refreshed from the document-fetch manifest. Re-run the fetch tool "
        "with include_images=true and retry.");
  }
  std::vector<std::string> urls;
  urls.reserve(state.image_ordinals.size());
  for (const std::uint64_t ordinal : state.image_ordinals) {
    // Each ordinal is checked before anything is registered or the state is changed, so this
    // failure leaves the state as it was. Ordinals count from 0: 0 and 2 out of a, b, c give a and
    // c.
    if (ordinal >= item->image_urls.size()) {
      return fail(
          "Image continuation state no longer matches the latest document-fetch manifest ordering. Re-run the fetch "
          "tool with include_images=true and restart image analysis.");
    }
    urls.push_back(item->image_urls[ordinal]);
  }
  std::vector<std::string> refs_by_position;
  refs_by_position.reserve(item->image_urls.size());
  for (std::size_t p = 0; p < item->image_urls.size(); ++p) {
    const std::string& url = item->image_urls[p];
    // The item's images are all registered, not just the chosen ones, so an ordinal can index
    // refs_by_position directly.
    refs_by_position.push_back(register_fetched_image(runtime, item->id, p, url, image_mime_from_url(url)).image_ref);
  }
  state.image_urls = std::move(urls);
  state.image_refs.clear();
  for (const std::uint64_t ordinal : state.image_ordinals) state.image_refs.push_back(refs_by_position[ordinal]);
  state.total_available = item->image_urls.size();
  state.manifest_path = item->manifest_path;
  state.session_file_path = item->session_file_path;
  state.source_identity = item->source_identity.value_or("");
  state.updated_at = rfc3339_utc_offset(now());

  if (state.image_refs.empty()) {
    if (auto refused = check_fetched_image_urls(runtime, next_continuation_batch(state))) return fail(std::move(*refused));
  }
  return ok();
}

}  // namespace halvet
