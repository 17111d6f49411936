#pragma once
// The progress of one skill mutation attempt (an install, a create, an update): the
// attempt's tracker, the phase writer that sends each phase change to the window as a
// `chat:progress` skill-operation item and keeps the open phase, and the failure record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/stream/progress.h"

namespace halvet {

// One mutation attempt. The action that starts the attempt fills it and hands it to every
// stage report and phase update of the attempt.
struct SkillMutationTracker {
  std::optional<Json> open_writing_details;  // set while the phase "writing" is open
  // The phase last reported "executing" and not yet completed or failed, with its details.
  std::optional<std::pair<std::string, Json>> current_executing_phase;
  EventEmitter emit;  // where the `chat:progress` items go
  std::string request_id;
  std::string tool_call_id;
  std::string action;       // "install", "create", "update", ...
  std::string source_mode;  // "package", "scratch", "official_fork", "user_skill"
  std::string attempt_id;   // the tool call id for installs
  std::string target;       // the skill the attempt aims at
  std::optional<std::string> mutation_key;
  std::optional<std::string> draft_ref;
  std::uint32_t step = 1;  // handed on unchanged to the progress item
  std::uint32_t attempt_seq = 1;
};

// Sends one phase change ("executing", "completed" or "failed") of the attempt. The details
// (a copy, or an empty object) get `attempt_id` and `source_mode` (overwriting),
// `attempt_seq` (only when not given) and the mutation key and draft reference when set.
// Afterwards "executing" records the phase as the open one; "completed" and "failed" clear
// the open phase when it is this one and, for "writing", the open writing details.
void emit_skill_mutation_progress(SkillMutationTracker& tracker, std::string_view status, std::string_view phase,
                                  const std::optional<Json>& details = std::nullopt,
                                  const std::optional<Json>& payload = std::nullopt);

// {detail (trimmed; only when given and not blank), error_code, reason, status "failed"}.
Json skill_mutation_failure(std::string_view error_code, std::string_view reason,
                            std::optional<std::string_view> detail = std::nullopt);

}  // namespace halvet
