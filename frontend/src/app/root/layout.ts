// The main window's small rules: the sidebar width and its storage, the feedback text, the
// drawer toggle, the chat title, the title bar's double press, the sidebar refresh that
// completed tool calls ask for, the usage meter's numbers and the viewport-height variable.
import type { ProgressItem } from '../model/types';
import { conversationTitle } from '../sidebar/sidebarText';
import type { UiLanguage } from '../../shared/language';

// ---- sidebar width ------------------------------------------------------------------------------

export const SIDEBAR_WIDTH_KEY = 'halvet.sidebar.width.v1';
export const SIDEBAR_MIN_WIDTH = 280;
export const SIDEBAR_MAX_WIDTH = 520;
export const SIDEBAR_DEFAULT_WIDTH = 300;
export const SIDEBAR_WIDE_DEFAULT_WIDTH = 320;

export function clampSidebarWidth(width: number): number {
  if (!Number.isFinite(width)) return SIDEBAR_DEFAULT_WIDTH;
  return Math.min(SIDEBAR_MAX_WIDTH, Math.max(SIDEBAR_MIN_WIDTH, Math.round(width)));
}

/** The stored width (clamped), or the default of the window state when absent or unreadable. */
export function readSidebarWidth(storage: Pick<Storage, 'getItem'> | null, windowIsLarge: boolean): number {
  const fallback = windowIsLarge ? SIDEBAR_WIDE_DEFAULT_WIDTH : SIDEBAR_DEFAULT_WIDTH;
  try {
    const raw = storage?.getItem(SIDEBAR_WIDTH_KEY);
    if (raw == null || raw.trim() === '') return fallback;
    const value = Number(raw);
    return Number.isFinite(value) ? clampSidebarWidth(value) : fallback;
  } catch (error) {
    console.warn('Failed to read the sidebar width:', error);
    return fallback;
  }
}

export function writeSidebarWidth(storage: Pick<Storage, 'setItem'> | null, width: number): void {
  try {
    storage?.setItem(SIDEBAR_WIDTH_KEY, String(clampSidebarWidth(width)));
  } catch (error) {
    console.warn('Failed to store the sidebar width:', error);
  }
}

// ---- feedback -----------------------------------------------------------------------------------

export const FEEDBACK_LIMIT = 2000;

export const cutFeedback = (text: string) => text.slice(0, FEEDBACK_LIMIT);

/** The `app.feedback` properties; none for a blank text. */
export function feedbackPayload(text: string, uiLanguage: string, sessionId: string | null | undefined): Record<string, unknown> | null {
  const trimmed = cutFeedback(text.trim());
  if (trimmed === '') return null;
  const payload: Record<string, unknown> = { feedback_text: trimmed, ui_language: uiLanguage };
  if (sessionId) payload.session_id = sessionId;
  return payload;
}

// ---- drawers ----------------------------------------------------------------------------------------

export type DrawerKey = 'skills' | 'mcp' | 'memory' | 'automation' | 'outputs';
export const DRAWER_CLOSE_DELAY_MS = 220;

/** The same key closes the drawer; another key replaces it. */
export const nextDrawer = (current: DrawerKey | null, requested: DrawerKey): DrawerKey | null => (current === requested ? null : requested);

export type RefreshTarget = 'skills' | 'mcp' | 'memory' | 'automation' | 'outputs' | 'system' | 'mentions' | 'sessions';
export const REFRESH_TARGETS: readonly RefreshTarget[] = ['skills', 'mcp', 'memory', 'automation', 'outputs', 'system', 'mentions', 'sessions'];
export type RefreshTokens = Record<RefreshTarget, number>;

export const initialRefreshTokens = (): RefreshTokens =>
  Object.fromEntries(REFRESH_TARGETS.map((t) => [t, 0])) as RefreshTokens;

export function bumpRefreshTokens(tokens: RefreshTokens, targets: readonly RefreshTarget[] = REFRESH_TARGETS): RefreshTokens {
  const next = { ...tokens };
  for (const target of targets) next[target] += 1;
  return next;
}

/** What a drawer's change refreshes. */
export const DRAWER_REFRESH: Record<DrawerKey, readonly RefreshTarget[]> = {
  skills: ['skills', 'mentions'],
  mcp: ['mcp', 'mentions', 'system'],
  memory: ['memory'],
  automation: ['automation'],
  outputs: ['outputs'],
};

// ---- chat title ---------------------------------------------------------------------------------------

/** The title above the conversation: a placeholder title reads "New Task" in the page's language; none stays none. */
export const shownChatTitle = (title: string | null | undefined, language: UiLanguage) => (title ? conversationTitle(title, language) : '');

// ---- title bar ---------------------------------------------------------------------------------------

export const TITLE_BAR_DOUBLE_PRESS_MS = 300;

