// The control-plane snapshot client and the pure helpers behind the sidebar's section
// rows: memory and storage texts, finished one-time automations, the session list filter,
// provider usage of a session and small updates of the skill list after a change.
import { z } from '../../shared/schemaConfig';
import { invokeCommand } from '../../shared/commands';
import { countOf, pickText3, uiLanguageLocaleTag, type UiLanguage } from '../../shared/language';
import type { ProgressItem, SessionIndexEntry } from '../model/types';
import type { MemorySummary, SemanticMemoryStatus } from './memory';
import { count, emptyText } from './operationChecks';
import { schedulerTriggerSchema, validate } from './scheduler';
import { skillItemSchema } from './skills';

const text = z.string().nullish();
const num = z.number().nullish();

const skillItem = skillItemSchema.extend({ version: emptyText });

const hubItem = z.object({
  id: z.string(),
  name: z.string(),
  description: z.string(),
  source: z.string(),
  remote_status: z.string(),
  install_status: z.enum(['not_installed', 'installed_enabled', 'installed_disabled']),
  can_delete: z.boolean(),
  update_available: z.boolean().default(false),
});
export type HubSkillItem = z.infer<typeof hubItem>;

const mcpServer = z.object({
  name: z.string(),
  source: z.string(),
  transport: z.string(),
  launcher: text,
  description: z.string(),
  status: z.string(),
  enabled: z.boolean(),
  can_delete: z.boolean(),
  tool_count: count,
  last_checked_at: text,
  last_error: text,
  tools: z.array(z.object({ name: z.string(), original_name: z.string(), description: z.string(), status: z.string(), can_use: z.boolean() })),
});

const currentWorkspace = z.object({
  target_triple: z.string(),
  runtime_root: z.string(),
  workspace_id: z.string(),
  workspace_path: z.string(),
  bootstrap_ready: z.boolean(),
  managed_python_installed: z.boolean(),
  workspace_env_ready: z.boolean(),
  workspace_env_healthy: z.boolean(),
  workspace_env_error: text,
  active_revision: text,
  active_python_path: text,
  active_env_path: text,
  manifest_path: text,
  requirements_in_path: text,
  requirements_txt_path: text,
  runtime_mode: text,
  runtime_env_kind: text,
  shared_env_key: text,
  shared_env_path: text,
});

const runtime = z.object({
  target_triple: z.string(),
  runtime_root: z.string(),
  bootstrap_ready: z.boolean(),
  managed_python_version: z.string(),
  managed_python_installed: z.boolean(),
  uv_path: z.string(),
  uvx_path: z.string(),
  workspace_runtime_count: count,
  shared_workspace_env_count: count,
  isolated_skill_runtime_count: count,
  current_workspace: currentWorkspace.nullish(),
  current_workspace_error: text,
});

const processItem = z.object({
  process_id: z.string(),
  session_id: z.string(),
  status: z.string(),
  command: z.string(),
  args: z.array(z.string()),
  cwd_ref: z.string(),
  cwd: z.string(),
  pid: num,
  started_at_ms: count,
  finished_at_ms: num,
  exit_code: num,
  stdin_open: z.boolean(),
  env_keys: z.array(z.string()),
  stdout_preview: z.string(),
  stderr_preview: z.string(),
  stdout_truncated: z.boolean(),
  stderr_truncated: z.boolean(),
  registry_scope: z.string(),
  orphaned: z.boolean(),
  recovery_note: text,
});

const scheduledTask = z.object({
  id: z.string(),
  name: z.string(),
  prompt: z.string(),
  schedule: z.object({
    kind: z.enum(['daily', 'weekly', 'hourly']),
    hour: z.number().int().min(0).max(23).nullish(),
    minute: z.number().int().min(0).max(59),
    weekdays: z.array(z.number().int().min(0).max(6)).nullish(),
  }),
  enabled: z.boolean(),
  created_at: z.string(),
  updated_at: z.string(),
  one_time_at: text,
  created_via: text,
  last_run_at: text,
  last_run_status: text,
});
export type SnapshotTask = z.infer<typeof scheduledTask>;

const triggerItem = schedulerTriggerSchema;

