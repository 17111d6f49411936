/*
 * Gathers the state of skills, the hub catalogue, MCP servers, sessions, processes, the scheduler
 * and approvals into one snapshot and writes it as JSON with a fixed key order.
 * build_control_plane_snapshot calls the section builders in turn, and the to_json methods then
 * work on the finished copy without locks. Shared maps are read under their own mutexes, one at a
 * time, so the sections reflect slightly different moments. broadcast_control_plane_update builds
 * such a snapshot and emits it to the open streams.
 */
#include "app/control_plane/control_plane_snapshot.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "hub/hub_skill_cache.h"
#include "hub/hub_skill_client.h"
#include "infra/logger.h"
#include "infra/time.h"
#include "platform/shell/app.h"
#include "runtime/app_paths.h"
#include "runtime/session/live_session.h"
#include "scheduler/scheduler_runtime_state.h"
#include "skills/hub_skill_state.h"
#include "skills/skill_roots.h"
#include "skills/skill_service.h"
#include "skills/skill_store.h"
#include "tools/exec/exec_processes.h"

namespace halvet {

// The two counts are given by whoever filled the section and are not derived from `items`; only
// "total" is.
OrderedJson ControlPlaneSkillsSection::to_json() const {
  OrderedJson summary;
  summary["total"] = static_cast<std::uint64_t>(items.size());
  summary["active_count"] = active_count;
  summary["disabled_count"] = disabled_count;
  OrderedJson rows = OrderedJson::array();
  for (const SkillListEntry& entry : items) rows.push_back(skill_list_entry_json(entry));
  OrderedJson out;
  out["summary"] = std::move(summary);
  out["conflict_count"] = conflict_count;
  out["items"] = std::move(rows);
  return out;
}

// Any status other than "not_installed" counts as installed, whatever further states a row may
// have.
OrderedJson ControlPlaneHubSection::to_json() const {
  OrderedJson rows = OrderedJson::array();
  std::uint64_t installed = 0;
  for (const HubSkillRow& row : items) {
    if (row.install_status != "not_installed") ++installed;
    rows.push_back(hub_skill_row_json(row));
  }
  OrderedJson out;
  out["total_available"] = static_cast<std::uint64_t>(items.size());
  out["installed_count"] = installed;
  out["items"] = std::move(rows);
  return out;
}

// Picks the catalogue by the two flags. With force_refresh it asks the hub directly and falls back
// to the cached listing; with allow_fetch alone it uses the cached listing; with neither it only
// peeks at the cache. Failures are not reported: the section is then built from an empty
// catalogue.
ControlPlaneHubSection build_hub_section(bool force_refresh, bool allow_fetch) {
  const HubSkillPaths paths = hub_skill_paths_or_placeholder(hub_skills_state_path());
  std::vector<HubSkillRemoteItem> items;
  // The client is built even when no request follows; without one the catalogue is empty.
  if (auto client = build_hub_http_client()) {
    // The optional tells "nothing obtained" from "obtained an empty list", so a hub that answers
    // with no skills does not trigger the fallback.
    std::optional<std::vector<HubSkillRemoteItem>> catalogue;
    if (force_refresh) {
      if (auto key = hub_base_url()) {
        if (auto fetched = fetch_hub_skill_list(*client, *key)) catalogue = std::move(*fetched);
      }
    }
    // Also reached when a forced fetch failed or no base URL was available. If this listing fails
    // as well, the peek below is not tried.
    if (!catalogue && (force_refresh || allow_fetch)) {
      if (auto cached = list_hub_skills_cached(*client)) catalogue = std::move(*cached);
    } else if (!catalogue) {
      // Both layers are tested: the peek itself may fail, or succeed with nothing cached.
      if (auto peeked = peek_hub_skill_cache(); peeked && *peeked) catalogue = std::move(**peeked);
    }
    if (catalogue) items = std::move(*catalogue);
  }
  // The merge also runs on an empty catalogue, so the local state is still taken into account.
  return {.items = merge_hub_catalogue_with_state(paths, items)};
}

// A server with a status outside the three named ones counts only in total_servers. Of four
// servers, two "active", one "partial" and one with another status, the counts are 2, 1 and 0 out
// of 4.
ControlPlaneMcpSection build_mcp_section(std::vector<McpServerView> servers) {
  ControlPlaneMcpSection s;
  s.total_servers = servers.size();
  for (const McpServerView& server : servers) {
    if (server.status == "active") ++s.active_servers;
    else if (server.status == "partial") ++s.partial_servers;
    else if (server.status == "disabled") ++s.disabled_servers;
    // The total trusts the server's own tool_count, while the usable number is counted from its
    // tool list, whatever the server's status is.
    s.total_tools += server.tool_count;
    s.usable_tools += static_cast<std::uint64_t>(std::ranges::count(server.tools, true, &McpToolView::can_use));
  }
  // Moved only after the loop, which still reads the servers.
  s.servers = std::move(servers);
  return s;
}

OrderedJson ControlPlaneMcpSection::to_json() const {
  OrderedJson rows = OrderedJson::array();
  for (const McpServerView& server : servers) rows.push_back(mcp_server_item_json(server));
  OrderedJson out;
  out["total_servers"] = total_servers;
  out["active_servers"] = active_servers;
  out["partial_servers"] = partial_servers;
  out["disabled_servers"] = disabled_servers;
  out["total_tools"] = total_tools;
  out["usable_tools"] = usable_tools;
  out["servers"] = std::move(rows);
  return out;
}

OrderedJson ControlPlaneSessionRow::to_json() const {
  OrderedJson out;
  out["session_id"] = session_id;
  out["session_name"] = session_name;
  out["workspace_path"] = workspace_path;
  out["running_request_count"] = running_request_count;
  out["loaded_skills"] = loaded_skills;
  return out;
}

// Gives nothing for a session that is not live. The sessions lock and the registry lock are taken
// one after the other, not nested, so the request count may be slightly newer than the other
// fields.
std::optional<ControlPlaneSessionRow> build_session_row(ChatManager& manager, std::string_view session_id) {
  ControlPlaneSessionRow row;
  {
    std::lock_guard lock(manager.sessions.mutex);
    const auto found = manager.sessions.sessions.find(std::string(session_id));
    if (found == manager.sessions.sessions.end()) return std::nullopt;
    // A reference into the shared map, valid only under this lock; what the row needs is copied
    // out before the block ends.
    const LiveSessionRuntime& session = found->second;
    row.session_id = session.session_id;
    row.session_name = session.title.value_or(std::string());
    row.workspace_path = path_to_string_lossy(clone_workspace_root(session));
    row.loaded_skills.assign(session.loaded_skills.begin(), session.loaded_skills.end());
  }
  // Gives the names a stable order in the output, independent of the session's own container.
  std::ranges::sort(row.loaded_skills);
  {
    std::lock_guard lock(manager.registry_mutex);
    // Counts registered requests of this session; with none the count keeps its initial value.
    for (const auto& [id, request] : manager.registry.requests)
      if (request.session_id == session_id) ++row.running_request_count;
  }
  return row;
}

// The "session_id" key is left out when there is none, instead of being written as null.
OrderedJson PendingApprovalItem::to_json() const {
  OrderedJson out;
  out["request_id"] = request_id;
  if (session_id) out["session_id"] = *session_id;
  out["tool_call_id"] = tool_call_id;
  out["tool_name"] = tool_name;
  out["question"] = question;
  return out;
}

// Starts from an explicit object and array so that a section without approvals gives {} and [] and
// not null.
OrderedJson ControlPlaneApprovalsSection::to_json() const {
  OrderedJson by_tool = OrderedJson::object();
  for (const auto& [tool, count] : pending_by_tool) by_tool[tool] = count;
  OrderedJson rows = OrderedJson::array();
  for (const PendingApprovalItem& item : items) rows.push_back(item.to_json());
  OrderedJson out;
  out["total_pending"] = static_cast<std::uint64_t>(items.size());
  out["pending_by_tool"] = std::move(by_tool);
  out["items"] = std::move(rows);
  return out;
}

// Joins the approval payloads with the running requests to learn each one's session. The request
// ids are copied first so that the two mutexes are not held together.
ControlPlaneApprovalsSection collect_approvals_section(ChatManager& manager) {
  std::map<std::string, std::string> running;  // request id -> session id
  {
    std::lock_guard lock(manager.registry_mutex);
    for (const auto& [id, request] : manager.registry.requests) running.emplace(id, request.session_id);
  }
  ControlPlaneApprovalsSection section;
  {
    std::lock_guard lock(manager.approval_payload_mutex);
    for (const auto& [key, payload] : manager.approval_payloads) {
      const auto request = running.find(payload.request_id);
      // A payload whose request was not in the registry when it was copied is left out, as it has
      // no session to be shown under.
      if (request == running.end()) continue;
      section.items.push_back({.request_id = payload.request_id,
                               .session_id = request->second,
                               .tool_call_id = payload.tool_call_id,
                               .tool_name = payload.tool_name,
                               .question = payload.question});
    }
  }
  // Orders by tool, then request, then tool call, so the same approvals come out in the same order
  // each time: request "r2" of tool "a" stands before request "r1" of tool "b".
  std::ranges::stable_sort(section.items, [](const PendingApprovalItem& a, const PendingApprovalItem& b) {
    return std::tie(a.tool_name, a.request_id, a.tool_call_id) < std::tie(b.tool_name, b.request_id, b.tool_call_id);
  });
  // Tallied from the kept items, so the per-tool counts add up to "total_pending".
  for (const PendingApprovalItem& item : section.items) ++section.pending_by_tool[item.tool_name];
  return section;
}

// The disabled number is the remainder, so the two parts always add up: 5 tasks with 3 enabled
// give 2 disabled.
OrderedJson ControlPlaneSchedulerSection::to_json() const {
  const auto enabled = static_cast<std::uint64_t>(std::ranges::count(tasks, true, &SchedulerTask::enabled));
  OrderedJson task_rows = OrderedJson::array();
  for (const SchedulerTask& task : tasks) task_rows.push_back(task.to_json());
  OrderedJson trigger_rows = OrderedJson::array();
  for (const SchedulerPendingTrigger& trigger : pending_triggers)
    trigger_rows.push_back(pending_trigger_to_ordered_json(trigger));
  OrderedJson out;
  out["total_tasks"] = static_cast<std::uint64_t>(tasks.size());
  out["enabled_tasks"] = enabled;
  out["disabled_tasks"] = static_cast<std::uint64_t>(tasks.size()) - enabled;
  out["pending_trigger_count"] = static_cast<std::uint64_t>(pending_triggers.size());
  out["tasks"] = std::move(task_rows);
  out["pending_triggers"] = std::move(trigger_rows);
  return out;
}

// Lists live processes first, then adds records from the registry file that no live process
// covers. Without a session id it covers all sessions. The registry file is updated on the way, so
// a call is more than a read.
Result<ExecProcessListSummary> build_processes_section(ExecRuntimeState& state,
                                                       const std::optional<std::string>& session_id) {
  // Shared pointers keep the processes alive after the lock is released, so they can be inspected
  // without holding up the runtime.
  std::vector<std::shared_ptr<ManagedExecProcess>> live;
  {
    std::lock_guard lock(state.mutex);
    for (const auto& [id, process] : state.processes_by_id)
      if (!session_id || process->session_id == *session_id) live.push_back(process);
  }
  std::ranges::stable_sort(live, [](const auto& a, const auto& b) { return a->started_at_ms < b->started_at_ms; });
  std::set<std::string> seen;
  std::vector<ExecProcessSnapshot> items;
  std::vector<PersistedExecRecord> fresh;
  for (const auto& process : live) {
    // Remembered so that the file's record of the same process is not listed a second time below.
    seen.insert(process->process_id);
    // One process that cannot be inspected fails the whole section, whereas one without a registry
    // record is merely not written to the file.
    auto snapshot = live_exec_process_snapshot(*process);
    if (!snapshot) {
      return fail("EXEC_STATUS_FAILED: failed to inspect process '" + process->process_id + "': " + snapshot.error());
    }
    items.push_back(std::move(*snapshot));
    if (auto record = exec_process_registry_record(*process)) fresh.push_back(std::move(*record));
  }
  // The live records and the reconciliation in one read and one write of the file: the
  // same file as one upsert per live process followed by the reconciliation, at a cost
  // that does not grow with the number of live processes.
  std::set<std::string> all_live;
  {
    // Takes the ids of all sessions, even when the caller asked for one, because the orphan
    // marking goes over the whole file. With the filtered list, live processes of other sessions
    // would be missing from it. Reading the map again also covers processes started since the
    // first pass.
    std::lock_guard lock(state.mutex);
    for (const auto& [id, process] : state.processes_by_id) all_live.insert(id);
  }
  // The callback's answer is true if there were live records to store, if a record was dropped or
  // if one was newly marked as orphaned.
  auto registry = update_exec_registry([&](PersistedExecRegistry& file) {
    for (const PersistedExecRecord& record : fresh) upsert_exec_registry_record(file.processes, record);
    // Measured after the upserts, so a smaller size afterwards can only come from the dropped
    // records.
    const std::size_t before = file.processes.size();
    drop_records_without_session_folder(file.processes);
    const bool dropped = file.processes.size() != before;
    const bool marked = mark_orphaned_exec_records(file.processes, all_live);
    return !fresh.empty() || dropped || marked;
  });
  // A failed write of the live records is ignored; only the reconciliation may fail.
  if (!registry) registry = reconcile_exec_registry(state);
  if (!registry) return fail(std::move(registry.error()));
  // The file holds records of all sessions, so the caller's filter is applied here once more.
  for (const PersistedExecRecord& record : registry->processes) {
    if (session_id && record.session_id != *session_id) continue;
    if (seen.contains(record.process_id)) continue;
    items.push_back(persisted_exec_record_snapshot(record));
  }
  // Newest first. The sort is stable, so on equal start times a live process stays ahead of a
  // stored record: starts of 100 (live), 300 (live) and 100 (stored) become 300, 100 live, 100
  // stored.
  std::ranges::stable_sort(items, [](const ExecProcessSnapshot& a, const ExecProcessSnapshot& b) {
    return a.started_at_ms > b.started_at_ms;
  });
  return summarize_exec_processes(std::move(items));
}

// "session" appears only when a session row was built; the other keys are always present.
OrderedJson ControlPlaneSnapshot::to_json() const {
  OrderedJson out;
  out["generated_at"] = generated_at;
  out["skills"] = skills.to_json();
  out["hub_skills"] = hub_skills.to_json();
  out["mcp"] = mcp.to_json();
  out["runtime"] = runtime.to_json();
  out["processes"] = processes.to_json();
  out["scheduler"] = scheduler.to_json();
  out["approvals"] = approvals.to_json();
  if (session) out["session"] = session->to_json();
  return out;
}

// All or nothing for most sections: the first error from the MCP, runtime, process or scheduler
// data ends the build. An unknown session and an unavailable hub are tolerated and only leave
// their part absent or reduced.
Result<ControlPlaneSnapshot> build_control_plane_snapshot(const shell::App& app, ChatManager& manager,
                                                          const ControlPlaneBuildOptions& options) {
  // Start-up registers all three before any caller runs; a missing one is reported, not fatal.
  const auto skill_service = app.try_state<SkillService>();
  const auto exec_state = app.try_state<ExecRuntimeState>();
  const auto scheduler_runtime = app.try_state<SchedulerRuntimeState>();
  // If several are missing, the message names only the first in the order tested here.
  if (!skill_service || !exec_state || !scheduler_runtime) {
    return fail(std::string("control plane unavailable: ") +
                (!skill_service ? "SkillService" : !exec_state ? "ExecRuntimeState" : "SchedulerRuntimeState") +
                " is not managed");
  }
  ControlPlaneSnapshot snapshot;

  // Skills, then the official/user name clashes of a manager made for this build.
  SkillListWithCounts skills = list_skills_with_counts(*skill_service, manager.sessions);
  snapshot.skills.items = std::move(skills.skills);
  snapshot.skills.active_count = skills.active_count;
  snapshot.skills.disabled_count = skills.disabled_count;
  snapshot.skills.conflict_count = list_skill_dir_names(new_skill_manager()).size();

  // Read early so that a failure ends the build before the costlier steps; the list is held until
  // the MCP section is built at the end.
  auto servers = list_sidebar_mcp_servers();
  if (!servers) return fail(std::move(servers.error()));

  // Must come before the runtime section, which takes its workspace path from this row. An id that
  // is not live leaves the session empty and the runtime section without a workspace.
  if (options.session_id) snapshot.session = build_session_row(manager, *options.session_id);

  std::optional<std::string> workspace;
  if (snapshot.session) workspace = snapshot.session->workspace_path;
  auto runtime = build_runtime_section(workspace);
  if (!runtime) return fail(std::move(runtime.error()));
  snapshot.runtime = std::move(*runtime);

  // Filters by the requested id and not by the row found, so stored processes of a session that is
  // no longer live are still listed.
  auto processes = build_processes_section(*exec_state, options.session_id);
  if (!processes) return fail(std::move(processes.error()));
  snapshot.processes = std::move(*processes);

  auto tasks = list_scheduled_tasks(scheduler_context(app));
  if (!tasks) return fail(std::move(tasks.error()));
  auto triggers = list_pending_triggers(*scheduler_runtime);
  if (!triggers) return fail(std::move(triggers.error()));
  snapshot.scheduler.tasks = std::move(*tasks);
  snapshot.scheduler.pending_triggers = std::move(*triggers);

  snapshot.approvals = collect_approvals_section(manager);
  // Stamped before the hub section, which may wait for the network, so the time stays close to
  // when the local state was read.
  snapshot.generated_at = rfc3339_utc_offset(now());

  snapshot.hub_skills = build_hub_section(options.force_refresh_hub_skills, options.allow_hub_fetch);

  snapshot.mcp = build_mcp_section(std::move(*servers));
  return snapshot;
}

// Returns nothing to its caller: if the chat manager is missing or the build fails, a warning is
// logged and no event is sent, so listeners keep what they had.
void broadcast_control_plane_update(const shell::App& app) {
  // The shared pointer keeps the manager alive for the whole build, which only gets a reference to
  // it.
  const std::shared_ptr<ChatManager> manager = app.try_state<ChatManager>();
  if (!manager) {
    emit_log_event(kLogWarn, "control_plane.broadcast",
                   Json{{"status", "snapshot_failed"}, {"error_code", "chat state unavailable"}});
    return;
  }
  auto snapshot = build_control_plane_snapshot(app, *manager, {});
  if (!snapshot) {
    emit_log_event(kLogWarn, "control_plane.broadcast",
                   Json{{"status", "snapshot_failed"}, {"error_code", snapshot.error()}});
    return;
  }
  // The shell's emission writes to every open stream and reports no refusal.
  app.emit_text(kControlPlaneUpdatedEventName, snapshot->to_json().dump());
}

}  // namespace halvet
