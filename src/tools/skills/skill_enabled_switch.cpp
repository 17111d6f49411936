#include "tools/skills/skill_enabled_switch.h"

#include <optional>
#include <string>

#include "infra/text.h"
#include "skills/skill_service.h"
#include "skills/skills_state.h"

namespace halvet {

namespace {

// The alias check of an enable: none when the skill has no alias, else the first clash
// with another scanned skill, or the first manifest that cannot be loaded.
Status check_enabled_skill_alias_free(const SkillManager& manager, const SkillRecord& skill) {
  Result<std::optional<SkillManifestDocument>> own = load_skill_manifest(skill.dir, skill.name);
  if (!own) return fail(std::move(own.error()));
  if (!*own || !(*own)->alias || (*own)->alias->empty()) return ok();
  const std::string& alias = *(*own)->alias;
  // Every scanned skill counts, disabled ones too: enabling must not make an alias that
  // a later enable of the other skill would then find twice.
  for (const auto& [other_name, other] : scan_skills(manager)) {
    if (other_name == skill.name) continue;
    Result<std::optional<SkillManifestDocument>> theirs = load_skill_manifest(other.dir, other_name);
    if (!theirs) return fail(std::move(theirs.error()));
    if (*theirs && (*theirs)->alias && *(*theirs)->alias == alias)
      return fail(concat("SKILL_ALIAS_AMBIGUOUS: '", alias, "'"));
  }
  return ok();
}

}  // namespace

Result<SkillRecord> apply_skill_enabled(SkillService& service, std::string_view name, bool enabled) {
  const SkillManager manager = service.manager();
  Result<SkillEntry> found = service.get_skill(name);
  if (!found) return fail(std::move(found.error()));
  const std::string own_name = found->name;

  Result<SkillRecord> changed = [&]() -> Result<SkillRecord> {
    if (!enabled) return disable_skill(manager, own_name, std::string(kSkillServiceDisableReason));
    std::optional<SkillRecord> fresh = refresh_skill_entry(manager, own_name);
    if (!fresh) return fail(concat("SKILL_NOT_FOUND: '", own_name, "'"));
    if (fresh->disabled) {
      if (Status alias_free = check_enabled_skill_alias_free(manager, *fresh); !alias_free)
        return fail(std::move(alias_free.error()));
    }
    return enable_skill(manager, own_name);
  }();
  if (!changed) return changed;
  if (Status refreshed = service.refresh(); !refreshed) return fail(std::move(refreshed.error()));
  return changed;
}

}  // namespace halvet
