/*
 * Writes capability trace entries as JSON and numbers the tool calls of a request, in a table that
 * the caller owns and that is changed in place.
 */
#include "runtime/session/turn_state_records.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

std::string_view capability_trace_status_name(CapabilityTraceStatus status) {
  switch (status) {
    case CapabilityTraceStatus::rewrote: return "rewrote";
    case CapabilityTraceStatus::executed: return "executed";
    case CapabilityTraceStatus::failed: return "failed";
    case CapabilityTraceStatus::skipped: return "skipped";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "executed";
}

OrderedJson CapabilityTraceEntry::to_json() const {
  OrderedJson out = OrderedJson::object();
  out["name"] = name;
  out["action"] = action;
  out["request_id"] = request_id;
  out["step"] = step;
  out["status"] = std::string(capability_trace_status_name(status));
  out["detail"] = detail ? OrderedJson(*detail) : OrderedJson(nullptr);
  return out;
}

std::uint32_t next_mutation_attempt_seq(ToolCallAttemptTable& table, std::string_view request_id,
                                        std::string_view tool_call_id) {
  request_id = trim(request_id);
  tool_call_id = trim(tool_call_id);
  if (request_id.empty() || tool_call_id.empty()) return 1;
  // Indexing creates the request's inner map on first use, so blank ids have to be turned away
  // before this line.
  auto& numbers = table[std::string(request_id)];
  if (auto found = numbers.find(std::string(tool_call_id)); found != numbers.end()) return found->second;
  std::uint32_t largest = 0;
  for (const auto& [_, number] : numbers) largest = std::max(largest, number);
  // With 1 and 2 recorded, a third id gets 3; at UINT32_MAX the number repeats instead of wrapping
  // to 0.
  const std::uint32_t next = largest == UINT32_MAX ? largest : largest + 1;
  numbers.emplace(std::string(tool_call_id), next);
  return next;
}

}  // namespace halvet
