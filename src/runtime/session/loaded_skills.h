#pragma once
// The loaded skills of a session: focus, listing, forgetting what a skill left in the
// record, and unloading it with the handles that point into it. The per-record functions
// work on a record the caller holds (a copy, or the table's record under its lock); none
// takes a lock, saves or fails. The table functions below take the table's lock for one
// pass over every open session and write no runtime file.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "infra/json.h"
#include "runtime/session/live_session.h"

namespace halvet {

// Makes `name` the active skill when it is loaded (exact bytes); false leaves the focus.
bool focus_loaded_skill(LiveSessionRuntime& runtime, std::string_view name);

// The loaded skill names in byte order.
std::vector<std::string> loaded_skill_list(const LiveSessionRuntime& runtime);

// Removes the skill's load record, its content entries (keys whose part before the first
// ":" is `name`) and its resource states. Loaded names, focus and handles stay. Whether
// anything was removed.
bool remove_loaded_skill(LiveSessionRuntime& runtime, std::string_view name);

// Removes one handle from both handle maps; whether either held it.
bool remove_path_handle(LiveSessionRuntime& runtime, const std::string& handle);

// Unloads `name` (exact bytes) and clears the focus when it was on it, forgets it with
// remove_loaded_skill, then removes "@skillfs:<trimmed name>", "@skillws:<trimmed name>",
// "@skill", "@script_dir" and "@skill_workspace". True when the name was loaded, anything
// of it was forgotten or any handle was removed (clearing the focus alone does not count).
bool unload_skill_from_session(LiveSessionRuntime& runtime, std::string_view name);

// The open sessions whose loaded skills hold `name` (exact bytes).
std::size_t count_sessions_using_skill(SessionTable& table, std::string_view name);

// unload_skill_from_session on every open session.
void unload_skill_from_open_sessions(SessionTable& table, std::string_view name);

// For a skill disabled or deleted during a tool call: unload_skill_from_session on the
// call's own runtime `live` (changed without a lock: it belongs to the running request),
// then, under the table's lock, on every other open session, while the current session's
// entry becomes a copy of `live`. Answers the runtimes that changed, `live` counted once
// and the current session's entry not again.
std::size_t unload_skill_from_open_sessions(SessionTable& table, std::string_view current_session_id,
                                            LiveSessionRuntime& live, std::string_view name);

// After a skill's files were replaced during a tool call: remove_loaded_skill on `live`,
// then, under the table's lock, on every other open session, while the current session's
// entry becomes a copy of `live`. Loaded names stay, nothing is saved. Answers the runtimes
// from which anything was removed, `live` counted once.
std::size_t refresh_sessions_with_skill(SessionTable& table, std::string_view current_session_id,
                                        LiveSessionRuntime& live, std::string_view name);

// {refreshed_sessions: count, status: "refreshed" when count > 0, else "not_required"}.
Json session_refresh_json(std::size_t count);

// After a skill's files were replaced: every open session forgets the skill's cached
// content (remove_loaded_skill; the skill stays loaded), and a session that has it loaded
// takes `policy` as its active context policy when one is given. Answers the sessions
// that have it loaded or had anything of it removed.
std::size_t refresh_skill_in_open_sessions(SessionTable& table, std::string_view name,
                                           const std::optional<ContextPolicy>& policy);

}  // namespace halvet