const snapshotSchema = z.object({
  generated_at: z.string(),
  skills: z.object({
    summary: z.object({ total: count, active_count: count, disabled_count: count }),
    conflict_count: count,
    items: z.array(skillItem),
  }),
  hub_skills: z.object({ total_available: count, installed_count: count, items: z.array(hubItem) }).optional(),
  mcp: z.object({
    total_servers: count,
    active_servers: count,
    partial_servers: count,
    disabled_servers: count,
    total_tools: count,
    usable_tools: count,
    servers: z.array(mcpServer),
  }),
  runtime,
  processes: z.object({
    total_count: count,
    live_count: count,
    running_count: count,
    finished_count: count,
    orphaned_count: count,
    items: z.array(processItem),
  }),
  scheduler: z.object({
    total_tasks: count,
    enabled_tasks: count,
    disabled_tasks: count,
    pending_trigger_count: count,
    tasks: z.array(scheduledTask),
    pending_triggers: z.array(triggerItem),
  }),
  approvals: z.object({
    total_pending: count,
    pending_by_tool: z.record(z.string(), count),
    items: z.array(
      z.object({ request_id: z.string(), session_id: text, tool_call_id: z.string(), tool_name: z.string(), question: z.string() }),
    ),
  }),
  session: z
    .object({
      session_id: z.string(),
      session_name: z.string(),
      workspace_path: z.string(),
      running_request_count: count,
      loaded_skills: z.array(z.string()),
    })
    .nullish(),
});
export type ControlPlaneSnapshot = z.infer<typeof snapshotSchema>;
export type SnapshotSkillSummary = ControlPlaneSnapshot['skills']['summary'];
export type SnapshotSkillItem = ControlPlaneSnapshot['skills']['items'][number];

/** The snapshot with defaults filled in and unknown fields dropped, or "Invalid control-plane snapshot: …". */
export function validateControlPlaneSnapshot(value: unknown): ControlPlaneSnapshot {
  return validate(snapshotSchema, value, 'control-plane snapshot');
}

export async function fetchControlPlaneSnapshot(
  options?: string | null | { sessionId?: string | null; forceRefreshHubSkills?: boolean; allowHubFetch?: boolean },
): Promise<ControlPlaneSnapshot> {
  const { sessionId, forceRefreshHubSkills, allowHubFetch } = typeof options === 'object' && options !== null ? options : { sessionId: options };
  const args: Record<string, unknown> = {};
  if (sessionId) args.sessionId = sessionId;
  if (forceRefreshHubSkills !== undefined) args.forceRefreshHubSkills = forceRefreshHubSkills;
  // false: the core answers from the hub catalogue it already holds and asks the hub nothing.
  if (allowHubFetch !== undefined) args.allowHubFetch = allowHubFetch;
  return validateControlPlaneSnapshot(await invokeCommand('get_control_plane_snapshot', args));
}

// ---- section rows ------------------------------------------------------------------------------

export type SectionKind = 'skills' | 'mcp' | 'memory' | 'automation' | 'outputs';

export interface SidebarSectionRow {
  kind: SectionKind;
  label: string;
  summaryText: string;
  titleText: string;
  badgeCount: number | null;
  badgeText: string | null;
  loading: boolean;
  hasIssueDot: boolean;
}

export interface SectionRowInput {
  uiLanguage: UiLanguage;
  skillsSummary?: SnapshotSkillSummary | null;
  skillsLoading?: boolean;
  mcpServers?: readonly { enabled: boolean; status: string; source?: string; pinned?: boolean; last_error?: string | null }[] | null;
  /** Neither signed in nor holding the maker's API key: the built-in servers cannot be used. */
  makerSignedOut?: boolean;
  mcpLoading?: boolean;
  memorySummary?: MemorySummary | null;
  memoryLoading?: boolean;
  automationTasks?: readonly SnapshotTask[] | null;
  automationRunningCount?: number;
  automationLoading?: boolean;
  outputsCount?: number;
  outputsLoading?: boolean;
  /** The time that decides whether one-time tasks are due; the current time by default. */
  now?: number;
}

/**
 * A built-in server, which only the maker's sign-in (or API key) lets in, while signed out.
 * The core lists built-in servers as pinned (their source reads "official", as bundled ones).
 */
export function mcpServerWaitsForSignIn(server: { pinned?: boolean }, makerSignedOut: boolean): boolean {
  return makerSignedOut && server.pinned === true;
}

function badge(value: number): number | null {
  return Number.isFinite(value) && value > 0 ? Math.round(value) : null;
}

