/*
 * Installs a skill from a package or a folder, replacing an existing user skill only on request.
 * Under the store's write lock the package is prepared in a staging folder, given its final name
 * there, and only then moved into the skills folder. A skill already at the target is first moved
 * to a backup, which is put back if a later step fails and deleted once the new state is recorded.
 * A source folder is zipped first and takes the same route. Moves try a rename and fall back to
 * copy and delete.
 */
#include "skills/skill_package_install.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/llm/stream/sse.h"
#include "infra/logger.h"
#include "infra/text.h"
#include "infra/walk_tree.h"
#include "platform/temp_dir.h"
#include "runtime/app_paths.h"
#include "skills/skill_documents.h"
#include "skills/skill_manifest.h"
#include "skills/skill_names.h"
#include "skills/skill_package_preview.h"
#include "skills/skill_paths.h"
#include "skills/skill_store.h"
#include "skills/skills_state.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

// Returns the errno value, 0 for success. A rename between file systems fails with EXDEV, which
// move_dir answers by copying.
int system_rename(const fs::path& from, const fs::path& to) { return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno; }

std::mutex& rename_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Read or change the slot only while holding rename_mutex.
SkillDirRename& rename_slot() {
  static SkillDirRename slot = system_rename;
  return slot;
}

int rename_skill_dir_once(const fs::path& from, const fs::path& to) {
  SkillDirRename rename;
  {
    std::lock_guard lock(rename_mutex());
    // Copied under the lock and called after its release, so a slow move does not hold the lock
    // and the function may itself call set_skill_dir_rename without a deadlock.
    rename = rename_slot();
  }
  return rename(from, to);
}

// How far a failed move got: when the copy into the destination completed and only the
// source's removal failed, the destination holds the whole tree.
struct MoveOutcome {
  Status status = ok();
  bool copied_whole = false;
};

MoveOutcome move_dir(const fs::path& source, const fs::path& destination) {
  if (destination.has_parent_path())
    if (Status s = create_dir_all(destination.parent_path()); !s) return {s};
  const int rename_error = rename_skill_dir_once(source, destination);
  if (rename_error == 0) return {};
  // The rename failed, so anything at the destination is deleted to give the copy a clear place.
  // Callers must have moved away whatever they want to keep. The link's own status is read, so a
  // dangling link is found too.
  std::error_code ec;
  if (fs::symlink_status(destination, ec).type() != fs::file_type::not_found && !ec)
    if (Status removed = remove_tree_nofollow(destination); !removed) return {removed};
  if (Status copied = copy_skill_dir(source, destination); !copied) {
    // The source is whole; a partial copy would look like a broken skill.
    (void)remove_tree_nofollow(destination);
    return {fail(concat("SKILL_PACKAGE_INSTALL_MOVE_FAILED: rename failed (", os_error_text(rename_error),
                        "), copy fallback failed (", copied.error(), ")"))};
  }
  // The copy is complete here, so a failure leaves two trees: a whole destination and a source
  // that may be partly gone. The flag tells the caller which one to rely on.
  if (Status removed = remove_tree_nofollow(source); !removed)
    return {fail(concat("SKILL_PACKAGE_INSTALL_MOVE_FAILED: copied into destination but failed to remove staging dir: ",
                        removed.error())),
            true};
  return {};
}

void remove_tree_quietly(const fs::path& path) { (void)remove_tree_nofollow(path); }

// Puts the backup back at the target; when that fails the backup stays where it is, so the
// user's skill is never lost, and its path is logged.
void restore_backup(const fs::path& backup, const fs::path& target) {
  // Clears what a half-finished install left, since a rename cannot replace a folder that has
  // content.
  if (path_entry_exists(target)) remove_tree_quietly(target);
  if (move_dir(backup, target).status) return;
  emit_log_event(kLogWarn, "skill.package.install.rollback_failed",
                 Json{{"backup_path", path_to_string_lossy(backup)}, {"target_path", path_to_string_lossy(target)}});
}

Result<std::string> read_skill_md_text(const fs::path& skill_dir) {
  Result<std::string> bytes = read_file_bytes(skill_dir / kSkillMdFileName);
  if (!bytes) return bytes;
  if (std::optional<Utf8Fault> fault = find_utf8_fault(*bytes)) return fail(std::move(fault->description));
  return bytes;
}

