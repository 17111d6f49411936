#pragma once
// Switching an installed skill on or off by its name or one of its other names: the
// service's look-up, the alias check that keeps two skills from answering to one alias,
// the store's state change (a hub skill in its hub entry) and the cache rebuilt.
#include <string_view>

#include "infra/result.h"
#include "skills/skill_store.h"

namespace halvet {

class SkillService;

// The reason a disable made here records in the skills state file.
inline constexpr std::string_view kSkillServiceDisableReason = "skill-service";

// Resolves `name` through the service's cache (its read lock, held only for the look-up),
// then, from here on under the skill's own name:
//  - disable: the store's disable with the reason "skill-service";
//  - enable: a fresh scan's record ("SKILL_NOT_FOUND: '<own name>'" when it is gone); a
//    disabled skill with a manifest alias is refused with "SKILL_ALIAS_AMBIGUOUS: '<alias>'"
//    when any other scanned skill, enabled or disabled, has the same alias byte for byte
//    (a manifest that cannot be loaded refuses with the loader's text); then the store's
//    enable. An enabled skill skips the check.
// Finally the cache is rebuilt (the write lock, held only for that); its error is
// returned although the state has already changed. Answers the record of the change.
Result<SkillRecord> apply_skill_enabled(SkillService& service, std::string_view name, bool enabled);

}  // namespace halvet
