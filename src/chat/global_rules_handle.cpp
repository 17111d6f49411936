/*
 * Rebuilds the path handles a turn starts with, in a fixed order: old skill and script handles go,
 * the session's own return, then come the rules file and the loaded skills. Both functions work on
 * the same runtime; the second also reports what it registered and dropped.
 */
#include "chat/global_rules_handle.h"

#include <algorithm>
#include <map>

#include "infra/home.h"
#include "skills/skill_store.h"

namespace halvet {

void register_global_rules_handle(const std::optional<SkillManager>& skills, LiveSessionRuntime& runtime) {
  // Names are copied out first, since removing an entry of path_handles inside the loop could
  // invalidate the iterator it runs on.
  std::vector<std::string> stale;
  for (const auto& [name, entry] : runtime.path_handles) {
    if (entry.kind == PathHandleKind::skill_workspace || entry.kind == PathHandleKind::skill ||
        entry.kind == PathHandleKind::script_dir)
      stale.push_back(name);
  }
  for (const std::string& name : stale) remove_path_handle(runtime, name);
  // Has to follow the removal, which goes by kind alone and would take a session handle of those
  // kinds with it.
  register_session_workspace_handles(runtime);

  // The handle names the file whether or not it exists yet; the files tool creates it.
  if (Result<std::filesystem::path> root = app_data_root()) {
    register_path_handle(runtime, kGlobalRulesHandle,
                         PathHandleEntry{.resolved_path = *root / kGlobalRulesFileName,
                                         .kind = PathHandleKind::persistent_file,
                                         .readable = true,
                                         .writable = true,
                                         .expires_with_turn = false});
  }
  if (skills) sync_loaded_skill_handles(*skills, runtime);
}

LoadedSkillHandleSync sync_loaded_skill_handles(const SkillManager& skills, LiveSessionRuntime& runtime) {
  LoadedSkillHandleSync sync;
  // loaded_skills is a std::set, so it is walked in byte order already.
  const std::vector<std::string> names(runtime.loaded_skills.begin(), runtime.loaded_skills.end());
  // With no skill loaded, the store is not scanned.
  if (names.empty()) return sync;
  const std::map<std::string, SkillRecord> installed = scan_skills(skills);
  for (const std::string& name : names) {
    const std::string handle = skillfs_handle(name);
    const auto found = installed.find(name);
    // The end() test guards both dereferences, and the manifest is loaded only for an installed,
    // enabled skill.
    const bool usable = found != installed.end() && !found->second.disabled &&
                        load_skill_manifest(found->second.dir, name).has_value();
    if (!usable) {
      remove_path_handle(runtime, handle);
      // Listed whether or not a handle was there to remove.
      sync.removed.push_back(name);
      continue;
    }
    register_path_handle(runtime, handle,
                         PathHandleEntry{.resolved_path = found->second.dir,
                                         .kind = PathHandleKind::skill,
                                         .readable = true,
                                         .writable = false,
                                         .expires_with_turn = false});
    sync.registered.push_back(handle);
  }
  return sync;
}

}  // namespace halvet
