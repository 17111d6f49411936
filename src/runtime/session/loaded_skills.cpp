/*
 * Forgets, unloads and focuses skills in session records, one record at a time or across the
 * open-session table. Unloading builds on forgetting: unload_skill_from_session drops the name and
 * focus, calls remove_loaded_skill for cached data, then remove_path_handle for the handles. The
 * table passes apply one of those two operations while holding the table's mutex. That mutex is
 * not recursive, so the per-record functions must not lock it themselves.
 */
#include "runtime/session/loaded_skills.h"

#include <array>
#include <mutex>

#include <nlohmann/json.hpp>

#include "infra/text.h"

namespace halvet {

bool focus_loaded_skill(LiveSessionRuntime& runtime, std::string_view name) {
  const std::string key(name);
  if (!runtime.loaded_skills.contains(key)) return false;
  runtime.active_skill = key;
  return true;
}

std::vector<std::string> loaded_skill_list(const LiveSessionRuntime& runtime) {
  return {runtime.loaded_skills.begin(), runtime.loaded_skills.end()};
}

bool remove_loaded_skill(LiveSessionRuntime& runtime, std::string_view name) {
  const std::string key(name);
  bool removed = runtime.loaded_skill_records.erase(key) > 0;
  // The compound |= evaluates its right side even when something was already removed, so all three
  // maps are purged. The key is compared up to its first colon: for the name "pdf", "pdf:ref:a.md"
  // goes and "pdf-tools:ref:a.md" stays. A key without a colon is compared whole, since substr
  // with npos takes everything.
  removed |= std::erase_if(runtime.skill_content_entries, [&](const auto& item) {
               std::string_view entry = item.first;
               return entry.substr(0, entry.find(':')) == name;
             }) > 0;
  removed |= std::erase_if(runtime.skill_resource_states,
                           [&](const auto& item) { return item.second.skill_name == name; }) > 0;
  return removed;
}

bool remove_path_handle(LiveSessionRuntime& runtime, const std::string& handle) {
  // Both erases run before the || below; written inside it, a hit in the first map would skip the
  // second and leave metadata without a handle.
  const bool in_handles = runtime.path_handles.erase(handle) > 0;
  const bool in_metadata = runtime.path_handle_metadata.erase(handle) > 0;
  return in_handles || in_metadata;
}

bool unload_skill_from_session(LiveSessionRuntime& runtime, std::string_view name) {
  const std::string key(name);
  bool changed = runtime.loaded_skills.erase(key) > 0;
  if (runtime.active_skill == key) runtime.active_skill.reset();
  changed |= remove_loaded_skill(runtime, name);
  // Names are matched by exact bytes, but the handles are built from the trimmed name: unloading "
  // pdf " erases that exact name and "@skillws:pdf". The last three handles carry no skill name,
  // so they go whichever skill is unloaded.
  const std::string plain(trim(name));
  const std::array<std::string, 5> handles{"@skillfs:" + plain, "@skillws:" + plain, "@skill", "@script_dir",
                                           "@skill_workspace"};
  for (const std::string& handle : handles) changed |= remove_path_handle(runtime, handle);
  return changed;
}

std::size_t count_sessions_using_skill(SessionTable& table, std::string_view name) {
  const std::string key(name);
  std::lock_guard lock(table.mutex);
  std::size_t count = 0;
  for (const auto& [id, runtime] : table.sessions) count += runtime.loaded_skills.contains(key) ? 1 : 0;
  return count;
}

void unload_skill_from_open_sessions(SessionTable& table, std::string_view name) {
  std::lock_guard lock(table.mutex);
  for (auto& [id, runtime] : table.sessions) unload_skill_from_session(runtime, name);
}

namespace {

// One pass of a tool call's change over the open sessions: `change` on the live runtime
// first, then under the table's lock on every other entry, the current one replaced by a
// copy of the live runtime. The count of runtimes `change` reported as changed.
template <class Change>
std::size_t change_skill_in_sessions_with_live(SessionTable& table, std::string_view current_session_id,
                                               LiveSessionRuntime& live, Change change) {
  // The live runtime changes before the copy below is taken, so the table entry receives the
  // result. If live and two other sessions change, the count is 3. An id not in the table gets no
  // new entry.
  std::size_t count = change(live) ? 1 : 0;
  std::lock_guard lock(table.mutex);
  for (auto& [id, runtime] : table.sessions) {
    if (id == current_session_id) {
      runtime = clone_session_runtime(live);
    } else if (change(runtime)) {
      ++count;
    }
  }
  return count;
}

}  // namespace

std::size_t unload_skill_from_open_sessions(SessionTable& table, std::string_view current_session_id,
                                            LiveSessionRuntime& live, std::string_view name) {
  return change_skill_in_sessions_with_live(table, current_session_id, live, [name](LiveSessionRuntime& runtime) {
    return unload_skill_from_session(runtime, name);
  });
}

std::size_t refresh_sessions_with_skill(SessionTable& table, std::string_view current_session_id,
                                        LiveSessionRuntime& live, std::string_view name) {
  return change_skill_in_sessions_with_live(table, current_session_id, live, [name](LiveSessionRuntime& runtime) {
    return remove_loaded_skill(runtime, name);
  });
}

Json session_refresh_json(std::size_t count) {
  return Json{{"refreshed_sessions", count}, {"status", count > 0 ? "refreshed" : "not_required"}};
}

std::size_t refresh_skill_in_open_sessions(SessionTable& table, std::string_view name,
                                           const std::optional<ContextPolicy>& policy) {
  const std::string key(name);
  std::lock_guard lock(table.mutex);
  std::size_t count = 0;
  for (auto& [id, runtime] : table.sessions) {
    // Runs for sessions without the skill loaded too, because cached content can be present
    // without the loaded name. Such a session counts when something was removed, but keeps its
    // context policy.
    const bool removed = remove_loaded_skill(runtime, name);
    const bool loaded = runtime.loaded_skills.contains(key);
    if (loaded && policy) runtime.active_context_policy = *policy;
    count += (loaded || removed) ? 1 : 0;
  }
  return count;
}

}  // namespace halvet
