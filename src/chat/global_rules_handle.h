#pragma once
// The handles each turn gives the model beside the session's own: "@halvet_rules", the
// user's global rules file HALVET.md in the app data root (readable and writable, so the
// files tool saves rule changes there), and one read-only "@skillfs:<name>" per skill
// loaded in the session. Skill handles and script folders of earlier turns never outlive
// the turn that made them.
#include <optional>
#include <string>
#include <vector>

#include "runtime/local_files/handle_reference.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"

namespace halvet {

inline constexpr std::string_view kGlobalRulesFileName = "HALVET.md";

struct LoadedSkillHandleSync {
  std::vector<std::string> registered;  // handles, in name order
  std::vector<std::string> removed;     // skill names whose handle went away
};

// Clears the skill-workspace, skill-source and script-folder handles, registers the
// session's own handles again, then "@halvet_rules" (none when the home folder is unknown)
// and, with a skill store, the source handles of the loaded skills. Never fails.
void register_global_rules_handle(const std::optional<SkillManager>& skills, LiveSessionRuntime& runtime);

// One "@skillfs:" handle per loaded skill found in the store, not disabled and with a
// manifest that loads; every other loaded skill loses its handle.
LoadedSkillHandleSync sync_loaded_skill_handles(const SkillManager& skills, LiveSessionRuntime& runtime);

}  // namespace halvet
