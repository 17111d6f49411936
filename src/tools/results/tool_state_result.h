#pragma once
// The state result of a tool call that only reports or changes state (user, office,
// skill lists and selections): the call, a one-sentence summary, the kind of state and a
// compact copy of the tool's runtime state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "tools/results/tool_result_envelope.h"

namespace halvet {

// The state result object, or its fallback when the record cannot be written. A result
// with a non-null `error`, or a stored artifact of status "failed", gives status "error"
// with the error, message and hint in the state. The session and step are not read.
Json build_tool_state_result(const LiveSessionRuntime& session, std::string_view request_id, std::uint32_t step,
                             const LlmToolCall& call, const Json& result,
                             const std::optional<StoredToolResultArtifact>& stored);

// office: the 13 workflow members of the result (null when missing); user: name and
// message; others: the result shortened at depth 2.
Json build_tool_runtime_state(std::string_view tool_name, const Json& result);

// office_artifact_workspace / office_<action> / office_state; skills_catalog /
// skills_<action> / skills_state; user_preferences; <base>_state.
std::string runtime_state_kind(const LlmToolCall& call, const Json& result);

// The one-sentence summary of the state change.
std::string runtime_state_summary(const LlmToolCall& call, const Json& result);

// The state object that stands in when the record cannot be written.
Json fallback_state_result_object(std::string_view request_id, const LlmToolCall& call, const Json& result);

}  // namespace halvet
