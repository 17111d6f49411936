#include "skills/skill_package_preview.h"

#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "infra/text.h"
#include "infra/walk_tree.h"
#include "runtime/app_paths.h"
#include "skills/skill_package_archive.h"

namespace halvet {

namespace fs = std::filesystem;

Result<CheckedSkillPackage> prepare_skill_package(const SkillManager& manager, const fs::path& package_path,
                                                  const std::optional<std::string>& target_name,
                                                  const SkillPackageLimits& limits) {
  Result<ImportedSkillPackage> imported = import_skill_package(package_path, "prepare", limits);
  if (!imported) return fail(std::move(imported.error()));
  Result<CheckedSkillPackage> checked =
      check_skill_package(manager, *imported, path_to_string_lossy(package_path), target_name);
  if (!checked) (void)remove_tree_nofollow(imported->temp_dir);
  return checked;
}

Result<SkillPackagePreview> preview_skill_package(const SkillManager& manager, const fs::path& package_path,
                                                  const std::optional<std::string>& target_name,
                                                  const SkillPackageLimits& limits) {
  Result<CheckedSkillPackage> checked = prepare_skill_package(manager, package_path, target_name, limits);
  if (!checked) {
    emit_log_event(kLogWarn, "skill.package.preview.failed",
                   Json{{"package_path", path_to_string_lossy(package_path)},
                        {"reason", truncate_with_marker(checked.error(), 160)}});
    return fail(std::move(checked.error()));
  }
  (void)remove_tree_nofollow(checked->temp_dir);
  return std::move(checked->preview);
}

Result<StagedSourceZip> stage_source_dir_zip(const fs::path& dir, std::string_view label) {
  std::error_code ec;
  const fs::file_status status = fs::status(dir, ec);
  if (ec || status.type() == fs::file_type::not_found)
    return fail(concat("SKILL_SOURCE_DIR_NOT_FOUND: ", path_to_string_lossy(dir)));
  if (!fs::is_directory(status))
    return fail(concat("SKILL_SOURCE_DIR_INVALID: '", path_to_string_lossy(dir), "' must resolve to a directory"));
  Result<fs::path> temp_dir = create_skill_package_temp_dir(label);
  if (!temp_dir) return fail(std::move(temp_dir.error()));
  const fs::path zip_path = *temp_dir / "staged-source.zip";
  if (Status written = write_skill_package_archive(zip_path, dir); !written) {
    (void)remove_tree_nofollow(*temp_dir);
    return fail(std::move(written.error()));
  }
  return StagedSourceZip{.zip_path = zip_path, .temp_dir = *temp_dir};
}

Result<SkillPackagePreview> preview_source_dir(const SkillManager& manager, const fs::path& dir,
                                               const std::optional<std::string>& target_name) {
  Result<StagedSourceZip> staged = stage_source_dir_zip(dir, "preview_dir");
  if (!staged) return fail(std::move(staged.error()));
  Result<SkillPackagePreview> preview = preview_skill_package(manager, staged->zip_path, target_name);
  (void)remove_tree_nofollow(staged->temp_dir);
  if (!preview) return preview;
  preview->package_path = path_to_string_lossy(dir);
  preview->package_format = "directory";
  return preview;
}

}  // namespace halvet
