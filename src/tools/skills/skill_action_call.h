#pragma once
// What a skill mutation handler of the skills tool is given for one call: where its events
// go, the open sessions and the call's own session runtime, the skill roots, the ids the
// approval wait and the progress need, and the call's stop token. Borrowed for the call.
#include <cstdint>
#include <stop_token>
#include <string>

#include "infra/llm/stream/progress.h"
#include "runtime/session/live_session.h"
#include "skills/skill_roots.h"

namespace halvet {

namespace shell {
class App;
}
struct ChatManager;

struct SkillActionCall {
  const shell::App* app = nullptr;  // the broadcast and the skill cache; null in tests
  ChatManager* chat_manager = nullptr;
  SessionTable* sessions = nullptr;
  const SkillManager* manager = nullptr;
  std::string session_id;
  LiveSessionRuntime* live = nullptr;  // the running request's runtime, changed without a lock
  std::string request_id;
  std::string tool_call_id;
  std::uint32_t step = 1;
  EventEmitter emit;  // the `chat:progress` items of an install
  std::stop_token stop;
};

// The call's emitter, else the application's events, else none.
EventEmitter skill_action_emitter(const SkillActionCall& call);

// Drops the skill service's cached list so that the next read rescans: SkillService::refresh
// on the service the application manages. A failure is only logged (WARN
// "skill.cache.invalidate.failed", the reason cut to 160 characters); no application or no
// service is nothing to drop.
void invalidate_skill_cache(const shell::App* app);

}  // namespace halvet
