#pragma once
// The metadata patch of one skill: its alias, author and description written into
// skill.manifest.json (SKILL.md is left as it is).
#include <optional>
#include <string>
#include <string_view>

#include "infra/result.h"
#include "skills/skill_roots.h"
#include "skills/skill_store.h"

namespace halvet {

// Sets the given fields (absent: unchanged) in the skill's manifest, started from the empty
// manifest when the skill has none, and answers the skill's record from a fresh scan.
// The alias and author are trimmed (blank stores ""), a blank description removes it. Only
// an alias may be set on an official skill. An alias equal, byte for byte, to another
// enabled non-system skill's fails "SKILL_ALIAS_AMBIGUOUS: '<alias>'". The file is replaced
// through ".skill.manifest.json.<pid>.<ns>.tmp" under skill_store_write_mutex; a failed
// write leaves the old manifest and no temporary file.
Result<SkillRecord> apply_skill_metadata_patch(const SkillManager& manager, std::string_view name,
                                               const std::optional<std::string>& alias,
                                               const std::optional<std::string>& author,
                                               const std::optional<std::string>& description);

// "." + file name ("file" when it has none or it is not UTF-8) + "." + pid + "." + nanos + ".tmp".
std::string skill_manifest_temp_name(const std::filesystem::path& target, long pid, unsigned __int128 nanos);

}  // namespace halvet
