// A valid control-plane snapshot as the core sends it; `patch` adjusts it per case.
export function snapshot(patch: (s: Record<string, any>) => void = () => undefined) {
  const s: Record<string, any> = {
    generated_at: '2026-01-01T00:00:00Z',
    skills: {
      summary: { total: 1, active_count: 1, disabled_count: 0 },
      conflict_count: 0,
      items: [{ name: 'pdf', source: 'official', status: 'active', description: 'd', can_disable: true, can_delete: false, can_export: true, loaded_session_count: 0, extra: 1 }],
    },
    mcp: { total_servers: 0, active_servers: 0, partial_servers: 0, disabled_servers: 0, total_tools: 0, usable_tools: 0, servers: [] },
    runtime: {
      target_triple: 'x86_64', runtime_root: '/r', bootstrap_ready: true, managed_python_version: '3.12', managed_python_installed: true,
      uv_path: '/uv', uvx_path: '/uvx', workspace_runtime_count: 0, shared_workspace_env_count: 0, isolated_skill_runtime_count: 0,
    },
    processes: { total_count: 0, live_count: 0, running_count: 0, finished_count: 0, orphaned_count: 0, items: [] },
    scheduler: { total_tasks: 0, enabled_tasks: 0, disabled_tasks: 0, pending_trigger_count: 0, tasks: [], pending_triggers: [] },
    approvals: { total_pending: 0, pending_by_tool: {}, items: [] },
    session: null,
  };
  patch(s);
  return s;
}
