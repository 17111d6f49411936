#include "tools/tool_session.h"

#include <utility>

#include "infra/hook_slot.h"

namespace halvet {
namespace {

struct ToolSessionSlots {
  HookSlot<AwaitUserAnswer> ask;
  HookSlot<IsScheduledRunRequest> scheduled;
  HookSlot<EnsureSessionWorkingLocation> working_location;
  HookSlot<SessionWorkspaceResolver> workspace_resolver;
  HookSlot<SessionTableAccess> session_table;
};

ToolSessionSlots& tool_session_slots() {
  static ToolSessionSlots* s = new ToolSessionSlots();  // never destroyed: dispatches may run during exit
  return *s;
}

}  // namespace

void set_await_user_answer(AwaitUserAnswer fn) { tool_session_slots().ask.set(std::move(fn)); }
AwaitUserAnswer user_answer_wait() { return tool_session_slots().ask.get(); }
void set_is_scheduled_run_request(IsScheduledRunRequest fn) { tool_session_slots().scheduled.set(std::move(fn)); }
IsScheduledRunRequest scheduled_run_check() { return tool_session_slots().scheduled.get(); }
void set_ensure_session_working_location(EnsureSessionWorkingLocation fn) {
  tool_session_slots().working_location.set(std::move(fn));
}
EnsureSessionWorkingLocation session_working_location_check() {
  return tool_session_slots().working_location.get();
}
void set_session_workspace_resolver(SessionWorkspaceResolver fn) {
  tool_session_slots().workspace_resolver.set(std::move(fn));
}
Result<std::filesystem::path> resolve_tool_session_workspace(ChatManager* chat_manager,
                                                             const std::optional<std::string>& session_id) {
  const SessionWorkspaceResolver resolve = tool_session_slots().workspace_resolver.get();
  if (!resolve) return fail("TOOL_NOT_AVAILABLE: session workspace is not available yet");
  return resolve(chat_manager, session_id);
}
void set_session_table_access(SessionTableAccess fn) { tool_session_slots().session_table.set(std::move(fn)); }
SessionTable* session_table_of(ChatManager* chat_manager) {
  const SessionTableAccess access = tool_session_slots().session_table.get();
  return access ? access(chat_manager) : nullptr;
}

}  // namespace halvet
