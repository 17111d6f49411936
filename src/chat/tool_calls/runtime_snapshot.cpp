/*
 * Publishes a copy of the turn's runtime to the session table, then saves the turn's own record to
 * disk.
 */
#include "chat/tool_calls/runtime_snapshot.h"

#include "infra/logger.h"
#include "infra/text.h"

namespace halvet {

LiveSessionRuntime build_runtime_state_snapshot(const LiveSessionRuntime& runtime) {
  return copy_live_session_runtime(runtime);
}

void persist_runtime_state_after_tool_call(SessionTable& store, const std::string& session_id,
                                           LiveSessionRuntime& runtime) {
  sync_session_context(store, session_id, build_runtime_state_snapshot(runtime));
  // Runs after the table update, so a failed write still leaves the table current and does not
  // stop the turn.
  if (Status saved = save_session_runtime_state(runtime); !saved) {
    write_log_line("INFO", concat("[session-runtime] Failed to persist runtime state after tool call for ", session_id,
                                  ": ", saved.error()));
  }
}

}  // namespace halvet
