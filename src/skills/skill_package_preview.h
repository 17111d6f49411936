#pragma once
// What installing a skill package would do, without touching the skill store: the shared
// preparation of preview and install (import, then check), the preview with its failure
// event, and the staging of a skill folder as a temporary archive.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "skills/skill_package_check.h"
#include "skills/skill_package_import.h"
#include "skills/skill_roots.h"

namespace halvet {

// Imports with the label "prepare" and checks; on success the caller owns `temp_dir`, on a
// failed check it is removed.
Result<CheckedSkillPackage> prepare_skill_package(const SkillManager& manager, const std::filesystem::path& package_path,
                                                  const std::optional<std::string>& target_name,
                                                  const SkillPackageLimits& limits = {});

// prepare_skill_package, then the temporary folder removed. A failure is logged WARN as
// "skill.package.preview.failed" with package_path and the reason cut to 160 characters.
Result<SkillPackagePreview> preview_skill_package(const SkillManager& manager, const std::filesystem::path& package_path,
                                                  const std::optional<std::string>& target_name,
                                                  const SkillPackageLimits& limits = {});

struct StagedSourceZip {
  std::filesystem::path zip_path;  // <temp_dir>/staged-source.zip
  std::filesystem::path temp_dir;  // the caller removes it
};

// The folder's packable files as "staged-source.zip" (no top-level folder) in a new
// temporary folder named after the label: "SKILL_SOURCE_DIR_NOT_FOUND: <path>",
// "SKILL_SOURCE_DIR_INVALID: '<path>' must resolve to a directory", or the writer's text
// (the temporary folder then removed).
Result<StagedSourceZip> stage_source_dir_zip(const std::filesystem::path& dir, std::string_view label);

// A skill folder previewed through a staged archive ("preview_dir"), shown as the folder:
// package_path the folder's path, package_format "directory".
Result<SkillPackagePreview> preview_source_dir(const SkillManager& manager, const std::filesystem::path& dir,
                                               const std::optional<std::string>& target_name);

}  // namespace halvet
