#include "tools/skills/export_repair_actions.h"

#include <nlohmann/json.hpp>

#include "skills/skill_package_export.h"
#include "skills/skill_package_repair.h"
#include "tools/skills/install_source.h"

namespace halvet {

Result<Json> run_export_action(const SkillManager& manager, std::string_view name) {
  Result<SkillPackageExportResult> exported = export_skill_package(manager, name);
  if (!exported) return fail(std::move(exported.error()));
  Json result = to_json(*exported);
  result["success"] = true;
  result["action"] = "export";
  result["artifacts"] = Json::array({exported->package_path});
  return result;
}

Result<Json> run_repair_package_action(const LiveSessionRuntime& runtime, const SkillManager& manager,
                                       std::string_view package_ref, const std::optional<std::string>& target_name) {
  Result<std::filesystem::path> path = resolve_package_ref(runtime, package_ref);
  if (!path) return fail(std::move(path.error()));
  Result<SkillPackageRepairResult> repaired = repair_skill_package(manager, *path, target_name);
  if (!repaired) return fail(std::move(repaired.error()));
  Json result = Json::object();
  result["original_package_path"] = repaired->original_package_path;
  if (repaired->repaired_package_path) result["repaired_package_path"] = *repaired->repaired_package_path;
  if (repaired->preview) result["preview"] = to_json(*repaired->preview);
  Json changes = Json::array();
  for (const SkillPackageRepairChange& change : repaired->changes) changes.push_back(to_json(change));
  result["changes"] = std::move(changes);
  result["impact_summary"] = repaired->impact_summary;
  result["auto_repair_applied"] = repaired->auto_repair_applied;
  result["needs_chat_fallback"] = repaired->needs_chat_fallback;
  result["success"] = !repaired->needs_chat_fallback;
  result["action"] = "repair_package";
  result["package_ref"] = std::string(package_ref);
  return result;
}

}  // namespace halvet
