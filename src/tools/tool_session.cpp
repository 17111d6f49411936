/*
 * Holds the two hooks through which tools reach the chat request they run in, and looks up a
 * session's workspace. Start-up sets a hook, and a tool fetches it at call time and must test it
 * for emptiness before calling.
 */
#include "tools/tool_session.h"

#include <utility>

#include "infra/hook_slot.h"
#include "runtime/session/workspace_folder.h"

namespace halvet {
namespace {

struct ToolSessionSlots {
  HookSlot<AwaitUserAnswer> ask;
  HookSlot<IsScheduledRunRequest> scheduled;
};

// The function-local static is created on first use, so the setters do not depend on the
// initialisation order of other globals.
ToolSessionSlots& tool_session_slots() {
  static ToolSessionSlots* s = new ToolSessionSlots();  // never destroyed: dispatches may run during exit
  return *s;
}

}  // namespace

void set_await_user_answer(AwaitUserAnswer fn) { tool_session_slots().ask.set(std::move(fn)); }
AwaitUserAnswer user_answer_wait() { return tool_session_slots().ask.get(); }
void set_is_scheduled_run_request(IsScheduledRunRequest fn) { tool_session_slots().scheduled.set(std::move(fn)); }
IsScheduledRunRequest scheduled_run_check() { return tool_session_slots().scheduled.get(); }
Result<std::filesystem::path> resolve_tool_session_workspace(SessionTable* sessions,
                                                             const std::optional<std::string>& session_id) {
  if (!sessions) return fail("WORKSPACE_ROOT_REQUIRED");
  return resolve_session_workspace_dir(*sessions, session_id);
}

}  // namespace halvet
