#pragma once
// The handlers of the skills tool's package and lifecycle actions (preview_install,
// install, enable, disable, delete, export, repair_package).
#include <string_view>

#include "tools/skills/skill_action_call.h"
#include "tools/skills/skills_tool.h"

namespace halvet {

// The call record of the action handlers, taken from a skills tool call.
SkillActionCall skill_action_call_of(const SkillsActionCall& call);

// The handler of one of those actions; empty for any other name.
SkillsActionHandler skill_package_route(std::string_view action);

}  // namespace halvet
