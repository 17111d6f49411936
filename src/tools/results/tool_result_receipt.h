#pragma once
// The compact protocol receipt of a tool result: the envelope's identity, status and
// raw-source profile with a compacted summary (receipt_header, followup_contract,
// preview_digest) in place of its bulky members.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"
#include "tools/results/tool_result_envelope.h"

namespace halvet {

// The receipt object of a call, or the fallback receipt when it cannot be written.
Json build_tool_result_receipt(const LiveSessionRuntime& session, std::string_view request_id, std::uint32_t step,
                               const LlmToolCall& call, const Json& result,
                               const std::optional<StoredToolResultArtifact>& stored);

// The receipt record copied from an envelope record (payload_tier "protocol_receipt").
ToolResultProtocolReceiptV2 receipt_from_envelope(const ToolResultEnvelopeV2& envelope);

// The receipt's summary from the envelope's: a non-object sampled at depth 2; an object
// that already holds receipt_header, followup_contract or preview_digest copied; any
// other object split into its plain members, followup_contract, preview_digest (sampled)
// and receipt_header.
std::optional<Json> receipt_result_summary(const ToolResultEnvelopeV2& envelope);

// The receipt object that stands in when the record cannot be written.
Json fallback_receipt_object(std::string_view request_id, std::uint32_t step, const LlmToolCall& call,
                             const Json& result);

}  // namespace halvet
