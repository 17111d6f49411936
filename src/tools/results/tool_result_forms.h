#pragma once
// The one JSON object that stands for a finished tool call from then on: the full
// envelope, the protocol receipt (categories unknown and workspace_artifact) or the state
// result (category state_result). exec, python and skills script runs always get the
// envelope. Pure; safe to run on any thread; never failing.
#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "tools/results/tool_result_envelope.h"

namespace halvet {

Json build_tool_result_envelope(const LiveSessionRuntime& session, std::string_view request_id, std::uint32_t step,
                                const LlmToolCall& call, const Json& result,
                                const std::optional<StoredToolResultArtifact>& stored);

// The envelope record written as its object, or the fallback envelope when it cannot be.
Json envelope_object_or_fallback(const ToolResultEnvelopeV2& envelope, std::string_view request_id, std::uint32_t step,
                                 const LlmToolCall& call, const Json& result);

}  // namespace halvet
