#include "tools/tools_runtime/skills_history_action.h"

#include "skills/skill_history.h"

namespace halvet {

Result<Json> run_skills_history_action(const SkillManager& manager, std::string_view name) {
  Result<std::vector<SkillHistoryEntry>> history = list_skill_history(manager, name);
  if (!history) return fail(std::move(history.error()));
  Json snapshots = Json::array();
  for (const SkillHistoryEntry& entry : *history) snapshots.push_back(Json{{"id", entry.id}});
  return Json{{"action", "history"}, {"skill", name}, {"snapshots", std::move(snapshots)}, {"success", true}};
}

}  // namespace halvet
