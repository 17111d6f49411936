#pragma once
// The skills tool's `history` and `restore` actions: the snapshots of one user skill,
// newest first, and a restore from one of them followed by the session refresh and the
// control-plane broadcast.
#include <string_view>

#include "infra/json.h"
#include "infra/result.h"
#include "skills/skill_roots.h"

namespace halvet {

struct SkillsActionCall;

// {"action":"history","skill":<name>,"snapshots":[{"id":...},...],"success":true}, or the
// listing's failure text. A well-formed name without snapshots gives "snapshots" [].
Result<Json> run_skills_history_action(const SkillManager& manager, std::string_view name);

// Restores the skill from `snapshot_id` (trimmed; blank or absent: the newest) without an
// approval, then drops the skill service's cached list and the skill's cached content in
// the open sessions, stores this session's record and broadcasts to the control plane:
// {"action":"restore","restored_from":<id>,"session_refresh":{...},"skill":<name>,"success":true}.
// A failed restore returns its text and touches neither sessions nor control plane.
Result<Json> run_skills_restore_action(const SkillsActionCall& call);

}  // namespace halvet
