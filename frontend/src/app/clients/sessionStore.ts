// The session store client: the page's one door to the chat sessions the core keeps in
// session folders. It caches summaries, full sessions, image assets and folder mounts,
// runs every write in order, keeps the current session across restarts, names sessions and
// moves the sessions an earlier version kept in page storage into the core. Outside the
// desktop shell it keeps sessions in page storage instead.
import { invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import {
  copyFolderMounts,
  copyImageAssets,
  copySession,
  copySummary,
  normalizeFolderMounts,
  normalizeImageAssets,
  normalizeSessionSummaries,
  normalizeStoredSession,
  toBool,
} from '../model/chatRecords';
import { redactSessionForSave } from '../model/redaction';
import type { ChatMessage, SessionFolderMount, SessionImageAsset, SessionIndexEntry, StoredChatSession } from '../model/types';
import { withAuthRetry } from './auth';

export const SESSIONS_KEY = 'patent-agent-sessions';
export const CURRENT_SESSION_KEY = 'patent-agent-current-session';
export const DEFAULT_TITLE = 'New Task';
const DEFAULT_TITLES = new Set([DEFAULT_TITLE, 'New Chat', 'New session']);
const ATTACHMENT_TITLE_LENGTH = 24;
const TITLE_ATTEMPTS = 4;
const RECONCILE_IDLE_TIMEOUT_MS = 3_000;
const RECONCILE_FALLBACK_DELAY_MS = 1_500;

export interface MigrationResult {
  migratedCount: number;
  failedCount: number;
  failedSessionIds: string[];
}

type TitleListener = (sessionId: string, title: string) => void;

// ---- module state ------------------------------------------------------------------------

const summaries = new Map<string, SessionIndexEntry>();
let loaded = false;
const fullSessions = new Map<string, StoredChatSession>();
const pendingLoads = new Map<string, Promise<StoredChatSession | null>>();
const imageAssets = new Map<string, SessionImageAsset[]>();
const pendingImageAssets = new Map<string, Promise<SessionImageAsset[]>>();
const folderMounts = new Map<string, SessionFolderMount[]>();
const pendingFolderMounts = new Map<string, Promise<SessionFolderMount[]>>();
const versions = new Map<string, number>();
const newSessions = new Set<string>();
let writeQueue: Promise<void> = Promise.resolve();
let listLoad: Promise<void> | undefined;
let reconcileScheduled = false;
let reconcileRunning: Promise<void> | undefined;
const titleListeners = new Set<TitleListener>();

const versionOf = (id: string) => versions.get(id) ?? 0;
const bump = (id: string) => versions.set(id, versionOf(id) + 1);

/** Runs `write` after every write queued before it has settled, whatever its outcome. */
function enqueueWrite<T>(write: () => Promise<T>): Promise<T> {
  const run = writeQueue.then(write);
  writeQueue = run.then(
    () => undefined,
    () => undefined,
  );
  return run;
}

/** Test hook: back to the state of a new page. */
export function resetSessionStore(): void {
  summaries.clear();
  loaded = false;
  fullSessions.clear();
  pendingLoads.clear();
  imageAssets.clear();
  pendingImageAssets.clear();
  folderMounts.clear();
  pendingFolderMounts.clear();
  versions.clear();
  newSessions.clear();
  writeQueue = Promise.resolve();
  listLoad = undefined;
  reconcileScheduled = false;
  reconcileRunning = undefined;
  titleListeners.clear();
}

// ---- titles --------------------------------------------------------------------------------

export function isDefaultTitle(title: string | null | undefined): boolean {
  return DEFAULT_TITLES.has((title ?? '').trim());
}

/** An attachment name as a title: its first 24 code points, trimmed. */
function attachmentTitle(name: string): string {
  return [...name].slice(0, ATTACHMENT_TITLE_LENGTH).join('').trim();
}

const firstAttachmentName = (message: ChatMessage | undefined) => {
  const name = message?.attachments?.find((a) => (a.name ?? '').trim() !== '')?.name;
  return name ? attachmentTitle(name) : '';
};

/** The title of a new conversation before one is generated. */
export function placeholderTitle(messages: readonly ChatMessage[]): string {
  const first = messages.find((m) => m.role === 'user');
  if (!first || (first.content ?? '').trim() !== '') return DEFAULT_TITLE;
  return firstAttachmentName(first) || DEFAULT_TITLE;
}

/** The title used when none could be generated: the text, else the first attachment's name. */
export function fallbackTitle(message: ChatMessage): string {
  const text = (message.content ?? '').replace(/\s+/g, ' ').trim();
  return text || firstAttachmentName(message) || DEFAULT_TITLE;
}

/** Whether a title is only a stand-in that a generated title should replace. */
export function isPlaceholderTitleFor(title: string | null | undefined, message: ChatMessage): boolean {
  const t = (title ?? '').trim();
  return t !== '' && (isDefaultTitle(t) || t === placeholderTitle([message]) || t === fallbackTitle(message));
}

export function onTitleChange(listener: TitleListener): () => void {
  titleListeners.add(listener);
  return () => titleListeners.delete(listener);
}

function announceTitle(id: string, title: string): void {
  for (const listener of [...titleListeners]) {
    try {
      listener(id, title);
    } catch (error) {
      console.error('Session title listener failed:', error);
    }
  }
}

/** Generates a title with the model: four attempts, then the fallback title. Never throws. */
export async function generateSessionTitle(message: ChatMessage, sessionId: string, uiLanguage: string): Promise<string> {
  const attachments = (message.attachments ?? [])
    .filter((a) => (a.name ?? '').trim() !== '')
    .map((a) => ({ name: a.name.trim(), mime_type: a.mimeType ?? null }));
  const request: Record<string, unknown> = { session_id: sessionId, content: message.content ?? '', ui_language: uiLanguage };
  if (attachments.length > 0) request.attachments = attachments;
  for (let attempt = 0; attempt < TITLE_ATTEMPTS; attempt++) {
    try {
      const answer = await withAuthRetry(() => invokeCommand<{ title?: unknown }>('generate_chat_session_title', { request }), false);
      const title = typeof answer?.title === 'string' ? answer.title.replace(/\s+/g, ' ').trim() : '';
      if (title !== '' && !isDefaultTitle(title)) return title;
    } catch (error) {
      console.warn('Session title generation failed:', errorMessageOf(error));
    }
  }
  return fallbackTitle(message);
}

// ---- page storage (browser mode and the legacy list) -----------------------------------------

function readLocalList(): StoredChatSession[] {
  let raw: string | null;
  try {
    raw = localStorage.getItem(SESSIONS_KEY);
  } catch (error) {
    console.error('Failed to read stored sessions:', error);
    return [];
  }
  if (raw === null) return [];
  try {
    const value: unknown = JSON.parse(raw);
    if (Array.isArray(value)) return value.map(normalizeStoredSession).filter((s): s is StoredChatSession => s !== null);
    console.error('Stored sessions are not a list; ignoring them');
  } catch (error) {
    console.error('Stored sessions do not parse; ignoring them:', error);
  }
  return [];
}

function isQuotaError(error: unknown): boolean {
  if (!(error instanceof Error) && !(typeof error === 'object' && error !== null)) return false;
  const e = error as { name?: string; code?: number };
  return e.name === 'QuotaExceededError' || e.name === 'NS_ERROR_DOM_QUOTA_REACHED' || e.code === 22 || e.code === 1014;
}

/** Writes the list, evicting the oldest sessions (unstarred first) while the quota refuses it. */
function writeLocalList(list: StoredChatSession[]): boolean {
  const sessions = list.slice();
  for (;;) {
    try {
      localStorage.setItem(SESSIONS_KEY, JSON.stringify(sessions));
      return true;
    } catch (error) {
      if (!isQuotaError(error) || sessions.length === 0) {
        console.error('Failed to store sessions:', error);
        return false;
      }
      const age = (s: StoredChatSession) => (Number.isFinite(s.updatedAt) ? s.updatedAt : 0);
      const pool = sessions.some((s) => !s.starred) ? sessions.filter((s) => !s.starred) : sessions;
      const oldest = pool.reduce((a, b) => (age(b) < age(a) ? b : a));
      console.warn(`Storage quota reached: dropping session ${oldest.id} (${oldest.title})`);
      sessions.splice(sessions.indexOf(oldest), 1);
    }
  }
}

const summaryOf = (s: StoredChatSession, usage?: SessionIndexEntry['usage']): SessionIndexEntry => ({
  id: s.id,
  title: s.title,
  createdAt: s.createdAt,
  updatedAt: s.updatedAt,
  messageCount: s.messages.length,
  starred: Boolean(s.starred),
  ...(usage ? { usage } : {}),
});

const byNewest = (a: SessionIndexEntry, b: SessionIndexEntry) => b.updatedAt - a.updatedAt;

// ---- current session ---------------------------------------------------------------------------

export function getCurrentSessionId(): string | null {
  try {
    return localStorage.getItem(CURRENT_SESSION_KEY);
  } catch (error) {
    console.warn('Failed to read the current session:', error);
    return null;
  }
}

export function setCurrentSessionId(id: string | null): void {
  try {
    if (id) localStorage.setItem(CURRENT_SESSION_KEY, id);
    else localStorage.removeItem(CURRENT_SESSION_KEY);
  } catch (error) {
    console.warn('Failed to store the current session:', error);
  }
}

// ---- listing ------------------------------------------------------------------------------

function replaceAllSummaries(list: SessionIndexEntry[]): void {
  summaries.clear();
  for (const entry of list) summaries.set(entry.id, copySummary(entry));
  const keep = (id: string) => summaries.has(id) || newSessions.has(id);
  for (const id of [...fullSessions.keys()]) if (!keep(id)) fullSessions.delete(id);
  for (const map of [pendingLoads, imageAssets, pendingImageAssets, folderMounts, pendingFolderMounts, versions]) {
    for (const id of [...map.keys()]) if (!summaries.has(id)) map.delete(id);
  }
  loaded = true;
}

function mergeSummaries(list: SessionIndexEntry[]): void {
  for (const entry of list) {
    const before = summaries.get(entry.id);
    const next = copySummary(entry);
    if (!next.usage && before?.usage) next.usage = before.usage;
    summaries.set(entry.id, next);
  }
  loaded = true;
}

function loadList(): Promise<void> {
  listLoad ??= invokeCommand('list_chat_sessions')
    .then((list) => replaceAllSummaries(normalizeSessionSummaries(list)))
    .finally(() => {
      listLoad = undefined;
    });
  return listLoad;
}

/** All summaries, newest first, after the writes queued so far (loaded when forced or not yet). */
export async function listSessions(force = false): Promise<SessionIndexEntry[]> {
  if (!isDesktopRuntime()) return listSessionsNow();
  await writeQueue;
  if (force || !loaded) await loadList();
  return [...summaries.values()].map(copySummary).sort(byNewest);
}

export function listSessionsNow(): SessionIndexEntry[] {
  if (!isDesktopRuntime()) return readLocalList().map((s) => summaryOf(s)).sort(byNewest);
  return [...summaries.values()].map(copySummary).sort(byNewest);
}

/** Schedules one background reconcile with the session folders, when the page is idle. */
function scheduleReconcile(): void {
  if (reconcileScheduled || reconcileRunning) return;
  reconcileScheduled = true;
  const run = () => {
    reconcileScheduled = false;
    const queued = writeQueue;
    reconcileRunning = (async () => {
      await queued;
      const list = await invokeCommand('reconcile_chat_sessions');
      mergeSummaries(normalizeSessionSummaries(list));
    })()
      .catch((error) => console.warn('Session reconcile failed:', errorMessageOf(error)))
      .finally(() => {
        reconcileRunning = undefined;
      });
  };
  const idle = (globalThis as { requestIdleCallback?: (cb: () => void, o: { timeout: number }) => number }).requestIdleCallback;
  if (idle) idle(run, { timeout: RECONCILE_IDLE_TIMEOUT_MS });
  else setTimeout(run, RECONCILE_FALLBACK_DELAY_MS);
}

/** Start of the page (desktop): legacy migration, the full list, then a background reconcile. */
export async function bootstrapSessionStore(): Promise<MigrationResult> {
  if (!isDesktopRuntime()) return { migratedCount: 0, failedCount: 0, failedSessionIds: [] };
  const migration = await migrateLegacySessions();
  await loadList();
  scheduleReconcile();
  return migration;
}

// ---- reading --------------------------------------------------------------------------------

export function getSessionNow(id: string): StoredChatSession | null {
  if (!isDesktopRuntime()) {
    const found = readLocalList().find((s) => s.id === id);
    return found ?? null;
  }
  const session = fullSessions.get(id);
  return session ? copySession(session) : null;
}

export function getSummaryNow(id: string): SessionIndexEntry | null {
  if (!isDesktopRuntime()) {
    const found = readLocalList().find((s) => s.id === id);
    return found ? summaryOf(found) : null;
  }
  const summary = summaries.get(id);
  return summary ? copySummary(summary) : null;
}

/** The full session: cached, or one shared `get_chat_session`; none when a write overtook the load. */
export async function loadStoredSession(id: string): Promise<StoredChatSession | null> {
  if (!isDesktopRuntime()) return getSessionNow(id);
  const cached = fullSessions.get(id);
  if (cached) return copySession(cached);
  if (!summaries.has(id)) return null;
  let pending = pendingLoads.get(id);
  if (!pending) {
    const version = versionOf(id);
    pending = invokeCommand('get_chat_session', { sessionId: id })
      .then((raw) => {
        const session = normalizeStoredSession(raw);
        if (!session || versionOf(id) !== version || !summaries.has(id)) return null;
        fullSessions.set(id, session);
        summaries.set(id, summaryOf(session, summaries.get(id)?.usage));
        return session;
      })
      .finally(() => {
        if (pendingLoads.get(id) === pending) pendingLoads.delete(id);
      });
    pendingLoads.set(id, pending);
  }
  const session = await pending;
  return session ? copySession(session) : null;
}

export const cachedImageAssets = (id: string) => copyImageAssets(imageAssets.get(id) ?? []);
export const cachedFolderMounts = (id: string) => copyFolderMounts(folderMounts.get(id) ?? []);

function sharedLoad<T>(
  id: string,
  force: boolean,
  cache: Map<string, T[]>,
  pending: Map<string, Promise<T[]>>,
  command: string,
  normalize: (raw: unknown) => T[],
  copy: (list: T[]) => T[],
): Promise<T[]> {
  if (!isDesktopRuntime()) return Promise.resolve([]);
  const cached = cache.get(id);
  if (cached && !force) return Promise.resolve(copy(cached));
  let running = pending.get(id);
  if (!running) {
    running = invokeCommand(command, { sessionId: id })
      .then((raw) => {
        const list = normalize(Array.isArray(raw) ? raw : []);
        cache.set(id, list);
        return list;
      })
      .finally(() => {
        if (pending.get(id) === running) pending.delete(id);
      });
    pending.set(id, running);
  }
  return running.then(copy);
}

export const loadImageAssets = (id: string, force = false) =>
  sharedLoad(id, force, imageAssets, pendingImageAssets, 'get_session_image_assets', normalizeImageAssets, copyImageAssets);

export const loadFolderMounts = (id: string, force = false) =>
  sharedLoad(id, force, folderMounts, pendingFolderMounts, 'get_session_folder_mounts', normalizeFolderMounts, copyFolderMounts);

export async function setFolderMounts(id: string, keepMountIds: readonly string[]): Promise<SessionFolderMount[]> {
  const ids = [...new Set(keepMountIds.map((m) => m.trim()).filter((m) => m !== ''))];
  const mounts = normalizeFolderMounts(await invokeCommand('set_session_folder_mounts', { sessionId: id, keepMountIds: ids }));
  folderMounts.set(id, mounts);
  return copyFolderMounts(mounts);
}

export async function pickAndAddFolderMounts(id: string): Promise<SessionFolderMount[]> {
  const mounts = normalizeFolderMounts(await invokeCommand('pick_and_add_session_folder_mounts', { sessionId: id }));
  folderMounts.set(id, mounts);
  return copyFolderMounts(mounts);
}

// ---- writing ---------------------------------------------------------------------------------

function chooseTitle(session: StoredChatSession): string {
  let title = session.title;
  if (isDefaultTitle(title) && session.messages.length > 0) title = placeholderTitle(session.messages);
  if (isDesktopRuntime() && isDefaultTitle(title)) {
    const earlier = [fullSessions.get(session.id)?.title, summaries.get(session.id)?.title].find(
      (t) => t !== undefined && !isDefaultTitle(t),
    );
    if (earlier !== undefined) title = earlier;
  }
  return title;
}

/** Saves a session (redacted); writes reach the core in the order they were asked for. */
export function saveSession(session: StoredChatSession, touchUpdatedAt = true): Promise<void> {
  const title = chooseTitle(session);
  const record = redactSessionForSave({
    ...copySession(session),
    title,
    updatedAt: touchUpdatedAt ? Date.now() : session.updatedAt,
    contextUsage: session.contextUsage ? { ...session.contextUsage } : null,
    selectedModelId: session.selectedModelId ?? null,
    starred: toBool(session.starred),
  });
  if (title !== session.title) announceTitle(session.id, title);
  if (!isDesktopRuntime()) {
    const list = readLocalList();
    const at = list.findIndex((s) => s.id === record.id);
    if (at >= 0) list[at] = record;
    else list.push(record);
    return writeLocalList(list) ? Promise.resolve() : Promise.reject(new Error('Failed to store the session'));
  }
  loaded = true;
  bump(record.id);
  fullSessions.set(record.id, record);
  newSessions.delete(record.id);
  summaries.set(record.id, summaryOf(record, summaries.get(record.id)?.usage));
  const sent = copySession(record);
  return enqueueWrite(async () => {
    await invokeCommand('save_chat_session', { request: { session: sent } });
  });
}

export async function toggleStar(id: string): Promise<void> {
  const session = await loadStoredSession(id);
  if (!session) return;
  await saveSession({ ...session, starred: !session.starred });
}

export async function renameSession(id: string, title: string): Promise<void> {
  const session = await loadStoredSession(id);
  if (!session) return;
  announceTitle(id, title);
  await saveSession({ ...session, title, updatedAt: Date.now() }, false);
}

export function deleteStoredSession(id: string): Promise<void> {
  newSessions.delete(id);
  if (!isDesktopRuntime()) {
    writeLocalList(readLocalList().filter((s) => s.id !== id));
    if (getCurrentSessionId() === id) setCurrentSessionId(null);
    return Promise.resolve();
  }
  loaded = true;
  bump(id);
  const full = fullSessions.get(id);
  const summary = summaries.get(id);
  for (const map of [fullSessions, summaries, imageAssets, folderMounts, pendingLoads, pendingImageAssets, pendingFolderMounts]) {
    map.delete(id);
  }
  return enqueueWrite(async () => {
    try {
      await invokeCommand('delete_chat_session', { sessionId: id });
    } catch (error) {
      if (full && !fullSessions.has(id)) fullSessions.set(id, full);
      if (summary && !summaries.has(id)) summaries.set(id, summary);
      throw error;
    }
    if (getCurrentSessionId() === id) setCurrentSessionId(null);
  });
}

function newSessionId(): string {
  const random = Math.random().toString(36).slice(2).padEnd(7, '0').slice(0, 7);
  return `session-${Date.now()}-${random}`;
}

function blankSession(id: string, title: string): StoredChatSession {
  const now = Date.now();
  return {
    id,
    title,
    createdAt: now,
    updatedAt: now,
    messages: [],
    progressByMessageId: {},
    operationSnapshotsByMessageId: {},
    contextUsage: null,
    selectedModelId: null,
    starred: false,
  };
}

/** A new, unsaved session that becomes the current one. */
export function createSession(): StoredChatSession {
  const session = blankSession(newSessionId(), DEFAULT_TITLE);
  newSessions.add(session.id);
  if (isDesktopRuntime()) fullSessions.set(session.id, session);
  setCurrentSessionId(session.id);
  return copySession(session);
}

/** The session of a fixed id, created (and saved in the background) when it does not exist. */
export function ensureSession(id: string | null | undefined, title = DEFAULT_TITLE): StoredChatSession {
  if (!id || id.trim() === '') return createSession();
  const cached = isDesktopRuntime() ? fullSessions.get(id) : readLocalList().find((s) => s.id === id);
  if (cached) return copySession(cached);
  const summary = getSummaryNow(id);
  if (summary) return { ...blankSession(id, summary.title), createdAt: summary.createdAt, updatedAt: summary.updatedAt, starred: summary.starred };
  const session = blankSession(id, title);
  saveSession(session, false).catch((error) => console.warn(`Failed to save session ${id}:`, errorMessageOf(error)));
  return copySession(session);
}

// ---- legacy migration ----------------------------------------------------------------------

/** Moves the sessions of page storage into the core; the failed ones stay in page storage. */
export async function migrateLegacySessions(): Promise<MigrationResult> {
  const result: MigrationResult = { migratedCount: 0, failedCount: 0, failedSessionIds: [] };
  if (!isDesktopRuntime()) return result;
  let present = false;
  try {
    present = localStorage.getItem(SESSIONS_KEY) !== null;
  } catch {
    present = false;
  }
  if (!present) return result;
  const legacy = readLocalList();
  const failed: StoredChatSession[] = [];
  for (const session of legacy) {
    try {
      await invokeCommand('save_chat_session', { request: { session: { ...session, starred: toBool(session.starred) } } });
      result.migratedCount++;
    } catch (error) {
      console.warn(`Failed to migrate session ${session.id}:`, errorMessageOf(error));
      failed.push(session);
      result.failedSessionIds.push(session.id);
    }
  }
  result.failedCount = failed.length;
  try {
    if (failed.length === 0) localStorage.removeItem(SESSIONS_KEY);
    else localStorage.setItem(SESSIONS_KEY, JSON.stringify(failed));
  } catch (error) {
    console.warn('Failed to update the legacy session list:', error);
  }
  return result;
}

/** The line the chat view shows when sessions failed to move. */
export function migrationFailureText(result: MigrationResult): string | null {
  if (result.failedCount === 0) return null;
  return `Migrated ${result.migratedCount} legacy conversation(s), but ${result.failedCount} failed. Please retry migration or delete corrupted legacy entries.`;
}