export function sidebarSectionRows(input: SectionRowInput): SidebarSectionRow[] {
  const lang = input.uiLanguage;
  const loadingText = pickText3(lang, '加载中...', 'Loading...', '読み込み中...');
  const enabled = pickText3(lang, '已启用 ', 'Enabled ', '有効 ');
  // A built-in server waits for the maker's sign-in while the user is signed out: it counts
  // as not enabled and its connection errors are no issue of the user's.
  const servers = (input.mcpServers ?? []).map((s) =>
    input.makerSignedOut && mcpServerWaitsForSignIn(s, true) ? { ...s, enabled: false, status: 'disabled', last_error: null } : s,
  );
  const enabledServers = servers.filter((s) => s.enabled).length;
  const tasks = input.automationTasks ?? [];
  const now = input.now ?? Date.now();
  const activeTasks = tasks.filter((t) => !isFinishedOneTimeTask(t, now)).length;
  const running = input.automationRunningCount ?? 0;
  const outputs = input.outputsCount ?? 0;
  const summary = input.skillsSummary;
  const rows: [SectionKind, string, boolean, string, number | null, boolean][] = [
    ['skills', pickText3(lang, '技能', 'Skills', 'スキル'), !!input.skillsLoading,
      `${enabled}${summary?.active_count ?? 0}/${summary?.total ?? 0}`, badge(summary?.active_count ?? 0), false],
    ['mcp', 'MCPs', !!input.mcpLoading, `${enabled}${enabledServers}/${servers.length}`, badge(enabledServers),
      servers.some((s) => s.status === 'partial' || (s.last_error ?? '').trim() !== '')],
    ['memory', pickText3(lang, '记忆', 'Memories', 'メモリー'), !!input.memoryLoading, memorySectionText(input.memorySummary, lang),
      badge(input.memorySummary?.entry_count ?? 0), false],
    ['automation', pickText3(lang, '自动化', 'Automations', '自動化'), !!input.automationLoading,
      pickText3(lang, `活跃 ${activeTasks} · 运行中 ${running}`, `Active ${activeTasks} · Running ${running}`, `有効 ${activeTasks} · 実行中 ${running}`),
      badge(activeTasks), false],
    ['outputs', pickText3(lang, '产出', 'Outputs', '成果物'), !!input.outputsLoading,
      pickText3(lang, `共 ${outputs} 项`, `Total ${countOf(outputs, 'item')}`, `合計 ${outputs} 件`), null, false],
  ];
  return rows.map(([kind, label, loading, text, count, dot]) => {
    const summaryText = loading ? loadingText : text;
    const badgeCount = loading ? null : count;
    return {
      kind,
      label,
      summaryText,
      titleText: `${label} · ${summaryText}`,
      badgeCount,
      badgeText: badgeCount === null ? null : badgeCount > 9 ? '9+' : String(badgeCount),
      loading,
      hasIssueDot: kind === 'mcp' && dot,
    };
  });
}

// ---- memory texts ------------------------------------------------------------------------------

export function memorySectionText(summary: MemorySummary | null | undefined, lang: UiLanguage): string {
  const off = pickText3(lang, '记忆关闭', 'Memory off', 'メモリーオフ');
  if (!summary) return `${pickText3(lang, '规则缺失', 'Rules missing', 'ルールなし')} · ${off}`;
  const rules = summary.rules_ready ? pickText3(lang, '规则就绪', 'Rules ready', 'ルール準備完了') : pickText3(lang, '规则缺失', 'Rules missing', 'ルールなし');
  let memory = off;
  if (summary.memory_enabled) {
    if (summary.setup_state === 'rebuilding') memory = pickText3(lang, '正在重建记忆', 'Rebuilding memory', 'メモリーを再構築中');
    else if (summary.setup_state === 'pending_setup') memory = pickText3(lang, '正在设置记忆', 'Setting up memory', 'メモリーを設定中');
    else if (summary.setup_state === 'failed') memory = pickText3(lang, '记忆设置失败', 'Memory setup failed', 'メモリーの設定に失敗');
    else if (summary.entry_count === 0) memory = pickText3(lang, '记忆就绪', 'Memory ready', 'メモリー準備完了');
    else memory = pickText3(lang, `记忆开启 · ${summary.entry_count} 条`, `Memory on · ${countOf(summary.entry_count, 'entry', 'entries')}`, `メモリーオン · ${summary.entry_count} 件`);
  }
  return `${rules} · ${memory}`;
}

