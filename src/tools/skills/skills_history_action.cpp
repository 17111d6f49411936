#include "tools/skills/skills_history_action.h"

#include "runtime/session/loaded_skills.h"
#include "skills/skill_history.h"
#include "tools/skills/control_plane_broadcast.h"
#include "tools/skills/skill_action_call.h"
#include "tools/skills/skills_tool.h"

namespace halvet {

Result<Json> run_skills_history_action(const SkillManager& manager, std::string_view name) {
  Result<std::vector<SkillHistoryEntry>> history = list_skill_history(manager, name);
  if (!history) return fail(std::move(history.error()));
  Json snapshots = Json::array();
  for (const SkillHistoryEntry& entry : *history) snapshots.push_back(Json{{"id", entry.id}});
  return Json{{"action", "history"}, {"skill", name}, {"snapshots", std::move(snapshots)}, {"success", true}};
}

Result<Json> run_skills_restore_action(const SkillsActionCall& call) {
  const SkillsToolContext& context = call.context;
  Result<SkillRestoreResult> restored =
      restore_skill_snapshot(call.manager, *call.args.name, non_empty_trimmed(call.args.snapshot_id));
  if (!restored) return fail(std::move(restored.error()));

  invalidate_skill_cache(context.app);
  LiveSessionRuntime& runtime = *context.session_runtime;
  // Without a session table only this call's own record is refreshed.
  SessionTable own_table;
  SessionTable& table = context.sessions != nullptr ? *context.sessions : own_table;
  const std::size_t refreshed = refresh_sessions_with_skill(table, context.session_id, runtime, restored->name);
  if (context.sessions != nullptr) sync_session_context(*context.sessions, context.session_id, clone_session_runtime(runtime));

  Json result{{"action", "restore"},
              {"restored_from", restored->snapshot_id},
              {"session_refresh", session_refresh_json(refreshed)},
              {"skill", restored->name},
              {"success", true}};
  broadcast_control_plane_update(context.app);
  return result;
}

}  // namespace halvet
