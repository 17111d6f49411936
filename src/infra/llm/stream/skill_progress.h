#pragma once
// Skill-authoring progress: while the model streams a `skills` create or update call the
// window gets a tool item with status "executing" whenever the authoring payload changes,
// and once the arguments are complete one item with status "completed" and a ready result.
// Both carry the tool name "skills" and the call id behind "skill-authoring::". Only the
// `skills` tool (ASCII case ignored) produces them, so another tool whose `action` happens
// to be create or update is never shown as a skill.
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "infra/llm/stream/progress.h"
#include "infra/llm/stream/tool_call_assembly.h"
#include "infra/result.h"

namespace halvet {

inline constexpr std::string_view kSkillMutationReadySummary = "Skill mutation payload is ready for execution.";

// The authoring payload of a preview whose `action` trims to exactly "create" or "update":
// progress_origin "authoring", the action, `skill`/`name`, `phase` "authoring",
// `mutation_key`, copies of `from_official`, `fork_name`, `target_name`, `package_ref`, and
// the operation fields (phase family "authoring", role "stage", the call id as attempt).
std::optional<Json> skill_authoring_payload(const Json& preview, std::string_view request_id,
                                            std::string_view tool_call_id);

// Sends the "executing" item when the payload differs from the last one sent for this call
// (`authoring_emitted`, `last_authoring_json`: compact JSON, empty before the first). An
// unchanged payload returns before the cancellation test; otherwise a cancelled request
// gives "E_REQUEST_CANCELLED" and nothing is sent.
Status emit_skill_authoring_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                     std::string_view tool_call_id, std::string_view tool_name,
                                     const std::optional<Json>& preview, bool& authoring_emitted,
                                     std::string& last_authoring_json, const std::stop_token& cancel);

// Sends the "completed" item for the final arguments of a call that had an authoring item;
// stores the payload's compact JSON. "E_REQUEST_CANCELLED" when cancelled before sending.
Status emit_skill_mutation_payload_ready(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                                         std::string_view tool_call_id, std::string_view tool_name,
                                         const std::optional<Json>& final_arguments, bool authoring_emitted,
                                         std::string& last_authoring_json, const std::stop_token& cancel);

// One skill-operation item of a `skills` call: `args` holds `action` and `phase` as given,
// the trimmed skill name when not blank, the extra fields, then the mutation origin and the
// operation fields (phase family "package" for the action exactly "install", else
// "mutation"; role "stage"; the attempt id; the attempt sequence when `has_attempt_seq`).
// `toolCallId` is "<attempt id>::<phase>"; `result` only when given. Never fails.
void emit_skill_progress(const EventEmitter& emit, std::string_view request_id, std::uint32_t step,
                         std::string_view attempt_id, std::string_view status, std::string_view action,
                         std::optional<std::string_view> skill, std::string_view phase,
                         const std::optional<Json>& extra_fields, const std::optional<Json>& result,
                         bool has_attempt_seq, std::uint32_t attempt_seq);

// The announcer finalize_stream_tool_calls takes: emit_skill_mutation_payload_ready for the
// call with its name and per-call authoring state.
SkillMutationAnnouncer skill_mutation_announcer(EventEmitter emit, std::string request_id, std::uint32_t step,
                                                std::stop_token cancel);

}  // namespace halvet
