#pragma once
// The skills tool's `history` action: the snapshots of one user skill, newest first.
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_roots.h"

namespace halvet {

// {"action":"history","skill":<name>,"snapshots":[{"id":...},...],"success":true}, or the
// listing's failure text. A well-formed name without snapshots gives "snapshots" [].
Result<Json> run_skills_history_action(const SkillManager& manager, std::string_view name);

}  // namespace halvet
