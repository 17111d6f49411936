/*
 * Builds the skill service and then tidies what interrupted package work left in the temporary
 * folder, both skill roots and the repair staging folder. A sweep first copies the folder's
 * listing and then judges the entries by name, so removing or renaming one cannot disturb a
 * running iteration. The sweeps can put skill folders back, so the cache is rebuilt after them and
 * before the closing listing.
 */
#include "skills/skill_service_init.h"

#include <system_error>
#include <vector>

#include "infra/files.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/walk_tree.h"
#include "platform/temp_dir.h"
#include "runtime/app_paths.h"
#include "skills/skill_package_import.h"
#include "skills/skill_package_install.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The entries of a folder with their names as text; empty when it cannot be listed.
std::vector<std::pair<fs::path, std::string>> list_named(const fs::path& dir) {
  std::vector<std::pair<fs::path, std::string>> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  // A listing that fails midway keeps the entries gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.emplace_back(it->path(), sanitize_utf8(it->path().filename().string()));
  }
  return out;
}

bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder is not a real folder and stays
  // where it is.
  return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

void sweep_temp_dir(const SkillManager& manager) {
  Result<fs::path> temp = platform::user_temp_dir();
  if (!temp) return;
  for (const auto& [path, name] : list_named(*temp)) {
    if (name.starts_with(kSkillPackageTempPrefix)) {
      (void)remove_tree_nofollow(path);
    } else if (name.starts_with(kSkillBackupPrefix) && manager.trash_dir && is_real_folder(path)) {
      if (Status made = create_dir_all(*manager.trash_dir); !made) continue;
      (void)move_skill_dir(path, skill_trash_target(*manager.trash_dir, name));
    }
  }
}

void empty_repair_staging() {
  Result<fs::path> staging = skill_package_repairs_dir();
  if (!staging) return;
  for (const auto& [path, name] : list_named(*staging))
    if (is_real_folder(path)) (void)remove_tree_nofollow(path);
}

}  // namespace

fs::path skill_trash_target(const fs::path& trash_dir, std::string_view name) {
  const SystemTime t = now();
  const std::string stamp = format_utc(t, "%Y%m%d%H%M%S");
  fs::path target = trash_dir / concat(stamp, "__", name);
  if (!path_entry_exists(target)) return target;
  return trash_dir / concat(stamp, "__", name, "__", u128_decimal(epoch_ns_clamped(t)));
}

void sweep_skill_root(const fs::path& root) {
  for (const auto& [path, name] : list_named(root)) {
    if (!name.starts_with('.')) continue;
    const std::size_t backup = name.find(".backup-");
    if (backup != std::string::npos) {
      // For ".pdf.backup-7" the marker is found at index 4, so three characters from index 1 give
      // "pdf". A name that starts with the marker gives an empty skill name and goes to the
      // removal below.
      const std::string skill = name.substr(1, backup == 0 ? 0 : backup - 1);
      const fs::path original = root / skill;
      if (!skill.empty() && !skill.starts_with('.') && !path_entry_exists(original)) {
        std::error_code ec;
        // A failed rename must not fall through to the removal, since this backup may be the only
        // copy; the continue leaves it for the next start. Of two backups of one skill, the first
        // listed goes back and the second is then removed.
        fs::rename(path, original, ec);
        continue;
      }
      (void)remove_tree_nofollow(path);
    } else if (name.find(".staging-") != std::string::npos) {
      (void)remove_tree_nofollow(path);
    }
  }
}

Result<std::shared_ptr<SkillService>> init_skill_service() {
  Result<std::shared_ptr<SkillService>> service = SkillService::create();
  if (!service) return service;
  sweep_temp_dir((*service)->manager());
  if (Result<fs::path> user_root = skills_dir()) sweep_skill_root(*user_root);
  if (Result<fs::path> hub_root = hub_skills_dir()) sweep_skill_root(*hub_root);
  empty_repair_staging();
  // The sweeps may have put skill folders back after create() scanned the roots.
  (*service)->refresh();
  if (Result<std::vector<SkillListItem>> listed = (*service)->list(SkillListFilter{}); !listed)
    return fail(std::move(listed.error()));
  return service;
}

}  // namespace halvet
