#pragma once
// Context epochs: the span of a conversation that begins where context was first lost or
// compacted. The id ("ctx-<request slug>-step<n>") is kept in the session's live runtime,
// which shows it to the model; once set it is never replaced here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chat/step/step_messages.h"
#include "runtime/session/live_session.h"

namespace halvet {

// At most 64 ASCII characters of lower-case letters, digits and single hyphens, never
// starting or ending with a hyphen; "request" when nothing is left.
std::string epoch_request_slug(std::string_view request_id);

// "ctx-<slug>-step<max(step, 1)>".
std::string context_epoch_id(std::string_view request_id, std::uint32_t step);

// After the step's prompt projection: a new epoch when none is set and the payload fit ran,
// a non-scaffold message was dropped, a tool pair was lost or pack characters were compacted.
std::optional<std::string> start_context_epoch(LiveSessionRuntime& runtime, std::string_view request_id,
                                               std::uint32_t step, bool payload_fit_applied,
                                               std::uint64_t dropped_non_scaffold_message_count,
                                               std::uint64_t lost_tool_pair_count,
                                               std::uint64_t pack_compacted_chars);
// The same four values read from the step's messages.
std::optional<std::string> start_context_epoch(LiveSessionRuntime& runtime, std::string_view request_id,
                                               std::uint32_t step, const StepMessages& step_messages);

// After the step's model call: a new epoch when none is set, autocompaction ran and its
// trimmed status is exactly "success" or "fallback".
std::optional<std::string> start_context_epoch_on_autocompact(LiveSessionRuntime& runtime,
                                                               std::string_view request_id, std::uint32_t step,
                                                               bool autocompact_triggered,
                                                               std::string_view autocompact_status);

}  // namespace halvet
