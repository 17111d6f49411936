#include "runtime/session/turn_state_records.h"

#include <nlohmann/json.hpp>

namespace halvet {

std::string_view capability_trace_status_name(CapabilityTraceStatus status) {
  switch (status) {
    case CapabilityTraceStatus::rewrote: return "rewrote";
    case CapabilityTraceStatus::executed: return "executed";
    case CapabilityTraceStatus::failed: return "failed";
    case CapabilityTraceStatus::skipped: return "skipped";
  }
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

}  // namespace halvet
