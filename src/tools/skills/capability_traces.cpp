#include "tools/skills/capability_traces.h"

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

CapabilityTraceContext new_capability_trace_context(std::string_view name, std::string_view action,
                                                    std::string_view request_id, std::uint32_t step) {
  return {std::string(name), std::string(action), std::string(request_id), step};
}

void persist_capability_traces(const CapabilityTraceContext& context, LiveSessionRuntime& runtime,
                               CapabilityTraceStatus status, std::optional<std::string> detail) {
  auto& traces = runtime.capability_traces;
  traces.push_back(
      CapabilityTraceEntry{context.name, context.action, context.request_id, context.step, status, std::move(detail)});
  if (traces.size() > kCapabilityTraceLimit)
    traces.erase(traces.begin(), traces.begin() + static_cast<std::ptrdiff_t>(traces.size() - kCapabilityTraceLimit));
  OrderedJson list = OrderedJson::array();
  for (const CapabilityTraceEntry& entry : traces) list.push_back(entry.to_json());
  const Status written = write_file_atomic(runtime.folder / kCapabilityTracesFileName, to_json_pretty(list, 2));
  if (!written)
    write_log_line(kLogInfo,
                   concat("[skill-authoring] Failed to persist internal capability traces: ", written.error()));
}

}  // namespace halvet
