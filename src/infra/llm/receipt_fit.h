#pragma once
// Fitting a protocol receipt to a character budget for the model context. Parts are
// removed in a fixed order and the receipt is measured after every step; the identity,
// status and read-path members and the exact read plan are never removed, and the
// summary's receipt header goes last.
#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

// Characters of the receipt's compact text form; 2 (the length of "{}") when it cannot
// be written.
std::uint64_t receipt_json_chars(const ToolResultProtocolReceiptV2& receipt);

// The summary reduced at level 0, 1 or 2 (levels above 2 act as 2). An object with a
// `receipt_header`, `followup_contract` or `preview_digest` member loses the header's
// repeated members and the preview digest at every level, every member but the contract
// and the header at level 1, and all but a degraded header at level 2. Any other value is
// replaced by its depth-1 sample.
Json compact_receipt_summary(const Json& summary, int level);

// A new receipt that fits `max_chars` unless every step is used up; then the most reduced
// one. A summary with a follow-up contract that the exact read plan cannot recover in
// full stays at level 1.
ToolResultProtocolReceiptV2 fit_receipt_to_budget(const ToolResultProtocolReceiptV2& receipt, std::uint64_t max_chars);

}  // namespace halvet
