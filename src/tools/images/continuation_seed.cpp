/*
 * Turns one manifest item and the batch just analysed into a resumable state by reordering the
 * item's figures. URLs and their ordinals are filled in lockstep, so equal positions in both lists
 * mean the same figure. References get a pass of their own, because an item may carry fewer of
 * them than URLs. The number of distinct batch ordinals then sets where the next batch starts.
 */
#include "tools/images/continuation_seed.h"

#include <algorithm>
#include <set>

#include "infra/crypto.h"
#include "infra/time.h"

namespace halvet {

std::optional<ImageAnalysisContinuationState> continuation_state_from_manifest(
    const DocumentFetchImageItem& item, const std::vector<std::string>& batch_urls,
    const std::vector<std::uint64_t>& batch_ordinals, std::string_view scope_kind, std::string_view instruction,
    std::string_view selection_reason) {
  std::vector<std::string> urls;
  std::vector<std::uint64_t> ordinals;
  std::set<std::uint64_t> used;
  const std::size_t paired = std::min(batch_urls.size(), batch_ordinals.size());
  for (std::size_t i = 0; i < paired; ++i) {
    if (used.insert(batch_ordinals[i]).second) {
      urls.push_back(batch_urls[i]);
      ordinals.push_back(batch_ordinals[i]);
    }
  }
  // Ordinals the batch took are already in the set and are skipped here: batch ordinals 2, 0 with
  // four URLs give the order 2, 0, 1, 3 and a next_index of 2.
  for (std::size_t j = 0; j < item.image_urls.size(); ++j) {
    if (used.insert(j).second) {
      urls.push_back(item.image_urls[j]);
      ordinals.push_back(j);
    }
  }

  std::vector<std::string> refs;
  std::set<std::uint64_t> used_refs;
  for (const std::uint64_t k : batch_ordinals) {
    // An ordinal past the end of the references is marked as used but adds nothing.
    if (used_refs.insert(k).second && k < item.image_refs.size()) refs.push_back(item.image_refs[k]);
  }
  for (std::size_t j = 0; j < item.image_refs.size(); ++j) {
    if (used_refs.insert(j).second) refs.push_back(item.image_refs[j]);
  }

  const std::uint64_t analysed = std::set<std::uint64_t>(batch_ordinals.begin(), batch_ordinals.end()).size();
  // An empty batch on an item without URLs also ends here, since 0 >= 0.
  if (analysed >= urls.size()) return std::nullopt;

  ImageAnalysisContinuationState state;
  state.continuation_state_id = uuid_v4();
  state.source_identity = item.source_identity.value_or("");
  state.manifest_item_id = item.id;
  state.manifest_path = item.manifest_path;
  state.session_file_path = item.session_file_path;
  state.scope_kind = std::string(scope_kind);
  state.last_instruction = std::string(instruction);
  state.selection_reason = std::string(selection_reason);
  state.image_urls = std::move(urls);
  state.image_refs = std::move(refs);
  state.image_ordinals = std::move(ordinals);
  state.next_index = analysed;
  state.opening_batch_size = analysed;
  state.batches_completed = analysed == 0 ? 0 : 1;
  state.total_available = item.image_urls.size();
  state.updated_at = rfc3339_utc_offset(now());
  return state;
}

}  // namespace halvet
