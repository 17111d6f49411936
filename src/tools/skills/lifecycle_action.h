#pragma once
// The skills tool's enable, disable and delete. Each names one skill by its exact name,
// waits for the user's approval and only then changes anything: the skills state entry
// (enable, disable) or the folder moved into the trash (delete). A success then drops the
// skill cache, unloads a disabled or deleted skill from every open session and sends the
// control-plane broadcast. Suspends at the approval wait and the broadcast only.
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/skills/skill_action_call.h"

namespace halvet {

// The result object ({action, skill, source, status, success} for enable and disable;
// {action, skill, success, trashed_path, unloaded_sessions} for delete; disable also has
// unloaded_sessions), the rejection object, or an error text. Refused before any approval:
// "SKILL_NOT_FOUND: '<name>'", the system-capability text, and for delete of a skill not in
// the user root "SKILL_DELETE_NOT_ALLOWED: '<name>' is an official skill and cannot be
// deleted". Another action is refused after the approval with the unknown-action text.
Result<Json> run_skill_lifecycle_action(const SkillActionCall& call, std::string_view action, std::string_view name,
                                        const std::optional<std::string>& reason);

}  // namespace halvet
