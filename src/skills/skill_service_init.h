#pragma once
// The skill service's start-up: the service with its first scan, then the leftovers of
// interrupted package work cleared without deleting the only copy of a user's skill.
#include <filesystem>
#include <memory>
#include <string_view>

#include "infra/result.h"
#include "skills/skill_service.h"

namespace halvet {

// In this order: the service (its error ends start-up), the sweep of the user's temporary
// folder, of the default user skills root, of the hub skills root and of the package repair
// staging folder, then one listing (its error drops the service). Every sweep failure is
// ignored; the next start tries again. Must not run while skill operations are in progress.
//
// The temporary folder: "halvet_skill_package_*" entries are removed. "halvet_skill_backup_*"
// folders may hold the only good copy of a user skill (an install interrupted between its
// backup and its move in, a failed rollback), so each is moved into the user skills trash as
// "<UTC stamp>__<folder name>"; without a trash folder it stays.
Result<std::shared_ptr<SkillService>> init_skill_service();

// In a skill root: ".<name>.staging-*" folders are removed; a ".<name>.backup-*" folder is the
// previous skill of an interrupted swap and is renamed back to "<name>" when no "<name>" is
// there, else removed. Skill folders and other entries stay. Every failure is ignored.
void sweep_skill_root(const std::filesystem::path& root);

// A free place for `name` in the trash folder: "<%Y%m%d%H%M%S UTC>__<name>", or with
// "__<nanos>" appended when that is taken.
std::filesystem::path skill_trash_target(const std::filesystem::path& trash_dir, std::string_view name);

}  // namespace halvet
