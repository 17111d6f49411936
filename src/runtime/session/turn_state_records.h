#pragma once
// Records the chat turn keeps in a session's live runtime between its tool calls: the
// capability trace entries of skill authoring, the skill authoring focus and the attempt
// numbers of a request's tool calls. None of them is part of session.runtime.json.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"

namespace halvet {

enum class CapabilityTraceStatus { rewrote, executed, failed, skipped };

// The lower-case name of a status ("rewrote", "executed", "failed", "skipped").
std::string_view capability_trace_status_name(CapabilityTraceStatus status);

// One entry of a session's capability trace list.
struct CapabilityTraceEntry {
  std::string name;
  std::string action;
  std::string request_id;
  std::uint32_t step = 0;
  CapabilityTraceStatus status = CapabilityTraceStatus::executed;
  std::optional<std::string> detail;

  // Members in declared order; "detail" is always written, null when absent.
  OrderedJson to_json() const;
  bool operator==(const CapabilityTraceEntry&) const = default;
};

// The skill the latest successful skills create or update call of the session targeted.
// The auto-load step of skill authoring skips auto-loading without a focus or with
// `suppress_auto_load` set; the chat side only writes the focus and keeps the flag.
struct SkillAuthoringFocus {
  std::optional<std::string> skill;
  std::uint32_t marker = 0;
  bool suppress_auto_load = false;

  bool operator==(const SkillAuthoringFocus&) const = default;
};

// Request id -> tool-call id -> attempt number (1 for the first distinct call).
using ToolCallAttemptTable = std::map<std::string, std::map<std::string, std::uint32_t>>;

// The attempt number of a request's tool call: the number already recorded for it, else one
// more than the request's highest (1 for the first), which is recorded. Both ids are
// trimmed; when either is blank the result is 1 and nothing is recorded.
std::uint32_t next_mutation_attempt_seq(ToolCallAttemptTable& table, std::string_view request_id,
                                        std::string_view tool_call_id);

}  // namespace halvet
