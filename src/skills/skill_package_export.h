#pragma once
// Exporting an installed skill as a package in the exports folder: validated, packed under
// its name as the top-level folder, and previewed as an install would.
#include <filesystem>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_package_check.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"

namespace halvet {

struct SkillPackageExportResult {
  std::string skill;
  std::string source;  // "user" or "official"
  std::string status;  // "active" or "disabled"
  std::string package_path;
  std::string package_format;
  SkillPackageFileSummary file_summary;
  bool operator==(const SkillPackageExportResult&) const = default;
};
OrderedJson to_ordered_json(const SkillPackageExportResult& result);
Json to_json(const SkillPackageExportResult& result);

// Texts: "SKILL_NOT_FOUND: '<name>'", "SKILL_SYSTEM_CAPABILITY: ...", "Skill package exports
// directory unavailable", read_validated_skill_md's, the writer's, "SKILL_EXPORT_VALIDATION_FAILED:
// <preview error>", or a system text; a failed export leaves no package file.
Result<SkillPackageExportResult> export_skill_package(const SkillManager& manager, std::string_view name);
Result<SkillRecord> find_exportable_skill(const SkillManager& manager, std::string_view name);
// "<name>.skill", else "<name>_<n>.skill" for n = 1..999, else "<name>_<uuid>.skill": the
// first at which no entry of any kind exists. Only computed; the export reserves the name.
std::filesystem::path unique_export_package_path(const std::filesystem::path& exports_dir, std::string_view name);

}  // namespace halvet
