#pragma once
// The skills tool's preview_install and install. The preview changes nothing. The install
// runs in phases, each reported to the window as skill-operation progress: the session's
// working location is checked, the source previewed and its conflicts refused
// (prepare_install), the user asked, the skill installed into the user root (installing),
// found and loaded again (validating), its Python runtime synced (runtime_sync), stale
// copies dropped from open sessions (session_refresh), and the control-plane broadcast
// sent. It suspends only at the working-location check, the approval, the runtime sync and
// the broadcast; the store's write lock is held by the installer for its file work only.
#include <optional>
#include <string>

#include "infra/json.h"
#include "infra/result.h"
#include "tools/skills/install_source.h"
#include "tools/skills/skill_action_call.h"

namespace halvet {

// The preview of the source merged over the source fields, then success true and action
// "preview_install"; the preview's error text otherwise. Writes only its temporary files.
Result<Json> run_preview_install_action(const SkillManager& manager, const InstallSource& source,
                                        const std::optional<std::string>& target_name);

// The done object, the refusal object (SKILL_PACKAGE_INSTALL_BLOCKED, SKILL_ALREADY_EXISTS:
// nothing written), the rejection object, or an error text: the working location's, the
// preview's, the wait's, the installer's, or "SKILL_INSTALL_VALIDATION_FAILED: <error>"
// (the skill then stays installed and no broadcast is sent). A failed runtime sync is a
// success whose `runtime_sync` holds the failure object.
Result<Json> install_skill_package(const SkillActionCall& call, const InstallSource& source,
                                   const std::optional<std::string>& target_name, bool replace_existing);

}  // namespace halvet
