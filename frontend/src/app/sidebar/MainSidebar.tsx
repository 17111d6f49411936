// The left column: "New Task", the workspace rows with their summaries, the searchable
// conversation list (starred first) with its row menu, rename and delete, the update notice
// slot, the settings entry and the resize handle. Collapsed, a column of icon buttons.
import { memo, useEffect, useRef, useState, type ReactNode, type PointerEvent as ReactPointerEvent } from 'react';
import AddIcon from '@mui/icons-material/Add';
import AutoAwesomeOutlinedIcon from '@mui/icons-material/AutoAwesomeOutlined';
import ChatBubbleOutlineIcon from '@mui/icons-material/ChatBubbleOutlineOutlined';
import ChevronRightIcon from '@mui/icons-material/ChevronRight';
import CloseIcon from '@mui/icons-material/Close';
import ExtensionOutlinedIcon from '@mui/icons-material/ExtensionOutlined';
import InventoryOutlinedIcon from '@mui/icons-material/InventoryOutlined';
import MemoryOutlinedIcon from '@mui/icons-material/MemoryOutlined';
import MoreHorizIcon from '@mui/icons-material/MoreHoriz';
import ScheduleOutlinedIcon from '@mui/icons-material/ScheduleOutlined';
import Divider from '@mui/material/Divider';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import { invokeCommand, isDesktopRuntime, listenEvent } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import type { DeleteResult } from '../chat/ChatController';
import type { SessionRequestState } from '../chat/types';
import { ConfirmDialog } from '../common/ConfirmDialog';
import { fetchControlPlaneSnapshot, filterSidebarSessions, providerUsageText, sessionsWithPendingApprovals, sidebarSectionRows, type SectionKind, type SnapshotSkillSummary } from '../clients/controlPlane';
import { listMcpServers, refreshCredentialProviderMcpServers, type McpServerItem } from '../clients/mcp';
import { getMemoryOverview, type MemorySummary } from '../clients/memory';
import { listScheduledTasks } from '../clients/scheduler';
import { listSessions, renameSession, toggleStar } from '../clients/sessionStore';
import { listSkills } from '../clients/skills';
import type { SessionIndexEntry } from '../model/types';
import type { DrawerKey, RefreshTokens } from '../root/layout';
import { POLL_INTERVAL_MS, SIDEBAR_REFRESH_EVENTS, createSidebarEventRefresh, credentialRefreshDue, credentialSignature, latestOnly, type SidebarCredentialState } from './sidebarRefresh';
import { SESSION_REFRESH_MS, VISIBLE_STEP, conversationTitle, moreButtonText, relativeTimeText } from './sidebarText';

export interface MainSidebarProps {
  /** The sign-in state and API key revision; a change refreshes the credentialed MCP servers. */
  credentials?: SidebarCredentialState;
  /** The snapshot reads for approvals may refresh the hub catalogue; absent means yes. */
  hubCatalogueWanted?: boolean;
  collapsed: boolean;
  width: number;
  resizing: boolean;
  onResizeStart: (event: ReactPointerEvent) => void;
  currentSessionId: string | null;
  onSelectSession: (id: string) => void;
  onNewSession: () => void;
  onDeleteSession: (id: string) => Promise<DeleteResult>;
  runtimeMap: ReadonlyMap<string, Readonly<SessionRequestState>>;
  runningTaskCount: number;
  uiLanguage: UiLanguage;
  refreshTokens: RefreshTokens;
  skillsSummary: SnapshotSkillSummary | null;
  activeDrawer: DrawerKey | null;
  onOpenDrawer: (key: DrawerKey) => void;
  settings: ReactNode;
  updateNotice?: ReactNode;
}

const ICONS: Record<SectionKind, ReactNode> = {
  skills: <AutoAwesomeOutlinedIcon fontSize="small" />,
  mcp: <ExtensionOutlinedIcon fontSize="small" />,
  memory: <MemoryOutlinedIcon fontSize="small" />,
  automation: <ScheduleOutlinedIcon fontSize="small" />,
  outputs: <InventoryOutlinedIcon fontSize="small" />,
};

const sameSummaries = (a: readonly SessionIndexEntry[], b: readonly SessionIndexEntry[]) =>
  a.length === b.length &&
  a.every((s, i) => {
    const t = b[i]!;
    return s.id === t.id && s.title === t.title && s.updatedAt === t.updatedAt && s.starred === t.starred && JSON.stringify(s.usage?.providerTokens) === JSON.stringify(t.usage?.providerTokens);
  });

