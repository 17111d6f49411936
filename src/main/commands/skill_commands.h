#pragma once
// The front end's skill commands: the skill list with its counts, a skill's details, the
// focused skill of a session, switching a skill on or off, the metadata patch, and the
// skill file browser (the tree, a file's preview, opening a file in the default
// application), the export of a skill, and the preview and repair of a skill package.
#include <string_view>

#include "infra/result.h"
#include "main/commands/command_registry.h"
#include "runtime/session/live_session.h"

namespace halvet {
class SkillService;
}

namespace halvet::commands {

// The body of skill_delete: the skill-name rule, the service's delete (the folder into the
// trash, the cache rebuilt), then the skill unloaded from every open session. Nothing is
// unloaded when the delete fails. Answers the trimmed name that was deleted.
Result<std::string> delete_user_skill_by_name(SkillService& service, SessionTable& sessions, std::string_view name);

void register_skill_commands(CommandRegistry& registry);

}  // namespace halvet::commands
