#pragma once
// After each tool call the turn's session runtime is copied into the session table and
// saved to session.runtime.json, so handles a call published survive the turn and a
// restart.
#include <string>

#include "runtime/session/live_session.h"

namespace halvet {

// A deep, complete copy: every member duplicated, nothing reset or filtered.
LiveSessionRuntime build_runtime_state_snapshot(const LiveSessionRuntime& runtime);

// The copy goes to the table (a newer mission already there is kept, see
// sync_session_context), then the turn's own record is written to its file. A failed write
// is logged ("[session-runtime] Failed to persist runtime state after tool call for <id>:
// <error>") and otherwise ignored. `runtime` is the turn's record; saving may clear its
// note of an unreadable earlier file.
void persist_runtime_state_after_tool_call(SessionTable& store, const std::string& session_id,
                                           LiveSessionRuntime& runtime);

}  // namespace halvet