/** Loads a value on mount and whenever `token` changes; only the latest answer counts. */
/**
 * A value loaded on mount and whenever `token` changes (showing the loading flag), and again
 * without the flag whenever `silentToken` changes; an answer equal to the shown value keeps it.
 */
function useLoaded<T>(load: () => Promise<T>, token: unknown, label: string, silentToken: unknown = null): [T | null, boolean] {
  const [value, setValue] = useState<T | null>(null);
  const [loading, setLoading] = useState(false);
  const latest = useRef(0);
  const firstSilent = useRef(true);
  const run = (showLoading: boolean) => {
    if (!isDesktopRuntime()) return;
    const id = ++latest.current;
    if (showLoading) setLoading(true);
    load()
      .then((v) => {
        if (latest.current === id) setValue((old) => (old !== null && JSON.stringify(old) === JSON.stringify(v) ? old : v));
      })
      .catch((error) => console.warn(label, errorMessageOf(error)))
      .finally(() => {
        if (latest.current === id) setLoading(false);
      });
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useEffect(() => run(true), [token]);
  useEffect(() => {
    if (firstSilent.current) {
      firstSilent.current = false;
      return;
    }
    run(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [silentToken]);
  useEffect(() => () => {
    latest.current++;
  }, []);
  return [value, loading];
}

interface RowProps {
  session: SessionIndexEntry;
  current: boolean;
  runtime: Readonly<SessionRequestState> | undefined;
  pending: boolean;
  uiLanguage: UiLanguage;
  renaming: boolean;
  onSelect: (id: string) => void;
  onMenu: (id: string, anchor: HTMLElement) => void;
  onRenameCommit: (id: string, title: string | null) => void;
}

const ConversationRow = memo(function ConversationRow({ session, current, runtime, pending, uiLanguage, renaming, onSelect, onMenu, onRenameCommit }: RowProps) {
  const [draft, setDraft] = useState(session.title);
  const field = useRef<HTMLInputElement | null>(null);
  useEffect(() => {
    if (!renaming) return;
    setDraft(session.title);
    requestAnimationFrame(() => {
      field.current?.focus();
      field.current?.select();
    });
  }, [renaming, session.title]);
  const usage = providerUsageText(session, uiLanguage);
  const queued = runtime?.queuedRequestIds.length ?? 0;
  return (
    <div
      role="button"
      tabIndex={0}
      data-session-id={session.id}
      aria-current={current ? 'true' : undefined}
      className="group flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm hover:bg-[var(--sidebar-bg-hover)]"
      style={{ background: current ? 'var(--sidebar-bg-selected)' : undefined }}
      title={usage || undefined}
      onClick={() => {
        if (!renaming) onSelect(session.id);
      }}
    >
      <ChatBubbleOutlineIcon sx={{ fontSize: 16 }} />
      <div className="min-w-0 flex-1">
        {renaming ? (
          <input
            ref={field}
            aria-label={pickText3(uiLanguage, '重命名对话', 'Rename conversation', '会話の名前を変更')}
            className="w-full rounded border px-1"
            value={draft}
            onClick={(e) => e.stopPropagation()}
            onChange={(e) => setDraft(e.target.value)}
            onBlur={() => onRenameCommit(session.id, draft)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') onRenameCommit(session.id, draft);
              if (e.key === 'Escape') onRenameCommit(session.id, null);
            }}
          />
        ) : (
          <div className="truncate">{conversationTitle(session.title, uiLanguage)}</div>
        )}
        <div className="flex items-center gap-1 text-[11px]" style={{ color: 'var(--sidebar-text-muted)' }}>
          <span>{relativeTimeText(session.updatedAt, uiLanguage)}</span>
          {runtime?.runningRequestId ? <span className="rounded px-1" style={{ background: 'var(--success-bg)', color: 'var(--success-text)' }}>{pickText3(uiLanguage, '运行中', 'Running', '実行中')}</span> : null}
          {queued > 0 ? <span className="rounded px-1" style={{ background: 'var(--warning-bg)', color: 'var(--warning-text)' }}>{pickText3(uiLanguage, `排队中(${queued})`, `Queued(${queued})`, `待機中(${queued})`)}</span> : null}
          {pending ? <span className="rounded px-1" style={{ background: 'var(--error-bg)', color: 'var(--error-text)' }}>{pickText3(uiLanguage, '待审批', 'Pending', '承認待ち')}</span> : null}
        </div>
      </div>
      <button
        type="button"
        aria-label={pickText3(uiLanguage, '对话操作', 'Conversation actions', '会話の操作')}
        className="opacity-0 group-hover:opacity-100 focus:opacity-100"
        onClick={(e) => {
          e.stopPropagation();
          onMenu(session.id, e.currentTarget);
        }}
      >
        <MoreHorizIcon sx={{ fontSize: 16 }} />
      </button>
    </div>
  );
});

export function MainSidebar(props: MainSidebarProps) {
  const { uiLanguage, refreshTokens: tokens } = props;
  const [sessions, setSessions] = useState<SessionIndexEntry[]>([]);
  const [sessionsLoad, setSessionsLoad] = useState(0);
  const [search, setSearch] = useState('');
  const [visible, setVisible] = useState(VISIBLE_STEP);
  const [menu, setMenu] = useState<{ id: string; anchor: HTMLElement } | null>(null);
  const [renamingId, setRenamingId] = useState<string | null>(null);
  const [pendingDelete, setPendingDelete] = useState<string | null>(null);
  const [deleteTarget, setDeleteTarget] = useState<SessionIndexEntry | null>(null);
  const [deleteBusy, setDeleteBusy] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);

  // Sessions: at once (forced) on each token change, then every 2 s.
  useEffect(() => {
    if (!isDesktopRuntime()) {
      void listSessions().then(setSessions);
      return;
    }
    let alive = true;
    const apply = (list: SessionIndexEntry[]) => {
      if (alive) setSessions((old) => (sameSummaries(old, list) ? old : list));
    };
    const load = (force: boolean) => listSessions(force).then(apply).catch((error) => console.warn('Failed to refresh session summaries:', errorMessageOf(error)));
    void load(true);
    const timer = setInterval(() => void load(false), SESSION_REFRESH_MS);
    return () => {
      alive = false;
      clearInterval(timer);
    };
  }, [tokens.sessions, sessionsLoad, props.currentSessionId]);

  const [skills, skillsLoading] = useLoaded(listSkills, tokens.skills, 'Failed to load sidebar skills:');
  // MCP servers: listed on the mcp token; a new credential signature refreshes the servers that
  // take their credential from the sign-in or the API key instead (through the same latest-only load).
  const signature = credentialSignature(props.credentials);
  const lastSignature = useRef<string | null>(null);
  const refreshMcpNext = useRef(false);
  const [credentialRefresh, setCredentialRefresh] = useState(0);
  const loadMcp = () => {
    if (!refreshMcpNext.current) return listMcpServers();
    refreshMcpNext.current = false;
    return refreshCredentialProviderMcpServers();
  };
  const [mcp, mcpLoading] = useLoaded<{ servers: McpServerItem[] }>(loadMcp, tokens.mcp, 'Failed to load sidebar mcp tools:', credentialRefresh);
  // After the mount's list, so that a refresh asked at once is the latest load.
  useEffect(() => {
    if (signature === null) return;
    const due = credentialRefreshDue(lastSignature.current, signature);
    lastSignature.current = signature;
    if (!due) return;
    refreshMcpNext.current = true;
    setCredentialRefresh((n) => n + 1);
  }, [signature]);
  const [memory, memoryLoading] = useLoaded(() => getMemoryOverview(uiLanguage), `${tokens.memory}:${uiLanguage}`, 'Failed to load sidebar memory items:');
  const [automationPoll, setAutomationPoll] = useState(0);
  const [tasks, tasksLoading] = useLoaded(listScheduledTasks, tokens.automation, 'Failed to load automation tasks:', automationPoll);

  // Pending approvals of the current session's snapshot: at once, on the system token, every
  // 12 s and shortly after chat events that may change them.
  const [pendingSessions, setPendingSessions] = useState<ReadonlySet<string>>(() => new Set());
  const approvalsLoader = useRef(latestOnly<ReadonlySet<string>>(
    (ids) => setPendingSessions((old) => (old.size === ids.size && [...ids].every((id) => old.has(id)) ? old : ids)),
    (error) => console.warn('Failed to load system snapshot:', errorMessageOf(error)),
  ));
  const currentSession = useRef(props.currentSessionId);
  currentSession.current = props.currentSessionId;
  const hubWanted = useRef(props.hubCatalogueWanted ?? true);
  hubWanted.current = props.hubCatalogueWanted ?? true;
  const loadApprovals = useRef(() => {
    const sessionId = currentSession.current;
    const allowHubFetch = hubWanted.current;
    approvalsLoader.current.run(async () => (sessionId ? sessionsWithPendingApprovals(await fetchControlPlaneSnapshot({ sessionId, allowHubFetch })) : new Set<string>()));
  }).current;

  // Outputs: the count of deliverable files; only the latest request's answer counts.
  const [outputsCount, setOutputsCount] = useState<number | undefined>(undefined);
  const [outputsLoading, setOutputsLoading] = useState(false);
  const outputsLoader = useRef(latestOnly<number | undefined>(
    (count) => {
      setOutputsLoading(false);
      if (count !== undefined) setOutputsCount(count);
    },
    (error) => {
      setOutputsLoading(false);
      console.warn('Failed to load output files summary:', errorMessageOf(error));
    },
  ));
  const loadOutputs = useRef((force: boolean, silent: boolean) => {
    if (!isDesktopRuntime()) return;
    if (!silent) setOutputsLoading(true);
    outputsLoader.current.run(async () => {
      const summary = await invokeCommand<{ count?: unknown }>('get_session_outputs_summary', { force });
      return typeof summary?.count === 'number' && Number.isFinite(summary.count) ? summary.count : undefined;
    });
  }).current;

  useEffect(() => {
    if (!isDesktopRuntime()) return;
    loadApprovals();
  }, [tokens.system, props.currentSessionId, loadApprovals]);
  useEffect(() => {
    loadOutputs(false, false);
  }, [tokens.outputs, loadOutputs]);
  useEffect(() => {
    if (props.activeDrawer === 'outputs') loadOutputs(false, true);
  }, [props.activeDrawer, loadOutputs]);
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    const timer = setInterval(() => {
      loadApprovals();
      setAutomationPoll((n) => n + 1);
    }, POLL_INTERVAL_MS);
    const refresh = createSidebarEventRefresh({
      approvals: loadApprovals,
      outputs: () => loadOutputs(true, true),
      sessions: () => setSessionsLoad((n) => n + 1),
    });
    let alive = true;
    const unlisteners: (() => void)[] = [];
    for (const event of SIDEBAR_REFRESH_EVENTS) {
      listenEvent(event, (e) => refresh.handle(event, e.payload)).then(
        (unlisten) => (alive ? unlisteners.push(unlisten) : unlisten()),
        (error) => console.warn('Failed to listen to chat events:', errorMessageOf(error)),
      );
    }
    return () => {
      alive = false;
      clearInterval(timer);
      refresh.dispose();
      approvalsLoader.current.cancel();
      outputsLoader.current.cancel();
      for (const unlisten of unlisteners) unlisten();
    };
  }, [loadApprovals, loadOutputs]);

  const rows = sidebarSectionRows({
    uiLanguage,
    skillsSummary: props.skillsSummary ?? skills?.summary ?? null,
    skillsLoading,
    mcpServers: mcp?.servers ?? null,
    makerSignedOut: props.credentials ? !props.credentials.isLoggedIn && !props.credentials.hasApiKey : false,
    mcpLoading,
    memorySummary: (memory?.summary as MemorySummary | undefined) ?? null,
    memoryLoading,
    automationTasks: (tasks as never) ?? null,
    automationRunningCount: props.runningTaskCount,
    automationLoading: tasksLoading,
    outputsCount,
    outputsLoading,
  });

  const filtered = filterSidebarSessions({
    sessions,
    normalizedSearchQuery: search.trim().toLocaleLowerCase(),
    currentSessionId: props.currentSessionId,
    visibleSessionCount: visible,
  });
  const more = moreButtonText(filtered.displayedCount, filtered.matchedCount, uiLanguage);

  // A pending delete opens its confirmation once no menu is open.
  useEffect(() => {
    if (pendingDelete && !menu && !deleteTarget) {
      setDeleteTarget(sessions.find((s) => s.id === pendingDelete) ?? null);
      setPendingDelete(null);
      setDeleteError(null);
    }
  }, [pendingDelete, menu, deleteTarget, sessions]);

  const reload = () => setSessionsLoad((n) => n + 1);
  const commitRename = (id: string, title: string | null) => {
    setRenamingId(null);
    const next = title?.trim() ?? '';
    if (title === null || next === '') return;
    void renameSession(id, next).catch((error) => console.warn('Failed to rename session:', errorMessageOf(error))).finally(reload);
  };
  const deleteFailedText = pickText3(uiLanguage, '无法删除此对话。', 'Unable to delete this conversation.', 'この会話を削除できません。');
  const confirmDelete = async () => {
    if (!deleteTarget || deleteBusy) return;
    setDeleteBusy(true);
    try {
      const result = await props.onDeleteSession(deleteTarget.id);
      if (result.ok) {
        setDeleteTarget(null);
        reload();
      } else setDeleteError(result.reason || deleteFailedText);
    } catch (error) {
      setDeleteError(errorMessageOf(error) || deleteFailedText);
    } finally {
      setDeleteBusy(false);
    }
  };
  const menuSession = menu ? sessions.find((s) => s.id === menu.id) : undefined;
  const newTaskText = pickText3(uiLanguage, '新建任务', 'New Task', '新しいタスク');
  const searchText = pickText3(uiLanguage, '搜索对话标题', 'Search conversation titles', '会話タイトルを検索');
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);

  if (props.collapsed) {
    return (
      <aside className="main-sidebar flex w-14 shrink-0 flex-col items-center gap-1 border-r pt-10 pb-2" style={{ background: 'var(--sidebar-bg)', borderColor: 'var(--sidebar-border)' }}>
        <button type="button" className="flex h-9 w-9 items-center justify-center rounded-md hover:bg-[var(--sidebar-bg-hover)]" title={newTaskText} aria-label={newTaskText} onClick={props.onNewSession}>
          <AddIcon fontSize="small" />
        </button>
        {rows.map((row) => (
          <button key={row.kind} type="button" className="relative flex h-9 w-9 items-center justify-center rounded-md hover:bg-[var(--sidebar-bg-hover)]" title={row.titleText} aria-label={row.titleText} aria-pressed={props.activeDrawer === row.kind} onClick={() => props.onOpenDrawer(row.kind)}>
            {ICONS[row.kind]}
            {row.badgeText ? <span className="absolute right-0 top-0 rounded-full px-1 text-[9px]" style={{ background: 'var(--brand-base)', color: '#fff' }}>{row.badgeText}</span> : null}
          </button>
        ))}
        <span className="flex-1" />
        {props.settings}
      </aside>
    );
  }

  return (
    <aside
      className="main-sidebar relative flex shrink-0 flex-col gap-2 border-r px-2 pt-10 pb-2"
      style={{ width: props.width, minWidth: props.width, background: 'var(--sidebar-bg)', borderColor: 'var(--sidebar-border)', color: 'var(--sidebar-text)' }}
      data-testid="main-sidebar"
    >
      <button type="button" className="flex items-center gap-2 rounded-md border px-2 py-1.5 text-sm hover:bg-[var(--sidebar-bg-hover)]" style={{ borderColor: 'var(--sidebar-border)' }} onClick={props.onNewSession}>
        <AddIcon fontSize="small" /> {newTaskText}
      </button>
      <nav className="flex flex-col">
        {rows.map((row) => (
          <button key={row.kind} type="button" className="flex items-center gap-2 rounded-md px-2 py-1 text-left text-sm hover:bg-[var(--sidebar-bg-hover)]" aria-pressed={props.activeDrawer === row.kind} style={{ background: props.activeDrawer === row.kind ? 'var(--sidebar-bg-selected)' : undefined }} onClick={() => props.onOpenDrawer(row.kind)}>
            {ICONS[row.kind]}
            <span>{row.label}</span>
            {row.hasIssueDot ? <span className="h-1.5 w-1.5 rounded-full" style={{ background: 'var(--error-base)' }} /> : null}
            <span className="flex-1 truncate text-right text-xs" title={row.summaryText} style={{ color: 'var(--sidebar-text-muted)' }}>{row.summaryText}</span>
            <ChevronRightIcon sx={{ fontSize: 14 }} />
          </button>
        ))}
      </nav>
      <div className="relative">
        <input
          aria-label={searchText}
          placeholder={searchText}
          className="w-full rounded-md border px-2 py-1 text-sm"
          style={{ borderColor: 'var(--sidebar-border)', background: 'var(--surface-bg)' }}
          value={search}
          onChange={(e) => {
            setSearch(e.target.value);
            setVisible(VISIBLE_STEP);
          }}
        />
        {search !== '' ? (
          <button type="button" aria-label={pickText3(uiLanguage, '清除搜索', 'Clear search', '検索をクリア')} className="absolute right-1 top-1" onClick={() => { setSearch(''); setVisible(VISIBLE_STEP); }}>
            <CloseIcon sx={{ fontSize: 14 }} />
          </button>
        ) : null}
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto" data-testid="conversation-list">
        {filtered.matchedCount === 0 ? (
          <div className="px-2 py-4 text-center text-xs" style={{ color: 'var(--sidebar-text-muted)' }}>{sessions.length === 0 ? t('还没有对话', 'No conversations yet', 'まだ会話がありません') : t('没有匹配的对话', 'No matching conversations', '一致する会話がありません')}</div>
        ) : (
          <>
            {filtered.visibleStarred.length > 0 ? <div className="px-2 pt-1 text-[11px] font-semibold opacity-70">{t('已加星标', 'Starred', 'スター付き')}</div> : null}
            {filtered.visibleStarred.map((s) => (
              <ConversationRow key={s.id} session={s} current={s.id === props.currentSessionId} runtime={props.runtimeMap.get(s.id)} pending={pendingSessions.has(s.id)} uiLanguage={uiLanguage} renaming={renamingId === s.id} onSelect={props.onSelectSession} onMenu={(id, anchor) => setMenu({ id, anchor })} onRenameCommit={commitRename} />
            ))}
            {filtered.visibleStarred.length > 0 ? <div className="px-2 pt-1 text-[11px] font-semibold opacity-70">{t('最近', 'Recents', '最近')}</div> : null}
            {filtered.visibleRecent.map((s) => (
              <ConversationRow key={s.id} session={s} current={s.id === props.currentSessionId} runtime={props.runtimeMap.get(s.id)} pending={pendingSessions.has(s.id)} uiLanguage={uiLanguage} renaming={renamingId === s.id} onSelect={props.onSelectSession} onMenu={(id, anchor) => setMenu({ id, anchor })} onRenameCommit={commitRename} />
            ))}
            {more ? (
              <button type="button" className="w-full px-2 py-1 text-xs underline" onClick={() => setVisible((v) => Math.min(v + VISIBLE_STEP, filtered.matchedCount))}>{more}</button>
            ) : null}
          </>
        )}
      </div>
      {props.updateNotice}
      {props.settings}
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label={pickText3(uiLanguage, '调整左侧栏宽度', 'Resize left sidebar', '左サイドバーの幅を変更')}
        className="absolute -right-1 top-0 h-full w-2 cursor-col-resize hover:bg-[var(--surface-border)]"
        style={{ background: props.resizing ? 'var(--surface-border-strong)' : undefined }}
        onPointerDown={props.onResizeStart}
      />
      <Menu anchorEl={menu?.anchor ?? null} open={menu !== null && menuSession !== undefined} onClose={() => setMenu(null)} slotProps={{ paper: { sx: { width: 176 } } }}>
        <MenuItem
          onClick={() => {
            const id = menu!.id;
            setMenu(null);
            void toggleStar(id).catch((error) => console.warn('Failed to star session:', errorMessageOf(error))).finally(reload);
          }}
        >
          {menuSession?.starred ? t('取消星标', 'Unstar', 'スターを外す') : t('加星标', 'Star', 'スターを付ける')}
        </MenuItem>
        <MenuItem onClick={() => { setRenamingId(menu!.id); setMenu(null); }}>{t('重命名', 'Rename', '名前を変更')}</MenuItem>
        <Divider />
        <MenuItem sx={{ color: 'var(--error-text)' }} onClick={() => { setPendingDelete(menu!.id); setMenu(null); }}>{t('删除', 'Delete', '削除')}</MenuItem>
      </Menu>
      <ConfirmDialog
        open={deleteTarget !== null}
        title={t('删除对话', 'Delete Conversation', '会話を削除')}
        message={`${t('删除会移除此对话及其本地会话文件，且无法撤销。', 'Deleting removes this conversation and its local session files. This cannot be undone.', '削除すると、この会話とローカルのセッションファイルが消え、元に戻せません。')}\n${t('对话', 'Conversation', '会話')}: ${deleteTarget ? conversationTitle(deleteTarget.title, uiLanguage) : ''}`}
        cancelLabel={t('取消', 'Cancel', 'キャンセル')}
        confirmLabel={t('删除对话', 'Delete conversation', '会話を削除')}
        closeLabel={t('关闭', 'Close', '閉じる')}
        loading={deleteBusy}
        error={deleteError}
        onClose={() => setDeleteTarget(null)}
        onConfirm={() => void confirmDelete()}
      />
    </aside>
  );
}
