#pragma once
// Shrinking one stored tool-result content (the JSON value of a tool-result part) to a
// character budget when the context has to be made smaller. Receipts go through
// fit_receipt_to_budget; envelopes, model-delta objects, ask answers and anything else are
// handled here. Pure functions: the input is never changed, nothing is logged.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "infra/json.h"
#include "infra/tool_result/tool_result_records.h"

namespace halvet {

// The content unchanged when json_value_text of it has at most `max_chars` characters,
// else a reduced form:
//  - a protocol receipt: fitted by fit_receipt_to_budget, as its value form;
//  - an envelope: derived data, raw payload (kept as an excerpt) and prompt-view row
//    details removed step by step, as its value form;
//  - a model-delta object: a JSON string holding the compact text of a smaller object (an
//    ask answer cut to fit, a keep list, or the minimal object);
//  - anything else: a JSON string holding truncate_chars(text, max_chars).
// Envelopes with a prompt view and the last-resort forms can stay over the budget.
Json fit_tool_result_to_budget(const Json& content, std::uint64_t max_chars);

// An envelope fitted to the budget (with or without prompt view).
ToolResultEnvelopeV2 fit_envelope_to_budget(const ToolResultEnvelopeV2& envelope, std::uint64_t max_chars);

// The compact text of the first ask view that fits; nothing when `ask_response` is not a
// string.
std::optional<std::string> fit_ask_answer_to_budget(const Json& stored, std::uint64_t max_chars);

// The ask view: `mode` "model_delta", `status` and the identifiers copied when present
// (identifiers only when asked for), `ask_response` and `ask_response_truncated`.
Json ask_view_object(const Json& stored, bool with_tool_name, bool with_tool_call_id, const std::string& answer,
                     bool truncated);

// Compact text of a value; "{}" when it cannot be written.
std::string object_json_text(const Json& value);

// Characters of the prompt view's compact text form; 2 when it cannot be written.
std::uint64_t prompt_view_chars(const ToolResultPromptViewV1& view);

}  // namespace halvet
