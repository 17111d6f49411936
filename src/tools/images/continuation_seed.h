#pragma once
// The figure scope that a first successful analysis of a fetched document's figures opens:
// every figure of the document, the analysed ones first, pointing behind them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/session/runtime_records.h"
#include "tools/images/fetch_manifest.h"

namespace halvet {

// None when the batch already covered every figure of the item.
std::optional<ImageAnalysisContinuationState> continuation_state_from_manifest(
    const DocumentFetchImageItem& item, const std::vector<std::string>& batch_urls,
    const std::vector<std::uint64_t>& batch_ordinals, std::string_view scope_kind, std::string_view instruction,
    std::string_view selection_reason);

}  // namespace halvet