// Step 5: SKILL.md's front-matter name and the manifest's name set to the target name.
Status rename_in_staging(const fs::path& skill_dir, std::string_view from_name, std::string_view to_name) {
  // Loaded under the old name and before the writes, so a manifest that does not load leaves
  // SKILL.md unedited.
  Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(skill_dir, from_name);
  if (!manifest) return fail(std::move(manifest.error()));
  Result<std::string> text = read_skill_md_text(skill_dir);
  if (!text) return fail(std::move(text.error()));
  Result<std::string> renamed = set_frontmatter_name(*text, to_name);
  if (!renamed) return fail(std::move(renamed.error()));
  if (Status s = write_file_replace(skill_dir / kSkillMdFileName, *renamed); !s) return s;
  // The outer result holds an optional: empty means the skill has no manifest, and renaming
  // SKILL.md was enough.
  if (!*manifest) return ok();
  SkillManifestDocument document = std::move(**manifest);
  document.name = std::string(to_name);
  // Validated again under the new name, and the text is made from the validated document, not from
  // the edited one. A failure here leaves SKILL.md already renamed, which does not matter because
  // the caller deletes the staging folder.
  Result<SkillManifestDocument> valid = validate_skill_manifest(to_name, document);
  if (!valid) return fail(std::move(valid.error()));
  Result<std::string> manifest_text = write_skill_manifest_json(*valid);
  if (!manifest_text) return fail(std::move(manifest_text.error()));
  return write_file_replace(skill_dir / kSkillManifestFileName, *manifest_text);
}

// Step 6: the staged skill loads under its final name.
Status final_checks(const fs::path& skill_dir, std::string_view name) {
  // Reads both files from disk again, so it tests what rename_in_staging wrote; it also runs when
  // no rename was needed.
  Result<std::optional<SkillManifestDocument>> manifest = load_skill_manifest(skill_dir, name);
  if (!manifest) return fail(std::move(manifest.error()));
  Result<std::string> text = read_skill_md_text(skill_dir);
  if (!text) return fail(std::move(text.error()));
  if (Result<SkillFrontmatterCheck> checked = parse_skill_frontmatter(name, *text); !checked)
    return fail(std::move(checked.error()));
  return ok();
}

template <class J>
J install_result_json(const SkillPackageInstallResult& r) {
  J out = J::object();
  if constexpr (std::is_same_v<J, OrderedJson>) {
    out["preview"] = to_ordered_json(r.preview);
  } else {
    out["preview"] = to_json(r.preview);
  }
  out["skill"] = r.skill;
  out["source"] = r.source;
  out["status"] = r.status;
  out["path"] = r.path;
  out["replaced_existing"] = r.replaced_existing;
  return out;
}

Result<SkillPackageInstallResult> install_checked(const SkillManager& manager, CheckedSkillPackage& checked, bool replace_existing) {
  const SkillPackagePreview& preview = checked.preview;
  const std::string& name = preview.effective_target_name;
  std::string blocked;
  bool user_conflict = false;
  for (const SkillPackageConflict& conflict : preview.conflicts) {
    // The blocking messages are joined, so conflicts x and y come back as x | y in one error.
    // Setting replace_existing does not override them.
    if (conflict.blocking) blocked += concat(blocked.empty() ? "" : " | ", conflict.message);
    if (conflict.kind == "USER_SKILL_EXISTS") user_conflict = true;
  }
  if (!blocked.empty()) return fail(concat("SKILL_PACKAGE_INSTALL_BLOCKED: ", blocked));
  if (user_conflict && !replace_existing)
    return fail(concat("SKILL_ALREADY_EXISTS: '", name, "' (set replace_existing=true to overwrite the user skill)"));
  if (name != checked.skill_name)
    if (Status s = rename_in_staging(checked.skill_dir, checked.skill_name, name); !s) return fail(std::move(s.error()));
  if (Status s = final_checks(checked.skill_dir, name); !s) return fail(std::move(s.error()));

  // Dereferenced without a test here: install_skill_from_staging has already refused a manager
  // without a user folder.
  const fs::path target = *manager.user_dir / name;
  std::error_code ec;
  // Follows links: a link to a folder counts as a folder, and a link to a file is refused below.
  const fs::file_status target_status = fs::status(target, ec);
  const bool target_exists = !ec && target_status.type() != fs::file_type::not_found;
  if (target_exists && !fs::is_directory(target_status))
    return fail(concat("SKILL_INSTALL_FORBIDDEN: target path '", target.string(), "' exists and is not a directory"));

  std::optional<fs::path> backup;
  if (target_exists) {
    Result<fs::path> backup_path = skill_backup_path(concat("install_", name));
    if (!backup_path) return fail(std::move(backup_path.error()));
    MoveOutcome moved = move_dir(target, *backup_path);
    if (!moved.status) {
      // A copy that completed while the old folder was only partly removed: the backup is
      // whole, so it goes back; a copy that failed left the old folder as it was.
      if (moved.copied_whole) restore_backup(*backup_path, target);
      return fail(std::move(moved.status.error()));
    }
    // Set only after the move succeeded, so the steps below restore a backup only when a whole one
    // exists.
    backup = *backup_path;
  }
  if (MoveOutcome moved = move_dir(checked.skill_dir, target); !moved.status) {
    if (backup) restore_backup(*backup, target);
    return fail(std::move(moved.status.error()));
  }
  // Recorded after the files are in place, with disabled set to false, so replacing a disabled
  // skill turns it on. If this fails, the new files are removed and the old ones go back.
  if (Status state = set_skill_disabled_state(manager, name, false, std::nullopt); !state) {
    remove_tree_quietly(target);
    if (backup) restore_backup(*backup, target);
    return fail(concat("SKILL_INSTALL_STATE_SYNC_FAILED: ", state.error()));
  }
  // Until the state is recorded the backup may still be needed for a restore, so it is deleted
  // last.
  if (backup) remove_tree_quietly(*backup);
  return SkillPackageInstallResult{.preview = preview,
                                   .skill = name,
                                   .path = path_to_string_lossy(target),
                                   .replaced_existing = user_conflict};
}

}  // namespace

