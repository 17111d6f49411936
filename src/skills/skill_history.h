#pragma once
// Earlier states of each user skill as whole-folder copies in <user root>/.history/<name>:
// taking and pruning snapshots, listing them, restoring a skill from one, and an update of a
// skill folder under a temporary backup that is put back when the update fails.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/result.h"
#include "skills/skill_edits.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"

namespace halvet {

// Snapshots kept per skill after each snapshot.
inline constexpr std::size_t kSkillHistoryLimit = 10;

struct SkillHistoryEntry {
  std::string id;  // the snapshot folder's name, invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;
  bool operator==(const SkillHistoryEntry&) const = default;
};

// Copies `skill_dir` into <history root>/<name>/<UTC %Y%m%d%H%M%S>__<action> (with
// "__<epoch nanos>" added when that name exists), then prunes the skill's history to the
// ten folders with the greatest names; plain files there are neither counted nor removed,
// and `keep` (a snapshot id) is never pruned. Never fails its caller: a history folder that
// cannot be made or a failed copy is logged at WARN, the partial copy removed. Nothing
// happens without a history root. Returns the snapshot's id when one was written.
std::optional<std::string> snapshot_skill_history(const SkillManager& manager, std::string_view name,
                                                  const std::filesystem::path& skill_dir, std::string_view action,
                                                  std::optional<std::string_view> keep = std::nullopt);

// The skill's snapshots, newest first (descending by id); empty without a history root or
// when the skill's history folder cannot be listed. "INVALID_SKILL_NAME: ..." for a name
// that fails the skill-name rule.
Result<std::vector<SkillHistoryEntry>> list_skill_history(const SkillManager& manager, std::string_view name);

struct SkillRestoreResult {
  std::string name;
  std::string snapshot_id;
  bool operator==(const SkillRestoreResult&) const = default;
};

// Replaces a user skill's folder by one of its snapshots: the given id (trimmed, matched
// exactly) or, when absent or blank, the newest. A "pre-restore" snapshot of the present
// state comes first, so a second restore undoes the first; the chosen snapshot is shielded
// from that snapshot's pruning. The folder is backed up before it is removed; a failed
// restore puts the backup back ("SKILL_RESTORE_FAILED: ..."). When even that fails, the
// backup is kept. Holds skill_store_write_mutex around the file work.
Result<SkillRestoreResult> restore_skill_snapshot(const SkillManager& manager, std::string_view name,
                                                  const std::optional<std::string>& snapshot_id);

struct SkillUpdateResult {
  SkillRecord skill;
  SkillChangeOutcome outcome;
};

// Applies `changes` to a user skill with apply_skill_edits after making its resource
// folders, backing it up and taking an "update" snapshot; a failed edit puts the backup
// back and returns the edit's text unchanged. When that rollback fails too, the backup is
// kept and the text is "SKILL_VALIDATION_ERROR: update failed and rollback failed: <e> /
// <rollback e>". `progress` is handed to apply_skill_edits. Holds skill_store_write_mutex
// around the file work.
Result<SkillUpdateResult> update_skill_with_rollback(const SkillManager& manager, std::string_view name,
                                                     SkillChangeSet changes,
                                                     const std::function<void(SkillChangeProgress)>& progress = {});

}  // namespace halvet
