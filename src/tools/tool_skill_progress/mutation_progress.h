#pragma once
// The progress of one skill mutation attempt (an install, a create, an update): the
// attempt's tracker, the phase writer that sends each phase change to the window as a
// `chat:progress` skill-operation item and keeps the open phase, and the failure record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/stream/progress.h"

namespace halvet {

// One mutation attempt (one tool call). The action that starts the attempt fills it and
// hands it to every stage report and phase update of the attempt; it is used from that
// call's task only and dropped when the call ends.
struct MutationProgressContext {
  std::optional<Json> write_details;  // set while the phase "writing" is open
  // The phase last reported "executing" and not yet completed or failed, and the details
  // (with the identity keys added) sent with that report.
  std::optional<std::string> current_phase;
  Json current_phase_details = Json::object();
  EventEmitter emit;  // where the `chat:progress` items go
  std::string request_id;
  std::string tool_call_id;
  std::string action;       // "install", "create", "update"
  std::string source_mode;  // "package", "scratch", "official_fork", "user_skill"
  std::string attempt_id;   // the tool call id
  std::string skill;        // the skill made or changed (for a fork, the new name)
  std::optional<std::string> mutation_key;  // never for a package install
  std::optional<std::string> draft_ref;     // never for a package install
  std::uint32_t step = 1;                   // handed on unchanged to the progress item
  std::uint32_t attempt_seq = 1;
};

// Sends one phase change ("executing", "completed" or "failed") of the attempt. The details
// (a copy, or an empty object) get `attempt_id` and `source_mode` (overwriting),
// `attempt_seq` (only when not given) and the mutation key and draft reference when set.
// The item goes out over emit_skill_progress with the context's attempt number, unless the
// details carry their own, which the item then keeps unchanged; an item that
// cannot be delivered is dropped. Afterwards "executing" records the phase and the details
// sent as the open phase (replacing one still open); "completed" and "failed" clear the
// open phase only when it is this one and, for "writing", the writing details; any other
// status changes nothing.
void emit_skill_mutation_progress(MutationProgressContext& tracker, std::string_view status, std::string_view phase,
                                  const std::optional<Json>& details = std::nullopt,
                                  const std::optional<Json>& payload = std::nullopt);

// {detail (trimmed; only when given and not blank), error_code, reason, status "failed"}.
Json skill_mutation_failure(std::string_view error_code, std::string_view reason,
                            std::optional<std::string_view> detail = std::nullopt);

}  // namespace halvet
