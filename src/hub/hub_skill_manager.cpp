/*
 * Keeps the hub skill state file, the skill folders and the displayed rows in step. Changes to the
 * state read the store, edit its map and write it back under one hold of the state mutex, so
 * concurrent changes made this way cannot overwrite each other. Removal writes the new state first
 * and deletes folders afterwards. Rows join a catalogue item with its installed entry by name or
 * id, and take the description from the folder on disk before falling back to the hub's.
 */
#include "hub/hub_skill_manager.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/path_util.h"
#include "infra/text.h"
#include "infra/walk_tree.h"
#include "runtime/local_files/path_handle_resolver.h"
#include "skills/skill_documents.h"
#include "skills/skill_manifest.h"
#include "skills/skill_names.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"

namespace halvet {

namespace fs = std::filesystem;

namespace {

bool hub_id_byte(char c, bool first) {
  const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  return first ? alnum : (alnum || c == '_' || c == '-');
}

// The description a skill folder states (front matter, else manifest), empty when none.
std::string hub_folder_description(const fs::path& dir, std::string_view fallback_name) {
  std::optional<SkillManifestDocument> manifest;
  if (Result<std::optional<SkillManifestDocument>> read = read_skill_manifest_document(dir); read) {
    manifest = std::move(*read);
  }
  return read_skill_md_header(dir, fallback_name, manifest ? &*manifest : nullptr).description;
}

// `dir` canonical and strictly below the canonical root, compared by components.
bool hub_dir_strictly_inside(const fs::path& root, const fs::path& dir) {
  // Guards the recursive delete, so any path that cannot be resolved answers false. Comparing
  // components rather than text keeps "/r/skills-old" from counting as inside "/r/skills".
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return false;
  // The folder itself may be a link: judge the link's own place (its parent resolved).
  const fs::path parent = fs::canonical(dir.parent_path(), ec);
  // A final ".." would pass the prefix test below as plain text while naming a folder further up,
  // and an empty name comes from a trailing separator; both are refused.
  if (ec || dir.filename().empty() || dir.filename() == "." || dir.filename() == "..") return false;
  const fs::path target = parent / dir.filename();
  // The prefix test alone also accepts the root itself, so the inequality is what makes "strictly"
  // true and keeps the whole root from being deleted.
  return components_prefix(canonical_root, target) && target != canonical_root;
}

}  // namespace

OrderedJson hub_skill_row_json(const HubSkillRow& row) {
  OrderedJson out;
  out["id"] = row.id;
  out["name"] = row.name;
  out["description"] = row.description;
  out["source"] = row.source;
  out["remote_status"] = row.remote_status;
  out["install_status"] = row.install_status;
  out["can_delete"] = row.can_delete;
  out["update_available"] = row.update_available;
  return out;
}

// The first byte must be a letter or digit, later ones may also be "_" or "-": "a-1" passes, "-a"
// fails, and so does any id of 129 bytes.
bool is_valid_hub_skill_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (!hub_id_byte(id[i], i == 0)) return false;
  }
  return true;
}

Status validate_hub_skill_id_and_name(const HubSkillRemoteItem& item) {
  if (!is_valid_hub_skill_id(item.id)) return fail(concat("HUB_SKILL_ID_INVALID: ", item.id));
  if (!is_valid_skill_name(item.name)) return fail(concat("HUB_SKILL_NAME_INVALID: ", item.name));
  return ok();
}

std::string hub_item_intro(const HubSkillRemoteItem& item) {
  return item.description ? std::string(trim(*item.description)) : std::string();
}

// The description is the only thing compared, no version. "New " against "New" is no update, since
// both sides are trimmed, and an item without a description never signals one.
bool hub_update_available(const HubSkillRemoteItem& item, std::string_view installed_description) {
  const std::string remote = hub_item_intro(item);
  return !remote.empty() && remote != trim(installed_description);
}

