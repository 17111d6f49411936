#include "tools/skills/lifecycle_action.h"

#include <map>

#include <nlohmann/json.hpp>

#include "infra/text.h"
#include "runtime/session/loaded_skills.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"
#include "tools/approval/tool_mutation.h"
#include "tools/skills/control_plane_broadcast.h"
#include "tools/skills/approval_wait.h"
#include "tools/skills/mutation_approval.h"

namespace halvet {

Result<Json> run_skill_lifecycle_action(const SkillActionCall& call, std::string_view action, std::string_view name,
                                        const std::optional<std::string>& reason) {
  const SkillManager& manager = *call.manager;
  const std::map<std::string, SkillRecord> skills = scan_skills(manager);
  const auto found = skills.find(std::string(name));
  if (found == skills.end()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  const SkillRecord& record = found->second;
  if (record.system) return fail(skill_system_capability_text(name));
  if (action == "delete" && !record.user)
    return fail(concat("SKILL_DELETE_NOT_ALLOWED: '", name, "' is an official skill and cannot be deleted"));

  SkillMutationApproval approval = build_skill_mutation_approval({.manager = &manager,
                                                                  .action = std::string(action),
                                                                  .skill = std::string(name),
                                                                  .record = &record,
                                                                  .reason = reason});
  SkillMutationApprovalWait wait{.app = call.app,
                                 .chat_manager = call.chat_manager,
                                 .request_id = call.request_id,
                                 .tool_call_id = call.tool_call_id,
                                 .action = std::string(action),
                                 .approval = approval};
  Result<ApprovalVerdict> approved = await_skill_mutation_approval(wait, call.stop);
  if (!approved) return fail(std::move(approved.error()));
  if (*approved != ApprovalVerdict::approved)
    return approval_denied_result(*approved, action, std::move(approval.proposal));

  // The skill is looked up again by each change: one that vanished meanwhile is not found.
  Json result = Json::object();
  if (action == "enable" || action == "disable") {
    Result<SkillRecord> updated =
        action == "enable" ? enable_skill(manager, name) : disable_skill(manager, name, reason);
    if (!updated) return fail(std::move(updated.error()));
    result["source"] = updated->user ? "user" : "official";
    result["status"] = updated->disabled ? "disabled" : "active";
  } else if (action == "delete") {
    Result<TrashedUserSkill> trashed = trash_user_skill(manager, name);
    if (!trashed) return fail(std::move(trashed.error()));
    result["trashed_path"] = sanitize_utf8(trashed->trashed_path.string());
  } else {
    return fail(concat("Unknown skill lifecycle action: ", action, ". Use 'enable', 'disable', or 'delete'"));
  }
  invalidate_skill_cache(call.app);

  if (action != "enable") {
    SessionTable no_sessions;
    SessionTable& sessions = call.sessions != nullptr ? *call.sessions : no_sessions;
    const std::size_t unloaded = unload_skill_from_open_sessions(sessions, call.session_id, *call.live, name);
    if (call.sessions != nullptr) sync_session_context(sessions, call.session_id, clone_session_runtime(*call.live));
    result["unloaded_sessions"] = unloaded;
  }
  result["action"] = std::string(action);
  result["skill"] = std::string(name);
  result["success"] = true;
  broadcast_control_plane_update(call.app);
  return result;
}

}  // namespace halvet
