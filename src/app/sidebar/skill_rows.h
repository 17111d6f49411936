#pragma once
// The skill rows of the sidebar: one installed skill as the front end lists it, with the
// number of open sessions that have it loaded, and the whole list with its counts.
#include <cstdint>
#include <string>
#include <vector>

#include "infra/json.h"
#include "runtime/session/live_session.h"
#include "skills/skill_service.h"
#include "skills/skill_store.h"

namespace halvet {

struct SkillListEntry {
  std::string name;  // SKILL.md's name
  std::string alias;
  std::string author;
  std::string version;
  std::string source;       // "user" or "official"
  std::string status;       // "active" or "disabled"
  std::string description;  // "No description available" when empty
  bool can_disable = false;
  bool can_delete = false;
  bool can_export = false;
  std::uint64_t loaded_session_count = 0;
  bool operator==(const SkillListEntry&) const = default;
};
// The keys in the order of the fields.
OrderedJson skill_list_entry_json(const SkillListEntry& entry);

// The row of a skill record read from its folder: its manifest's alias (a manifest that
// does not load counts as none) and SKILL.md's header. Takes the table's lock for the count,
// so it must not be called with that lock held.
SkillListEntry build_skill_list_entry(SessionTable& sessions, const SkillRecord& record);

struct SkillListWithCounts {
  std::vector<SkillListEntry> skills;
  std::uint64_t active_count = 0;
  std::uint64_t disabled_count = 0;
};
// Every skill the service has cached (disabled and system ones included), by name in byte
// order, with the counts of active and disabled rows.
SkillListWithCounts list_skills_with_counts(const SkillService& service, SessionTable& sessions);

}  // namespace halvet