OrderedJson to_ordered_json(const SkillPackageInstallResult& result) { return install_result_json<OrderedJson>(result); }
Json to_json(const SkillPackageInstallResult& result) { return install_result_json<Json>(result); }

SkillDirRename set_skill_dir_rename(SkillDirRename rename) {
  std::lock_guard lock(rename_mutex());
  SkillDirRename previous = std::move(rename_slot());
  // An empty function restores the system rename, so the slot never holds something that cannot be
  // called.
  rename_slot() = rename ? std::move(rename) : SkillDirRename(system_rename);
  return previous;
}

Status move_skill_dir(const fs::path& source, const fs::path& destination) {
  return move_dir(source, destination).status;
}

Result<fs::path> skill_backup_path(std::string_view label) {
  Result<fs::path> temp = platform::user_temp_dir();
  if (!temp) return fail(std::move(temp.error()));
  // Only a name: nothing is created, and move_dir later renames or copies the old skill to it.
  return *temp / concat(kSkillBackupPrefix, label, "_", skill_package_nanos_text());
}

Result<SkillPackageInstallResult> install_skill_from_staging(const SkillManager& manager, const fs::path& package_path,
                                                             const std::optional<std::string>& target_name,
                                                             bool replace_existing) {
  if (!manager.user_dir) return fail(std::string("User skills directory unavailable"));
  // Held from the preview to the clean-up, so another holder of this lock cannot change the skills
  // between the conflict check and the move.
  std::lock_guard lock(skill_store_write_mutex());
  Result<CheckedSkillPackage> checked = prepare_skill_package(manager, package_path, target_name);
  if (!checked) return fail(std::move(checked.error()));
  Result<SkillPackageInstallResult> installed = install_checked(manager, *checked, replace_existing);
  // The staging folder goes whatever happened; a crash leaves it to the start-up sweep.
  remove_tree_quietly(checked->temp_dir);
  if (installed && is_in_repair_staging(package_path))
    emit_log_event(kLogInfo, "skill.package.install.after_repair.succeeded",
                   Json{{"package_path", path_to_string_lossy(package_path)}, {"skill", installed->skill}});
  return installed;
}

Result<SkillPackageInstallResult> install_skill_from_dir(const SkillManager& manager, const fs::path& dir,
                                                         const std::optional<std::string>& target_name,
                                                         bool replace_existing) {
  Result<StagedSourceZip> staged = stage_source_dir_zip(dir, "install_dir");
  if (!staged) return fail(std::move(staged.error()));
  Result<SkillPackageInstallResult> installed =
      install_skill_from_staging(manager, staged->zip_path, target_name, replace_existing);
  remove_tree_quietly(staged->temp_dir);
  if (!installed) return installed;
  // The preview names the temporary zip, whose folder was just removed, so the result is changed
  // to show the folder the caller passed in.
  installed->preview.package_path = path_to_string_lossy(dir);
  installed->preview.package_format = "directory";
  return installed;
}

}  // namespace halvet