export function semanticMemoryStateText(status: SemanticMemoryStatus | null | undefined, lang: UiLanguage): string {
  if (!status || !status.enabled || status.setup_state === 'disabled') return pickText3(lang, '未启用', 'Not enabled', '無効');
  if (status.setup_state === 'rebuilding') return pickText3(lang, '重建中', 'Rebuilding', '再構築中');
  if (status.setup_state === 'pending_setup') return pickText3(lang, '设置中', 'Setting up', '設定中');
  if (status.setup_state === 'failed') return pickText3(lang, '不可用', 'Unavailable', '利用不可');
  if (status.entry_count <= 0) return pickText3(lang, '已就绪，等待新任务', 'Ready, awaiting new tasks', '準備完了、新しいタスクを待機中');
  return pickText3(lang, '已启用', 'Enabled', '有効');
}

export function memoryItemCountText(value: unknown, lang: UiLanguage): string {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0;
  return pickText3(lang, `${n} 项`, countOf(n, 'item'), `${n} 件`);
}

export function memoryTimestampText(value: string | number | null | undefined, lang: UiLanguage): string {
  const time = value == null || value === '' ? NaN : new Date(value).getTime();
  if (!Number.isFinite(time)) return pickText3(lang, '暂无', 'Not yet', 'まだありません');
  return new Date(time).toLocaleString(uiLanguageLocaleTag(lang));
}

export function memoryStorageNote(lang: UiLanguage): string {
  return pickText3(lang, '仅保存在此设备上', 'Stored only on this device', 'このデバイスにのみ保存');
}

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB', 'TB'];

