#include "skills/skill_history.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "infra/files.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/time.h"
#include "infra/walk_tree.h"
#include "runtime/app_paths.h"
#include "skills/skill_documents.h"
#include "skills/skill_names.h"
#include "skills/skill_package_install.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// The folders (links followed) directly in `dir`; entries that cannot be read are skipped.
// None when the folder cannot be listed.
std::optional<std::vector<fs::path>> list_snapshot_dirs(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> dirs;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_directory_followed(it->path())) dirs.push_back(it->path());
  }
  return dirs;
}

// Keeps the `kSkillHistoryLimit` folders with the greatest names; `keep` is never removed.
void prune_skill_history(const fs::path& skill_history, std::optional<std::string_view> keep) {
  std::optional<std::vector<fs::path>> dirs = list_snapshot_dirs(skill_history);
  if (!dirs) return;
  std::sort(dirs->begin(), dirs->end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
  std::size_t remaining = dirs->size();
  for (const fs::path& dir : *dirs) {
    if (remaining <= kSkillHistoryLimit) break;
    if (keep && dir.filename().native() == *keep) continue;
    (void)remove_tree_nofollow(dir);
    --remaining;
  }
}

// Removes `skill_dir` and copies `source` in its place.
Status replace_skill_dir(const fs::path& skill_dir, const fs::path& source) {
  if (Status removed = remove_tree_nofollow(skill_dir); !removed) return removed;
  return copy_skill_dir(source, skill_dir);
}

// Puts the backup back after a failed operation; the backup is removed only once it is back.
Status roll_back_skill_dir(const fs::path& skill_dir, const fs::path& backup) {
  (void)remove_tree_nofollow(skill_dir);
  Status copied = copy_skill_dir(backup, skill_dir);
  if (copied) (void)remove_tree_nofollow(backup);
  return copied;
}

// The named user skill's record, or the not-found / forbidden text.
Result<SkillRecord> user_skill_record(const SkillManager& manager, std::string_view name, std::string_view forbidden) {
  std::map<std::string, SkillRecord> skills = scan_skills(manager);
  auto found = skills.find(std::string(name));
  if (found == skills.end()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  if (!found->second.user) return fail(concat(forbidden, ": '", name, "' is official and cannot be ",
                                              forbidden == "SKILL_RESTORE_FORBIDDEN" ? "restored" : "updated"));
  return std::move(found->second);
}

}  // namespace

std::optional<std::string> snapshot_skill_history(const SkillManager& manager, std::string_view name,
                                                  const fs::path& skill_dir, std::string_view action,
                                                  std::optional<std::string_view> keep) {
  if (!manager.history_dir) return std::nullopt;
  const fs::path skill_history = *manager.history_dir / std::string(name);
  std::error_code ec;
  fs::create_directories(skill_history, ec);
  if (ec) {
    write_log_line(kLogWarn, concat("[skill] failed to prepare history dir for '", name, "': ", os_error_text(ec)));
    return std::nullopt;
  }
  const SystemTime at = now();
  std::string id = concat(format_utc(at, "%Y%m%d%H%M%S"), "__", action);
  if (path_exists(skill_history / id)) id = concat(id, "__", u128_decimal(epoch_ns_clamped(at)));
  const fs::path snapshot = skill_history / id;
  if (Status copied = copy_skill_dir(skill_dir, snapshot); !copied) {
    write_log_line(kLogWarn, concat("[skill] failed to snapshot history for '", name, "': ", copied.error()));
    (void)remove_tree_nofollow(snapshot);
    return std::nullopt;
  }
  prune_skill_history(skill_history, keep);
  return id;
}

Result<std::vector<SkillHistoryEntry>> list_skill_history(const SkillManager& manager, std::string_view name) {
  if (!is_valid_skill_name(name)) return fail("INVALID_SKILL_NAME: use lowercase letters, numbers, '-' or '_'");
  std::vector<SkillHistoryEntry> entries;
  if (!manager.history_dir) return entries;
  std::optional<std::vector<fs::path>> dirs = list_snapshot_dirs(*manager.history_dir / std::string(name));
  if (!dirs) return entries;
  for (const fs::path& dir : *dirs) entries.push_back({path_to_string_lossy(dir.filename()), dir});
  std::sort(entries.begin(), entries.end(),
            [](const SkillHistoryEntry& a, const SkillHistoryEntry& b) { return a.id > b.id; });
  return entries;
}

Result<SkillRestoreResult> restore_skill_snapshot(const SkillManager& manager, std::string_view name,
                                                  const std::optional<std::string>& snapshot_id) {
  Result<SkillRecord> skill = user_skill_record(manager, name, "SKILL_RESTORE_FORBIDDEN");
  if (!skill) return fail(std::move(skill.error()));
  Result<std::vector<SkillHistoryEntry>> history = list_skill_history(manager, name);
  if (!history) return fail(std::move(history.error()));

  const std::string_view wanted = snapshot_id ? trim(*snapshot_id) : std::string_view{};
  const SkillHistoryEntry* chosen = nullptr;
  if (!wanted.empty()) {
    auto found = std::find_if(history->begin(), history->end(),
                              [&](const SkillHistoryEntry& entry) { return entry.id == wanted; });
    if (found == history->end()) return fail(concat("SKILL_HISTORY_NOT_FOUND: no snapshot '", wanted, "' for '", name, "'"));
    chosen = &*found;
  } else {
    if (history->empty()) return fail(concat("SKILL_HISTORY_EMPTY: no history snapshots for '", name, "'"));
    chosen = &history->front();
  }

  std::lock_guard lock(skill_store_write_mutex());
  const fs::path& skill_dir = skill->dir;
  // The chosen snapshot is shielded from this snapshot's pruning: restoring the oldest of
  // ten would otherwise remove the very folder about to be copied back.
  (void)snapshot_skill_history(manager, name, skill_dir, "pre-restore", chosen->path.filename().native());

  Result<fs::path> backup = skill_backup_path(name);
  if (!backup) return fail(std::move(backup.error()));
  if (Status copied = copy_skill_dir(skill_dir, *backup); !copied) return fail(std::move(copied.error()));

  Status restored = replace_skill_dir(skill_dir, chosen->path);
  if (restored) {
    (void)remove_tree_nofollow(*backup);
    return SkillRestoreResult{std::string(name), chosen->id};
  }
  // A failed rollback keeps the backup: it then holds the only whole copy besides the
  // snapshot taken above.
  if (Status rolled_back = roll_back_skill_dir(skill_dir, *backup); !rolled_back)
    return fail(concat("SKILL_RESTORE_FAILED: restore failed and rollback failed: ", restored.error(), " / ",
                       rolled_back.error()));
  return fail(concat("SKILL_RESTORE_FAILED: ", restored.error()));
}

Result<SkillUpdateResult> update_skill_with_rollback(const SkillManager& manager, std::string_view name,
                                                     SkillChangeSet changes,
                                                     const std::function<void(SkillChangeProgress)>& progress) {
  Result<SkillRecord> skill = user_skill_record(manager, name, "SKILL_UPDATE_FORBIDDEN");
  if (!skill) return fail(std::move(skill.error()));
  std::lock_guard lock(skill_store_write_mutex());
  const fs::path& skill_dir = skill->dir;
  if (std::optional<std::string> failed = ensure_skill_resource_dirs(skill_dir)) return fail(std::move(*failed));

  Result<fs::path> backup = skill_backup_path(name);
  if (!backup) return fail(std::move(backup.error()));
  if (Status copied = copy_skill_dir(skill_dir, *backup); !copied) return fail(std::move(copied.error()));
  (void)snapshot_skill_history(manager, name, skill_dir, "update");

  Result<SkillChangeOutcome> outcome = apply_skill_edits(name, skill_dir, changes, std::nullopt, {}, progress);
  if (outcome) {
    (void)remove_tree_nofollow(*backup);
    return SkillUpdateResult{std::move(*skill), std::move(*outcome)};
  }
  if (Status rolled_back = roll_back_skill_dir(skill_dir, *backup); !rolled_back)
    return fail(concat("SKILL_VALIDATION_ERROR: update failed and rollback failed: ", outcome.error(), " / ",
                       rolled_back.error()));
  return fail(std::move(outcome.error()));
}

}  // namespace halvet
