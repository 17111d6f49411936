/*
 * Picks where a skill call's events are sent and has the application's skill service refresh its
 * list after a change.
 */
#include "tools/skills/skill_action_call.h"

#include <nlohmann/json.hpp>

#include "infra/logger.h"
#include "infra/text.h"
#include "platform/shell/app.h"
#include "skills/skill_service.h"

namespace halvet {

EventEmitter skill_action_emitter(const SkillActionCall& call) {
  if (call.emit) return call.emit;
  if (call.app == nullptr) return {};
  // The lambda keeps its own App object, so the emitter does not depend on the borrowed pointer in
  // the call record.
  const shell::App app = *call.app;
  return [app](std::string_view event, std::string payload) { app.emit_text(event, std::move(payload)); };
}

void invalidate_skill_cache(const shell::App* app) {
  if (app == nullptr) return;
  const std::shared_ptr<SkillService> service = app->try_state<SkillService>();
  if (!service) return;
  if (Status refreshed = service->refresh(); !refreshed)
    emit_log_event(kLogWarn, "skill.cache.invalidate.failed", {{"reason", truncate_with_marker(refreshed.error(), 160)}});
}

}  // namespace halvet