HubSkillRow build_hub_skill_row(const HubSkillLocalEntry& entry, const HubSkillRemoteItem* item) {
  HubSkillRow row;
  row.install_status = entry.enabled ? "installed_enabled" : "installed_disabled";
  const std::string local = hub_folder_description(fs::path(entry.install_dir), entry.name);
  // Uses the folder's own text, before the fallback below. A folder stating no description
  // therefore shows an update whenever the hub has one, and the row then displays the hub's text.
  row.update_available = item != nullptr && hub_update_available(*item, local);
  if (!local.empty()) {
    row.description = local;
  } else if (item != nullptr) {
    row.description = hub_item_intro(*item);
  }
  row.id = item != nullptr ? item->id : entry.id;
  row.name = entry.name;
  // Catalogue values win only when not empty; otherwise those saved with the entry are kept.
  row.source = item != nullptr && !item->source.empty() ? item->source : entry.source;
  row.remote_status = item != nullptr && !item->status.empty() ? item->status : entry.remote_status;
  row.can_delete = true;
  return row;
}

// Deletes no folder itself: the displaced entries go back to the caller with the row.
Result<RecordedHubInstall> record_hub_skill_install(const HubSkillPaths& paths, const HubSkillRemoteItem& item,
                                                    const HubSkillLocalEntry& entry) {
  std::lock_guard lock(hub_state_mutex());
  Result<HubSkillsStateStore> store = read_hub_skills_store(paths.state_file);
  if (!store) return fail(std::move(store.error()));
  RecordedHubInstall out;
  for (auto it = store->entries.begin(); it != store->entries.end();) {
    // Id and name are matched separately, so one install can displace two entries. For item id "7"
    // named "a", both an entry "a" with id "3" and an entry "b" with id "7" are removed, leaving
    // one entry keyed "a".
    if (it->second.id == item.id || it->second.name == item.name) {
      out.replaced.push_back(it->second);
      // erase returns the following iterator; incrementing the erased one would be undefined
      // behaviour.
      it = store->entries.erase(it);
    } else {
      ++it;
    }
  }
  store->entries[item.name] = entry;
  out.row = build_hub_skill_row(entry, &item);
  if (Status written = write_hub_skills_store(paths.state_file, std::move(*store)); !written) {
    return fail(std::move(written.error()));
  }
  return out;
}

void remove_hub_folder_inside_root(const HubSkillPaths& paths, const fs::path& dir) {
  if (!hub_dir_strictly_inside(paths.root, dir)) return;
  (void)remove_tree_nofollow(dir);
}

Status remove_hub_skill_entry(const HubSkillPaths& paths, std::string_view name) {
  std::vector<fs::path> folders;
  {
    std::lock_guard lock(hub_state_mutex());
    Result<HubSkillsStateStore> store = read_hub_skills_store(paths.state_file);
    if (!store) return fail(std::move(store.error()));
    for (auto it = store->entries.begin(); it != store->entries.end();) {
      if (it->first == name || it->second.name == name) {
        // The folder is worked out before the erase, which destroys the entry it comes from.
        folders.push_back(hub_skill_install_dir(paths, it->second));
        it = store->entries.erase(it);
      } else {
        ++it;
      }
    }
    if (folders.empty()) return fail(concat("HUB_SKILL_NOT_FOUND: ", name));
    if (Status written = write_hub_skills_store(paths.state_file, std::move(*store)); !written) return written;
  }
  // Runs only after the new state is written, so an interruption here leaves a folder without an
  // entry rather than an entry without its folder.
  for (const fs::path& dir : folders) remove_hub_folder_inside_root(paths, dir);
  return ok();
}

Result<std::optional<TrashedUserSkill>> trash_user_skill_by_name(std::string_view name) {
  const SkillManager manager = resolve_skill_roots();
  const std::map<std::string, SkillRecord> skills = scan_skills(manager);
  const auto found = skills.find(std::string(name));
  // Nothing to set aside is a success holding an empty optional, which callers can tell from a
  // failed move.
  if (found == skills.end() || !found->second.user) return std::optional<TrashedUserSkill>();
  Result<TrashedUserSkill> moved = trash_user_skill(manager, name);
  if (!moved) return fail(std::move(moved.error()));
  return std::optional(std::move(*moved));
}

