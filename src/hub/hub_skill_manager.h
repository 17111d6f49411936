#pragma once
// The installed hub skills beyond the file side of skills/hub_skill_state.h: recording an
// install (the entries it replaces returned), removing a skill with its folders, the id and
// name checks of an install, setting a user skill of the same name aside and putting it
// back, and the rows the control plane shows for catalogue items and installed skills.
//
// Every change of hub_skills.json happens under hub_state_mutex(), through a temporary file
// and a rename; folders are deleted only after the mutex is released, and only inside the
// hub skills root.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/hub_skill_state.h"
#include "skills/skill_store.h"

namespace halvet {

// One hub skill as the sidebar shows it; keys written in this order.
struct HubSkillRow {
  std::string id;
  std::string name;
  std::string description;
  std::string source;
  std::string remote_status;
  std::string install_status;  // "installed_enabled", "installed_disabled" or "not_installed"
  bool can_delete = false;
  bool update_available = false;
  bool operator==(const HubSkillRow&) const = default;
};
OrderedJson hub_skill_row_json(const HubSkillRow& row);

// "HUB_SKILL_ID_INVALID: <id>" unless the id matches ^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$, then
// "HUB_SKILL_NAME_INVALID: <name>" unless the name is a valid skill name; neither trimmed.
Status validate_hub_skill_id_and_name(const HubSkillRemoteItem& item);
bool is_valid_hub_skill_id(std::string_view id);
// The item's description trimmed, empty when it has none.
std::string hub_item_intro(const HubSkillRemoteItem& item);
// True when the item's trimmed description is not empty and differs from the trimmed
// installed description.
bool hub_update_available(const HubSkillRemoteItem& item, std::string_view installed_description);

// The row of an installed entry (its install_dir already resolved), joined with its
// catalogue item when there is one.
HubSkillRow build_hub_skill_row(const HubSkillLocalEntry& entry, const HubSkillRemoteItem* item);

struct RecordedHubInstall {
  HubSkillRow row;
  std::vector<HubSkillLocalEntry> replaced;
};
// Under the lock: every entry with the item's id or name is removed (and returned), the new
// entry stored under the item's name, the file written. A failure leaves the file as it was.
Result<RecordedHubInstall> record_hub_skill_install(const HubSkillPaths& paths, const HubSkillRemoteItem& item,
                                                    const HubSkillLocalEntry& entry);
// Under the lock: every entry keyed `name` or named `name` removed and the file written;
// then, without the lock, their folders deleted where they lie inside the hub skills root
// (errors ignored). "HUB_SKILL_NOT_FOUND: <name>" when none matches; a failed write touches
// no folder.
Status remove_hub_skill_entry(const HubSkillPaths& paths, std::string_view name);

// Deletes `dir` with its content when its canonical form lies strictly inside the hub
// skills root's, component by component; anything else is left alone. Errors ignored.
void remove_hub_folder_inside_root(const HubSkillPaths& paths, const std::filesystem::path& dir);

// The user skill of that exact name moved into the trash; none when no skill of that name
// exists or it is not a user skill. trash_user_skill's text on failure.
Result<std::optional<TrashedUserSkill>> trash_user_skill_by_name(std::string_view name);
// Moves the trashed folder back to <user skills root>/<name> when nothing is there and the
// trashed folder still exists. Errors ignored.
void restore_hub_skill_backup(const std::optional<TrashedUserSkill>& moved);

// The installed entry of a catalogue item: the one keyed by the item's name, else the first
// in the map's order with the item's name or id.
std::optional<HubSkillLocalEntry> find_installed_hub_entry(const std::map<std::string, HubSkillLocalEntry>& entries,
                                                           const HubSkillRemoteItem& item);
// The row of a catalogue item without an installed entry: a fresh scan of the skill roots
// says whether a local skill of that name exists (then deletable, and compared with the
// item for an update).
HubSkillRow hub_row_for_uninstalled_item(const HubSkillRemoteItem& item);

// One row per catalogue item and per installed entry that shares neither id nor name with
// an item, stably sorted by name bytes. An unreadable state counts as no installed skill.
std::vector<HubSkillRow> merge_hub_catalogue_with_state(const HubSkillPaths& paths,
                                                        const std::vector<HubSkillRemoteItem>& items);

}  // namespace halvet
