#pragma once
// Installing a skill package into the user skill root: prepared as a preview is, renamed in
// staging when another name was asked for, checked again, moved into place with a backup of
// the skill it replaces, and marked enabled. A failed move in or state update brings the old
// skill back.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_package_check.h"
#include "skills/skill_roots.h"

namespace halvet {

struct SkillPackageInstallResult {
  SkillPackagePreview preview;  // before any renaming
  std::string skill;            // the effective target name
  std::string source = "user";
  std::string status = "active";
  std::string path;  // the installed folder
  bool replaced_existing = false;
  bool operator==(const SkillPackageInstallResult&) const = default;
};
OrderedJson to_ordered_json(const SkillPackageInstallResult& result);
Json to_json(const SkillPackageInstallResult& result);

// Installs the package at `package_path`; the whole install holds skill_store_write_mutex.
// Texts: "User skills directory unavailable", the preparation's, "SKILL_PACKAGE_INSTALL_BLOCKED:
// <messages joined by ' | '>", "SKILL_ALREADY_EXISTS: '<name>' (set replace_existing=true to
// overwrite the user skill)", the renaming and final checks', "SKILL_INSTALL_FORBIDDEN: target
// path '<path>' exists and is not a directory", the moves', "SKILL_INSTALL_STATE_SYNC_FAILED:
// <state error>". A backup that cannot be moved back is kept in the temporary folder and logged
// WARN as "skill.package.install.rollback_failed" with its path.
Result<SkillPackageInstallResult> install_skill_from_staging(const SkillManager& manager,
                                                             const std::filesystem::path& package_path,
                                                             const std::optional<std::string>& target_name,
                                                             bool replace_existing);
// A skill folder staged as an archive ("install_dir") and installed; the preview shows the
// folder with package_format "directory".
Result<SkillPackageInstallResult> install_skill_from_dir(const SkillManager& manager, const std::filesystem::path& dir,
                                                         const std::optional<std::string>& target_name,
                                                         bool replace_existing);

// Moves a folder: parents of the destination created, then a rename; when that fails
// (another file system, or the destination exists) the destination is removed, the tree
// copied with copy_skill_dir (a failed copy removed again, the source left whole) and the
// source removed. Texts: "SKILL_PACKAGE_INSTALL_MOVE_FAILED:
// rename failed (<error>), copy fallback failed (<error>)" and "SKILL_PACKAGE_INSTALL_MOVE_FAILED:
// copied into destination but failed to remove staging dir: <error>".
Status move_skill_dir(const std::filesystem::path& source, const std::filesystem::path& destination);

// The rename that move_skill_dir tries first: 0 or an errno value. Tests swap it to fail
// with EXDEV as a move across file systems does; the previous one is returned.
using SkillDirRename = std::function<int(const std::filesystem::path&, const std::filesystem::path&)>;
SkillDirRename set_skill_dir_rename(SkillDirRename rename);

// "halvet_skill_backup_<label>_<nanos>" in the user's temporary folder; only computed. The
// install passes "install_" and the skill name; history and update pass the skill name.
Result<std::filesystem::path> skill_backup_path(std::string_view label);

}  // namespace halvet