export function formatStorageSize(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || bytes <= 0) return '0 B';
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < SIZE_UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  const written = value >= 10 || unit === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${written} ${SIZE_UNITS[unit]}`;
}

// ---- automations ----------------------------------------------------------------------------------

type TaskLike = Pick<SnapshotTask, 'enabled' | 'one_time_at' | 'last_run_status'>;

export function isOneTimeTask(task: TaskLike): boolean {
  return typeof task.one_time_at === 'string' && task.one_time_at.trim() !== '';
}

export function isOneTimeTaskDue(task: TaskLike, now: number): boolean {
  if (!isOneTimeTask(task)) return false;
  const at = Date.parse(task.one_time_at!);
  return Number.isFinite(at) && at <= now;
}

export function hasRunOneTimeTask(task: TaskLike): boolean {
  const status = (task.last_run_status ?? '').trim();
  return isOneTimeTask(task) && !task.enabled && status !== '' && !status.startsWith('ignored_');
}

export function isFinishedOneTimeTask(task: TaskLike, now: number): boolean {
  return isOneTimeTask(task) && !task.enabled && (hasRunOneTimeTask(task) || isOneTimeTaskDue(task, now));
}

// ---- session list ---------------------------------------------------------------------------------

export interface SessionFilterInput<S extends Pick<SessionIndexEntry, 'id' | 'title' | 'starred'>> {
  sessions: readonly S[];
  normalizedSearchQuery: string;
  currentSessionId: string | null;
  visibleSessionCount: number;
}

export function filterSidebarSessions<S extends Pick<SessionIndexEntry, 'id' | 'title' | 'starred'>>(input: SessionFilterInput<S>) {
  const query = input.normalizedSearchQuery;
  const matches = (s: S) => query === '' || (s.title ?? '').toLocaleLowerCase().includes(query);
  const starred = input.sessions.filter((s) => s.starred && matches(s));
  const recent = input.sessions.filter((s) => !s.starred && matches(s));
  const ordered = [...starred, ...recent];
  const matchedCount = ordered.length;
  const baseVisibleCount = Math.max(0, Math.min(input.visibleSessionCount, matchedCount));
  const visibleIds = new Set(ordered.slice(0, baseVisibleCount).map((s) => s.id));
  if (input.currentSessionId && ordered.some((s) => s.id === input.currentSessionId)) visibleIds.add(input.currentSessionId);
  const displayedCount = visibleIds.size;
  return {
    starred,
    recent,
    ordered,
    visibleStarred: starred.filter((s) => visibleIds.has(s.id)),
    visibleRecent: recent.filter((s) => visibleIds.has(s.id)),
    visibleIds,
    matchedCount,
    baseVisibleCount,
    displayedCount,
    hasMoreSessions: displayedCount < matchedCount,
  };
}

export function sessionsWithPendingApprovals(snapshot: Pick<ControlPlaneSnapshot, 'approvals'> | null | undefined): Set<string> {
  const ids = new Set<string>();
  for (const item of snapshot?.approvals.items ?? []) {
    const id = (item.session_id ?? '').trim();
    if (id !== '') ids.add(id);
  }
  return ids;
}

export function isApprovalProgressItem(item: Pick<ProgressItem, 'type'> | null | undefined): boolean {
  const type = (item?.type ?? '').trim().toLowerCase();
  return type === 'approval_required' || type === 'approval_resolved';
}

// ---- provider usage --------------------------------------------------------------------------------

export function formatTokenCount(value: unknown): string {
  const n = typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.round(value)) : 0;
  const scaled = (x: number, unit: string) => `${Number.isInteger(x) ? x : x.toFixed(1)}${unit}`;
  if (n >= 1_000_000) return scaled(Math.round(n / 100_000) / 10, 'm');
  if (n >= 1_000) return scaled(Math.round(n / 100) / 10, 'k');
  return String(n);
}

export function providerUsageText(session: Pick<SessionIndexEntry, 'usage'> | null | undefined, lang: UiLanguage): string {
  const tokens = session?.usage?.providerTokens;
  if (!tokens) return '';
  const input = tokens.input || 0;
  const output = tokens.output || 0;
  const reads = tokens.cacheReadInput || 0;
  const writes = tokens.cacheCreationInput || 0;
  if (input === 0 && output === 0 && reads === 0 && writes === 0) {
    return pickText3(lang, '无法获取服务商用量', 'Provider usage unavailable', 'プロバイダーの使用量を取得できません');
  }
  const lines: [string, string][] = [
    [pickText3(lang, '总 tokens', 'Total tokens', '合計トークン'), formatTokenCount(input + output + reads + writes)],
    [pickText3(lang, '输入', 'Input', '入力'), formatTokenCount(input)],
    [pickText3(lang, '输出', 'Output', '出力'), formatTokenCount(output)],
  ];
  if (reads > 0) lines.push([pickText3(lang, '缓存读取', 'Cache Read', 'キャッシュ読み取り'), formatTokenCount(reads)]);
  if (writes > 0) lines.push([pickText3(lang, '缓存写入', 'Cache Write', 'キャッシュ書き込み'), formatTokenCount(writes)]);
  if (reads > 0) {
    const rate = Math.round((reads / (input + reads + writes)) * 100);
    if (rate >= 1) lines.push([pickText3(lang, '缓存命中率', 'Cache hit rate', 'キャッシュヒット率'), `${rate}%`]);
  }
  return lines.map(([label, value], i) => `${i > 0 ? '  ' : ''}${label}: ${value}`).join('\n');
}

// ---- skill list updates --------------------------------------------------------------------------------

export function replaceSkillItem<T extends { name: string }>(items: readonly T[], item: T): T[] {
  return items.map((existing) => (existing.name === item.name ? item : existing));
}

export function adjustSkillSummary(summary: SnapshotSkillSummary, before: { status: string }, after: { status: string }): SnapshotSkillSummary {
  const wasDisabled = before.status === 'disabled';
  const isDisabled = after.status === 'disabled';
  if (wasDisabled === isDisabled) return summary;
  const step = isDisabled ? -1 : 1;
  return {
    ...summary,
    active_count: Math.max(0, summary.active_count + step),
    disabled_count: Math.max(0, summary.disabled_count - step),
  };
}

export function keepEqualSkillSummary(previous: SnapshotSkillSummary | null | undefined, next: SnapshotSkillSummary): SnapshotSkillSummary {
  return previous &&
    previous.total === next.total &&
    previous.active_count === next.active_count &&
    previous.disabled_count === next.disabled_count
    ? previous
    : next;
}

export function setHubSkillEnabled(items: readonly HubSkillItem[], id: string, enabled: boolean): HubSkillItem[] {
  return items.map((item) =>
    item.id === id && item.install_status !== 'not_installed'
      ? { ...item, install_status: enabled ? 'installed_enabled' : 'installed_disabled' }
      : item,
  );
}