void restore_hub_skill_backup(const std::optional<TrashedUserSkill>& moved) {
  if (!moved) return;
  // The folder goes back to the root trash_user_skill took it from.
  const SkillManager manager = resolve_skill_roots();
  if (!manager.user_dir) return;
  const fs::path target = *manager.user_dir / moved->name;
  // An occupied target must stop the restore here, because a POSIX rename may silently replace an
  // empty directory.
  if (path_entry_exists(target) || !path_exists(moved->trashed_path)) return;
  std::error_code ec;
  // With the error code overload a failed rename throws nothing, and the folder stays in the
  // trash.
  fs::rename(moved->trashed_path, target, ec);
}

std::optional<HubSkillLocalEntry> find_installed_hub_entry(const std::map<std::string, HubSkillLocalEntry>& entries,
                                                           const HubSkillRemoteItem& item) {
  if (const auto keyed = entries.find(item.name); keyed != entries.end()) return keyed->second;
  // Catches an entry whose key no longer fits the catalogue: if the hub renames id "7" from "old"
  // to "new", the entry keyed "old" is still found by its id.
  for (const auto& [key, entry] : entries) {
    if (entry.name == item.name || entry.id == item.id) return entry;
  }
  return std::nullopt;
}

HubSkillRow hub_row_for_uninstalled_item(const HubSkillRemoteItem& item) {
  HubSkillRow row{.id = item.id,
                  .name = item.name,
                  .description = hub_item_intro(item),
                  .source = item.source,
                  .remote_status = item.status,
                  .install_status = "not_installed"};
  // The skill roots are scanned again on each call, so a catalogue with many uninstalled items
  // costs one scan per item.
  const std::map<std::string, SkillRecord> skills = scan_skills(resolve_skill_roots());
  const auto local = skills.find(item.name);
  if (local == skills.end()) return row;
  // A local skill of that name (user, system, or a hub folder without an entry): the
  // sidebar may delete it, and the hub's text is compared with the one it states.
  const std::string description = hub_folder_description(local->second.dir, item.name);
  // The install status stays "not_installed" although a local skill exists, because no hub entry
  // records it.
  row.can_delete = true;
  row.update_available = hub_update_available(item, description);
  if (!description.empty()) row.description = description;
  return row;
}

std::vector<HubSkillRow> merge_hub_catalogue_with_state(const HubSkillPaths& paths,
                                                        const std::vector<HubSkillRemoteItem>& items) {
  HubSkillsStateStore store;
  // A failed load leaves the store empty, so the catalogue is still listed, each item going
  // through the local scan.
  if (Result<HubSkillsStateStore> loaded = load_hub_skills_state(paths); loaded) store = std::move(*loaded);
  std::set<std::string, std::less<>> ids;
  std::set<std::string, std::less<>> names;
  std::vector<HubSkillRow> rows;
  rows.reserve(items.size() + store.entries.size());
  for (const HubSkillRemoteItem& item : items) {
    ids.insert(item.id);
    names.insert(item.name);
    if (std::optional<HubSkillLocalEntry> entry = find_installed_hub_entry(store.entries, item)) {
      // The entry's folder must be resolved first, since the row builder reads the description
      // from install_dir.
      rows.push_back(build_hub_skill_row(resolve_hub_entry_install_dir(paths, *entry), &item));
    } else {
      rows.push_back(hub_row_for_uninstalled_item(item));
    }
  }
  for (const auto& [key, entry] : store.entries) {
    // Sharing either id or name is enough to skip an entry. With item id "7" named "new" and an
    // entry "old" with id "7", the first loop already made the row, and a second would show the
    // skill twice.
    if (ids.contains(entry.id) || names.contains(entry.name)) continue;
    rows.push_back(build_hub_skill_row(resolve_hub_entry_install_dir(paths, entry), nullptr));
  }
  // Stability keeps catalogue items of equal name in the order the hub sent them.
  std::stable_sort(rows.begin(), rows.end(), [](const HubSkillRow& a, const HubSkillRow& b) { return a.name < b.name; });
  return rows;
}

}  // namespace halvet
