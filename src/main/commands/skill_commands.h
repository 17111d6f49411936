#pragma once
// The front end's skill commands: the skill list with its counts, a skill's details, the
// focused skill of a session, the metadata patch, and the skill file browser (the tree,
// a file's preview, opening a file in the default application), the export of a skill, and
// the preview and repair of a skill package.
#include "main/commands/command_registry.h"

namespace halvet::commands {

void register_skill_commands(CommandRegistry& registry);

}  // namespace halvet::commands
