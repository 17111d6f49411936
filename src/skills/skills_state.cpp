/*
 * Reads, normalises and rewrites the state file of switched-off skills, and switches a single
 * skill in whichever file holds its state. Nothing is cached: a change to one entry reads the file
 * afresh and writes the whole store back under skill_store_write_mutex. Enabling and disabling
 * first scan the skills, then go either to the hub's state or to this file.
 */
#include "skills/skills_state.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/files.h"
#include "infra/json_records.h"
#include "infra/text.h"
#include "infra/time.h"
#include "skills/hub_skill_state.h"

namespace halvet {

namespace fs = std::filesystem;

// `updated_at` is the one required member; a missing `disabled` reads as false.
Result<SkillStateEntry> SkillStateEntry::from_json(const Json& value) {
  SkillStateEntry e;
  JsonObjectReader in(value, "struct SkillStateEntry", kPositional);
  in.optional("disabled", e.disabled, false).optional("reason", e.reason).required("updated_at", e.updated_at);
  return in.finish(std::move(e));
}

Result<SkillsStateStore> SkillsStateStore::from_json(const Json& value) {
  SkillsStateStore s;
  JsonObjectReader in(value, "struct SkillsStateStore", kPositional);
  in.optional_not_null("skills", s.skills).optional("updated_at", s.updated_at);
  return in.finish(std::move(s));
}

void normalize_skills_state(SkillsStateStore& store) {
  for (auto it = store.skills.begin(); it != store.skills.end();) {
    SkillStateEntry& e = it->second;
    if (e.reason) {
      const std::string_view t = trim(*e.reason);
      // The new string is built from the view before the assignment replaces the text the view
      // points into.
      e.reason = t.empty() ? std::nullopt : std::optional<std::string>(std::string(t));
    }
    // An enabled entry with a reason is kept: disabled false with reason "x" stays, with a blank
    // reason it goes.
    if (!e.disabled && !e.reason)
      it = store.skills.erase(it);
    else
      ++it;
  }
}

SkillsStateStore read_skills_state(const SkillManager& manager) {
  SkillsStateStore store;
  if (!manager.state_path || !path_exists(*manager.state_path)) return store;
  if (Result<std::string> text = read_file_text(*manager.state_path)) {
    if (Result<SkillsStateStore> parsed = parse_json_as<SkillsStateStore>(*text)) store = std::move(*parsed);
  }
  normalize_skills_state(store);
  return store;
}

Result<std::string> skills_state_text(const SkillsStateStore& store) {
  // Json keeps members in name order, which is the file's order at both levels:
  // "skills" < "updated_at" and "disabled" < "reason" < "updated_at".
  Json skills = Json::object();
  for (const auto& [name, entry] : store.skills) {
    Json e;
    e["disabled"] = entry.disabled;
    e["reason"] = entry.reason ? Json(*entry.reason) : Json();
    e["updated_at"] = entry.updated_at;
    skills[name] = std::move(e);
  }
  Json out;
  out["skills"] = std::move(skills);
  out["updated_at"] = store.updated_at ? Json(*store.updated_at) : Json();
  return checked_json_text(out, 2);
}

namespace {

// The caller holds skill_store_write_mutex. The store is taken by value because it is normalised
// and stamped here before it is written.
Status write_skills_state_locked(const SkillManager& manager, SkillsStateStore store) {
  if (!manager.state_path) return fail("User skills state path unavailable");
  const fs::path& path = *manager.state_path;
  if (path.has_parent_path()) {
    if (Status made = create_dir_all(path.parent_path()); !made) return made;
  }
  normalize_skills_state(store);
  store.updated_at = rfc3339_utc_offset(now());
  Result<std::string> text = skills_state_text(store);
  // The text is complete before the file is touched, so a failure to build it leaves the old file
  // as it was.
  if (!text) return fail(std::move(text.error()));
  return write_file_atomic(path, *text);
}

// Compares the spelling only: `a/./b` equals `a/b`, and links are not resolved because the disk is
// not consulted.
bool same_skill_folder(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

// The installed hub entry whose folder is the record's: the scan takes a hub skill's folder
// from that entry, so the two paths are equal for every hub record.
std::optional<HubSkillLocalEntry> hub_entry_of_record(const SkillManager& manager, const SkillRecord& record) {
  if (!record.official || !manager.hub_dir) return std::nullopt;
  for (HubSkillLocalEntry& entry : load_hub_skill_states(hub_skill_paths_under(*manager.hub_dir))) {
    // Moved out of the loaded list, which lives only as long as this loop.
    if (entry.name == record.name && same_skill_folder(fs::path(entry.install_dir), record.dir)) return std::move(entry);
  }
  return std::nullopt;
}

// Scans first, so an unknown name or a system skill is refused before any state is written.
// `reason` goes only to skills_state.json; for a hub skill it is not stored.
Result<SkillRecord> switch_skill_state(const SkillManager& manager, std::string_view name, bool disabled,
                                 const std::optional<std::string>& reason) {
  const std::map<std::string, SkillRecord> skills = scan_skills(manager);
  const auto found = skills.find(std::string(name));
  if (found == skills.end()) return fail(concat("SKILL_NOT_FOUND: '", name, "'"));
  SkillRecord record = found->second;
  if (record.system) return fail(skill_system_capability_text(name));
  if (std::optional<HubSkillLocalEntry> hub = hub_entry_of_record(manager, record)) {
    // A hub skill's state lives in its hub entry; skills_state.json would be ignored by the
    // next scan. The store's lock comes before the hub state lock.
    std::lock_guard lock(skill_store_write_mutex());
    if (Status s = set_hub_skill_enabled(hub_skill_paths_under(*manager.hub_dir), hub->name, !disabled); !s)
      return fail(std::move(s.error()));
  } else if (Status s = set_skill_disabled_state(manager, name, disabled, reason); !s) {
    return fail(std::move(s.error()));
  }
  // The record was copied from the scan made before the switch, so the new state is set by hand in
  // place of a second scan.
  record.disabled = disabled;
  return record;
}

}  // namespace

Status write_skills_state(const SkillManager& manager, SkillsStateStore store) {
  std::lock_guard lock(skill_store_write_mutex());
  return write_skills_state_locked(manager, std::move(store));
}

Status set_skill_disabled_state(const SkillManager& manager, std::string_view name, bool disabled,
                                const std::optional<std::string>& reason) {
  // Held from the read to the write: with a lock around the write alone, two changes at once could
  // start from the same file and the later one would drop the other's entry. The _locked writer is
  // used because the lock is already held.
  std::lock_guard lock(skill_store_write_mutex());
  SkillsStateStore store = read_skills_state(manager);
  if (disabled) {
    store.skills[std::string(name)] =
        SkillStateEntry{.disabled = true, .reason = reason, .updated_at = rfc3339_utc_offset(now())};
  } else {
    // Erasing a name with no entry changes nothing, but the file is still rewritten with a new
    // `updated_at`.
    store.skills.erase(std::string(name));
  }
  return write_skills_state_locked(manager, std::move(store));
}

// Needs no scan, so it also works for a skill whose folder is already gone.
Status remove_skill_state(const SkillManager& manager, std::string_view name) {
  std::lock_guard lock(skill_store_write_mutex());
  SkillsStateStore store = read_skills_state(manager);
  store.skills.erase(std::string(name));
  return write_skills_state_locked(manager, std::move(store));
}

Result<SkillRecord> enable_skill(const SkillManager& manager, std::string_view name) {
  return switch_skill_state(manager, name, false, std::nullopt);
}

Result<SkillRecord> disable_skill(const SkillManager& manager, std::string_view name,
                                  const std::optional<std::string>& reason) {
  return switch_skill_state(manager, name, true, reason);
}

}  // namespace halvet
