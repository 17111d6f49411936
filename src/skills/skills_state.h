#pragma once
// skills_state.json: which official and user skills the user switched off, with a reason
// and the time of the change; its reader, its writer and the changes of one skill's entry.
// Hub skills keep their switch in hub_skills.json instead (skills/hub_skill_state.h).
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"

namespace halvet {

struct SkillStateEntry {
  bool disabled = false;
  std::optional<std::string> reason;
  std::string updated_at;
  static Result<SkillStateEntry> from_json(const Json& value);
  bool operator==(const SkillStateEntry&) const = default;
};

// The whole file: an object (or an array of the two values) of `skills` (name to entry)
// and `updated_at`.
struct SkillsStateStore {
  std::map<std::string, SkillStateEntry> skills;
  std::optional<std::string> updated_at;
  static Result<SkillsStateStore> from_json(const Json& value);
  bool operator==(const SkillsStateStore&) const = default;
};

// Reasons trimmed (blank becomes none); entries neither disabled nor with a reason dropped.
void normalize_skills_state(SkillsStateStore& store);
// The normalised state file of the manager; an absent path, a missing or unreadable file or
// one that does not parse gives the empty store.
SkillsStateStore read_skills_state(const SkillManager& manager);

// The file's bytes: two-space indentation, "skills" ("{}" when empty) then "updated_at",
// each entry's "disabled", "reason" (null when none), "updated_at"; no final line break.
Result<std::string> skills_state_text(const SkillsStateStore& store);

// Normalises the store, stamps `updated_at` with the current time and replaces the file
// atomically (its folder created first). "User skills state path unavailable" without a
// user skills root; the system's text otherwise. Takes skill_store_write_mutex.
Status write_skills_state(const SkillManager& manager, SkillsStateStore store);
// Reads, changes one entry and writes, all under skill_store_write_mutex: disabling sets the
// entry (reason replaced, none clearing it), enabling removes it. Any name is accepted.
Status set_skill_disabled_state(const SkillManager& manager, std::string_view name, bool disabled,
                                const std::optional<std::string>& reason);
// Removes the name's entry (a skill moved to the trash), under the same lock.
Status remove_skill_state(const SkillManager& manager, std::string_view name);

// Switches a scanned skill on or off and answers its record with the new state.
// "SKILL_NOT_FOUND: '<name>'" and "SKILL_SYSTEM_CAPABILITY: '<name>' is a system capability
// and is not user-visible" touch no file. A hub skill (one whose folder is an installed
// hub entry's) is switched in hub_skills.json, which is where the scan reads its state;
// every other skill in skills_state.json.
Result<SkillRecord> enable_skill(const SkillManager& manager, std::string_view name);
Result<SkillRecord> disable_skill(const SkillManager& manager, std::string_view name,
                                  const std::optional<std::string>& reason);

}  // namespace halvet
