#pragma once
// Keeps a skill-package repair turn pointed at the repaired file: after a successful
// `skills` repair_package call "@package" names the repaired package and the turn's flow
// context records the current, original and repaired paths. Also the warning for a request
// that expected a repair flow context and came without one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/requests/chat_request_inputs.h"
#include "infra/json.h"
#include "infra/llm/messages.h"
#include "runtime/session/live_session.h"

namespace halvet {

// Does nothing unless the call succeeded and is a skills "repair_package" whose result has
// `success` true and a package path. A path that is not an existing regular file logs
// WARN skill.package.repair.follow_up_state_sync_failed and changes nothing.
void sync_package_repair_follow_up(LiveSessionRuntime& runtime, std::optional<SkillFlowContext>& flow,
                                   const LlmToolCall& call, const Json& result, bool failed);

// WARN skill.package.repair.flow_context_missing_after_submit when an expectation came
// without a flow context.
void log_missing_repair_flow_context(std::string_view request_id, std::string_view session_id,
                                     const std::vector<ChatMessageInput>& messages,
                                     const std::optional<ChatFlowExpectation>& expectation, bool has_flow_context);

}  // namespace halvet
