#pragma once
// The full envelope of one tool result: identity, status, raw-source profile, the raw
// payload bounded by the raw context limit, counts and coverage, the prompt view of search
// rows, the exact read plan, derived view, capabilities, paths and chat attachments.
// Pure over its inputs and the raw context limit; never failing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infra/json.h"
#include "infra/llm/messages.h"
#include "infra/context_settings.h"
#include "infra/tool_result/tool_result_records.h"
#include "runtime/session/live_session.h"
#include "tools/results/artifact_store.h"

namespace halvet {

// The stored artifact of a call, as the artifact store returned it.
using StoredToolResultArtifact = PersistedToolResultArtifact;

inline constexpr std::uint64_t kDefaultRawContextMaxChars = kDefaultToolResultRawContextMaxChars;
inline constexpr std::uint64_t kMinRawContextMaxChars = 1200;
// Output paths and attachments one envelope lists at most; the stored result keeps them all.
inline constexpr std::size_t kEnvelopeListedOutputs = 64;

// The limit a TOOL_RESULT_RAW_CONTEXT_MAX_CHARS value gives: trimmed decimal digits with an
// optional "+" that fit 64 bits and are at least 1200; anything else (none included) 32000.
std::uint64_t parse_raw_context_max_chars(std::optional<std::string_view> value);
// The process-wide limit: tool_result_raw_context_max_chars of the context settings.
std::uint64_t raw_context_max_chars();

// The envelope record of a call. `call.arguments` is JSON null when the call had none.
ToolResultEnvelopeV2 build_envelope_record(const LiveSessionRuntime& session, std::string_view request_id,
                                           std::uint32_t step, const LlmToolCall& call, const Json& result,
                                           const std::optional<StoredToolResultArtifact>& stored);

// The same with an explicit raw context limit (the builder above passes the process one).
ToolResultEnvelopeV2 build_envelope_record_with_limit(const LiveSessionRuntime& session, std::string_view request_id,
                                                      std::uint32_t step, const LlmToolCall& call, const Json& result,
                                                      const std::optional<StoredToolResultArtifact>& stored,
                                                      std::uint64_t raw_limit);

// The envelope object that stands in when the record cannot be written: status "error",
// error "tool_result_envelope_serialize_failed", the call's identity and fixed profile.
Json fallback_envelope_object(std::string_view request_id, std::uint32_t step, const LlmToolCall& call,
                              const Json& result);

// The error a result reports: its non-null `error` member, a text trimmed (none when blank)
// or any other value as compact JSON, cut at 220 characters.
std::optional<std::string> envelope_error_text(const Json& result);

// Characters of the compact JSON text of the value; 0 when it cannot be written.
std::uint64_t compact_json_chars(const Json& value);

}  // namespace halvet
