#pragma once
// The skills tool's export (a skill written as a package into the exports folder and named
// as the call's artifact) and repair_package (the automatic repair of a package named by a
// path or a handle, "@package" among them; the user's file is only read). No approval:
// neither changes an installed skill.
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"

namespace halvet {

// The export record with success true, action "export" and artifacts [package_path].
Result<Json> run_export_action(const SkillManager& manager, std::string_view name);

// The repair record (repaired_package_path and preview only when present) with success
// (not needs_chat_fallback), action "repair_package" and package_ref exactly as given; a
// chat fallback is a result, not an error.
Result<Json> run_repair_package_action(const LiveSessionRuntime& runtime, const SkillManager& manager,
                                       std::string_view package_ref, const std::optional<std::string>& target_name);

}  // namespace halvet