/** Presses on the drag area: a second one within 300 ms toggles maximise, any other starts a drag. */
export function createTitleBarPressClassifier(now: () => number = Date.now) {
  let last: number | null = null;
  return (): 'drag' | 'toggle-maximize' => {
    const at = now();
    if (last !== null && at - last <= TITLE_BAR_DOUBLE_PRESS_MS) {
      last = null;
      return 'toggle-maximize';
    }
    last = at;
    return 'drag';
  };
}

// ---- sidebar refresh from tool results -----------------------------------------------------------------

const MCP_ACTIONS = new Set(['install', 'enable', 'disable', 'delete']);
const SKILL_ACTIONS = new Set(['create', 'update', 'install', 'enable', 'disable', 'delete']);

function actionOf(item: ProgressItem): string {
  const args = item.args;
  if (args && typeof args === 'object' && !Array.isArray(args)) {
    const action = (args as Record<string, unknown>).action;
    if (typeof action === 'string') return action.trim().toLowerCase();
  }
  return '';
}

const isCompleted = (item: ProgressItem) => item.status === 'completed';

/** The refresh targets a completed tool call asks for; none for other calls. */
export function refreshTargetsOf(item: ProgressItem): readonly RefreshTarget[] {
  if (!item.toolCallId || !isCompleted(item)) return [];
  const action = actionOf(item);
  if (item.toolName === 'mcp' && MCP_ACTIONS.has(action)) return ['mcp', 'mentions', 'system'];
  if (item.toolName === 'skills' && SKILL_ACTIONS.has(action)) return ['skills', 'mentions'];
  return [];
}

/**
 * Follows the progress history of the shown session: each completed call refreshes once; the
 * calls already present when the session changes are taken as handled.
 */
export function createToolRefreshTracker() {
  const handled = new Set<string>();
  let session: string | null | undefined;
  return (sessionId: string | null, history: readonly ProgressItem[]): RefreshTarget[] => {
    const switched = sessionId !== session;
    session = sessionId;
    const targets = new Set<RefreshTarget>();
    for (const item of history) {
      const wanted = refreshTargetsOf(item);
      if (wanted.length === 0 || handled.has(item.toolCallId!)) continue;
      handled.add(item.toolCallId!);
      if (!switched) for (const target of wanted) targets.add(target);
    }
    return [...targets];
  };
}

// ---- usage meter -------------------------------------------------------------------------------------

export const USAGE_REFRESH_MS = 60_000;
export const USAGE_FETCH_FAILED = 'Failed to fetch usage info';

export interface UsageView {
  dailySpend: number;
  dailySpendLimit: number | null;
  ratioLabel: string;
  progressValue: number | null;
}

const withCommas = (value: number) => value.toLocaleString('en-US', { maximumFractionDigits: 2 });

export function usageFromResponse(raw: Record<string, unknown> | null | undefined): UsageView | null {
  const spend = raw?.daily_spend;
  if (typeof spend !== 'number' || !Number.isFinite(spend) || spend < 0) return null;
  const limit = raw?.daily_spend_limit;
  if (typeof limit !== 'number' || !Number.isFinite(limit) || limit < 0) {
    return { dailySpend: spend, dailySpendLimit: null, ratioLabel: `${withCommas(spend)}/∞`, progressValue: null };
  }
  const progress = limit === 0 ? (spend > 0 ? 100 : 0) : Math.min(100, Math.max(0, (spend / limit) * 100));
  return { dailySpend: spend, dailySpendLimit: limit, ratioLabel: `${withCommas(spend)}/${withCommas(limit)}`, progressValue: progress };
}

// ---- viewport height ------------------------------------------------------------------------------------

export const VIEWPORT_HEIGHT_VARIABLE = '--app-viewport-height';

/** Keeps `--app-viewport-height` at the window's inner height; returns the uninstaller. */
export function installViewportHeight(win: Window = window): () => void {
  const apply = () => {
    let height = win.innerHeight;
    if (!(height > 0)) height = win.visualViewport?.height ?? 0;
    if (height > 0) win.document.documentElement.style.setProperty(VIEWPORT_HEIGHT_VARIABLE, `${Math.round(height)}px`);
  };
  apply();
  const frames: number[] = [];
  frames.push(win.requestAnimationFrame(() => {
    apply();
    frames.push(win.requestAnimationFrame(apply));
  }));
  const onVisibility = () => {
    if (win.document.visibilityState === 'visible') apply();
  };
  win.addEventListener('resize', apply);
  win.addEventListener('focus', apply);
  win.document.addEventListener('visibilitychange', onVisibility);
  win.visualViewport?.addEventListener('resize', apply);
  return () => {
    for (const frame of frames) win.cancelAnimationFrame(frame);
    win.removeEventListener('resize', apply);
    win.removeEventListener('focus', apply);
    win.document.removeEventListener('visibilitychange', onVisibility);
    win.visualViewport?.removeEventListener('resize', apply);
  };
}
