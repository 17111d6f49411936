#pragma once
// The session's capability trace list and its mirror file internal_capability_traces.json
// in the session folder, written after every new trace for support and diagnosis.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/session/live_session.h"

namespace halvet {

inline constexpr std::string_view kCapabilityTracesFileName = "internal_capability_traces.json";
inline constexpr std::size_t kCapabilityTraceLimit = 200;

// The fixed part of a trace.
struct CapabilityTraceContext {
  std::string name;
  std::string action;
  std::string request_id;
  std::uint32_t step = 0;
};

CapabilityTraceContext new_capability_trace_context(std::string_view name, std::string_view action,
                                                    std::string_view request_id, std::uint32_t step);

// Appends the trace (keeping the newest 200) and rewrites the file: the whole list as a JSON
// array, two-space indent, no trailing line break, replaced atomically. A failed write costs
// the INFO line "[skill-authoring] Failed to persist internal capability traces: <error>";
// the trace stays in the list.
void persist_capability_traces(const CapabilityTraceContext& context, LiveSessionRuntime& runtime,
                               CapabilityTraceStatus status, std::optional<std::string> detail);

}  // namespace halvet
