#pragma once
// The control plane: one document of the program's live state for the front end (installed
// and hub skills, MCP servers, the Python runtime, background processes, the scheduler,
// waiting approvals and the selected session), built afresh on every call by one routine,
// and its broadcast as "control-plane-updated". Only the command's build may reach the
// network, and only for the hub catalogue.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // the records hold JSON values

#include "app/sidebar/skill_rows.h"
#include "chat/requests/chat_manager.h"
#include "hub/hub_skill_manager.h"
#include "infra/json.h"
#include "infra/result.h"
#include "runtime/runtime_status.h"
#include "scheduler/scheduler.h"
#include "tools/exec/exec_runtime_state.h"
#include "tools/mcp/mcp_server_view.h"
#include "tools/exec/exec_registry.h"

namespace halvet {

namespace shell {
class App;
}

inline constexpr std::string_view kControlPlaneUpdatedEventName = "control-plane-updated";

struct ControlPlaneSkillsSection {
  std::vector<SkillListEntry> items;
  std::uint64_t active_count = 0;
  std::uint64_t disabled_count = 0;
  std::uint64_t conflict_count = 0;
  OrderedJson to_json() const;
};

// The hub catalogue joined with the installed hub skills, by name.
struct ControlPlaneHubSection {
  std::vector<HubSkillRow> items;
  OrderedJson to_json() const;  // installed_count: rows not "not_installed"
};
// The catalogue: fetched now when forced (the cached listing when that fails), else the
// cached listing (fetched when older than 1799 s or absent) when fetching is allowed, else
// whatever the cache holds for the current hub address, without a request. Any failure
// leaves the catalogue empty; the installed hub skills are listed all the same.
ControlPlaneHubSection build_hub_section(bool force_refresh, bool allow_fetch);

struct ControlPlaneMcpSection {
  std::uint64_t total_servers = 0;
  std::uint64_t active_servers = 0;
  std::uint64_t partial_servers = 0;
  std::uint64_t disabled_servers = 0;
  std::uint64_t total_tools = 0;
  std::uint64_t usable_tools = 0;
  std::vector<McpServerView> servers;
  OrderedJson to_json() const;
};
// One pass over the rows; a status other than the three counts in the total only.
ControlPlaneMcpSection build_mcp_section(std::vector<McpServerView> servers);

struct ControlPlaneSessionRow {
  std::string session_id;
  std::string session_name;
  std::string workspace_path;
  std::uint64_t running_request_count = 0;
  std::vector<std::string> loaded_skills;  // byte order
  OrderedJson to_json() const;
};
// None when the id names no open session. The name is the session's title ("" without one);
// the workspace is the folder "@session" resolves to.
std::optional<ControlPlaneSessionRow> build_session_row(ChatManager& manager, std::string_view session_id);

struct PendingApprovalItem {
  std::string request_id;
  std::optional<std::string> session_id;
  std::string tool_call_id;
  std::string tool_name;
  std::string question;
  OrderedJson to_json() const;
};

struct ControlPlaneApprovalsSection {
  std::vector<PendingApprovalItem> items;    // by tool_name, request_id, tool_call_id (bytes)
  std::map<std::string, std::uint64_t> pending_by_tool;  // written in name order
  OrderedJson to_json() const;
};
// The waiting approvals whose request still runs; payloads of finished requests are skipped.
ControlPlaneApprovalsSection collect_approvals_section(ChatManager& manager);

struct ControlPlaneSchedulerSection {
  std::vector<SchedulerTask> tasks;
  std::vector<SchedulerPendingTrigger> pending_triggers;
  OrderedJson to_json() const;
};

// The background processes in scope: every live one (each polled for its exit and its
// record written into the registry, that write's failure ignored), then the reconciled
// registry's records not seen live; newest first, live before recorded among equal start
// times. No session id lists every session's processes.
Result<ExecProcessListSummary> build_processes_section(ExecRuntimeState& state,
                                                       const std::optional<std::string>& session_id);

struct ControlPlaneSnapshot {
  std::string generated_at;  // RFC 3339 with "+00:00"
  ControlPlaneSkillsSection skills;
  ControlPlaneHubSection hub_skills;
  ControlPlaneMcpSection mcp;
  ControlPlaneRuntimeSummary runtime;
  ExecProcessListSummary processes;
  ControlPlaneSchedulerSection scheduler;
  ControlPlaneApprovalsSection approvals;
  std::optional<ControlPlaneSessionRow> session;  // left out when none
  OrderedJson to_json() const;
};

struct ControlPlaneBuildOptions {
  std::optional<std::string> session_id;
  bool force_refresh_hub_skills = false;
  bool allow_hub_fetch = false;
};

// The one builder. Reads SkillService, ExecRuntimeState and SchedulerRuntimeState from the
// app's managed state. Either the whole snapshot or the first failing step's text.
Result<ControlPlaneSnapshot> build_control_plane_snapshot(const shell::App& app, ChatManager& manager,
                                                          const ControlPlaneBuildOptions& options);

// Builds without a session and without hub fetches, and emits "control-plane-updated" to
// every window. A failure is only logged: WARN "control_plane.broadcast" with status
// "snapshot_failed" or "emit_failed" and the whole text as error_code.
void broadcast_control_plane_update(const shell::App& app);

}  // namespace halvet
