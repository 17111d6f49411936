// The chat controller's records: what it keeps per session, per session's requests and per
// turn request, the constants of its timers, and the pure helpers that build message texts.
import type { PermissionMode } from '../model/turnOptions';
import type { ChatMessage, ContextSnippet, ContextUsage, MessageAttachment, ProgressItem, SessionFolderMount, SessionImageAsset } from '../model/types';
import type { UiLanguage } from '../../shared/language';

export const DEFAULT_CONCURRENCY_LIMIT = 3;
export const RETRY_DELAY_MS = 300;
export const DISPATCH_POLL_MS = 800;
export const REDRAW_THROTTLE_MS = 80;
export const DEFERRED_SAVE_MS = 2_000;
export const RECONCILE_INTERVAL_MS = 10_000;

export const UNKNOWN_ERROR = 'Unknown error';
export const NO_ACTIVE_SESSION = 'No active session';
export const EDIT_FAILED_PREFIX = 'Unable to edit last message: ';
export const CLEAR_REFUSED = 'Cannot clear a conversation with running or queued tasks.';
export const DELETE_REFUSED = 'This conversation has running or queued tasks. Stop and clear the queue before deleting.';
export const DELETE_FAILED_PREFIX = 'Failed to delete session files: ';
export const EXPORT_OUTSIDE_SHELL = 'Export is only supported in the desktop app runtime.';
export const EXPORT_NO_SESSION = 'No active session to export.';
export const SCHEDULED_FALLBACK_TITLE = 'Scheduled Task';
const EMPTY_RESPONSE_MARKER = 'EMPTY_MODEL_RESPONSE_ROOT_CAUSE:';
const RATE_LIMIT_MARKER = 'E_RATE_LIMIT:';

export type TurnStatus = 'queued' | 'running' | 'stalled' | 'waiting_input' | 'done' | 'error' | 'interrupted' | 'stopped';
export type FinalStatus = 'done' | 'error' | 'interrupted' | 'stopped';
export const LIVE_STATUSES: ReadonlySet<TurnStatus> = new Set(['running', 'stalled', 'waiting_input']);

export type Payload = Record<string, unknown>;

export interface FlowContext {
  kind?: string;
  [key: string]: unknown;
}

export interface SessionChatState {
  messages: ChatMessage[];
  folderMounts: SessionFolderMount[];
  imageAssets: SessionImageAsset[];
  progressByMessageId: Map<string, ProgressItem[]>;
  activeRequestId: string | null;
  activeProgress: ProgressItem | null;
  activeProgressHistory: ProgressItem[];
  pendingAsk: Payload | null;
  pendingApproval: Payload | null;
  error: string | null;
  selectedModelId: string | null;
  selectedModelDirty: boolean;
}

export interface SessionRequestState {
  runningRequestId: string | null;
  queuedRequestIds: string[];
  pendingAskRequestId: string | null;
  pendingApprovalRequestId: string | null;
  runningStatus: TurnStatus | null;
  runningStartedAt: number | null;
  runningWaitingDurationMs: number;
  runningWaitingStartedAt: number | null;
}

export interface TurnRequest {
  requestId: string;
  sessionId: string;
  assistantMessageId: string;
  userMessageId: string;
  baseMessages: ChatMessage[];
  askSeen: boolean;
  flowContext: FlowContext | null;
  permissionMode: PermissionMode;
  selectedModelId: string | null;
  uiLanguage: UiLanguage | null;
}

export interface TurnStatusRecord {
  requestId: string;
  sessionId: string;
  assistantMessageId: string;
  status: TurnStatus;
  createdAt: number;
  startedAt?: number;
  waitingStartedAt?: number;
  waitingDurationMs: number;
  finishedAt?: number;
  error?: string;
}

export interface GlobalTaskStats {
  running: number;
  /** Of the running ones, the runs of scheduled tasks. */
  scheduledRunning: number;
  queued: number;
  limit: number;
}

export interface ScheduledContext {
  task_id: string;
  run_id: string;
}

export function emptyChatState(): SessionChatState {
  return {
    messages: [],
    folderMounts: [],
    imageAssets: [],
    progressByMessageId: new Map(),
    activeRequestId: null,
    activeProgress: null,
    activeProgressHistory: [],
    pendingAsk: null,
    pendingApproval: null,
    error: null,
    selectedModelId: null,
    selectedModelDirty: false,
  };
}

export function emptyRequestState(): SessionRequestState {
  return {
    runningRequestId: null,
    queuedRequestIds: [],
    pendingAskRequestId: null,
    pendingApprovalRequestId: null,
    runningStatus: null,
    runningStartedAt: null,
    runningWaitingDurationMs: 0,
    runningWaitingStartedAt: null,
  };
}

/** A new id: the prefix, "-" and a random UUID (or the time and eight base-36 characters). */
export function newId(prefix: 'user' | 'assistant' | 'req', now = Date.now()): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return `${prefix}-${uuid}`;
  const random = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `${prefix}-${now}-${random}`;
}

/** The limit from `get_app_paths`: a positive integer (a number floored, a string parsed), else none. */
export function parseConcurrencyLimit(value: unknown): number | null {
  let n: number;
  if (typeof value === 'number') n = Math.floor(value);
  else if (typeof value === 'string' && /^\s*[+-]?\d+\s*$/.test(value)) n = Number.parseInt(value, 10);
  else return null;
  return Number.isFinite(n) && n > 0 ? n : null;
}

const lastSegment = (path: string) => {
  const parts = path.split(/[\\/]/);
  return (parts[parts.length - 1] ?? '').trim();
};

/** Attachments with a non-blank path, trimmed, each with a name. */
export function cleanAttachments(list: readonly MessageAttachment[] | undefined | null): MessageAttachment[] {
  const out: MessageAttachment[] = [];
  for (const a of list ?? []) {
    const path = typeof a?.path === 'string' ? a.path.trim() : '';
    if (path === '') continue;
    const name = (typeof a.name === 'string' ? a.name.trim() : '') || lastSegment(path) || 'file';
    out.push({ ...a, path, name });
  }
  return out;
}

/** Snippets with their text trimmed; empty ones dropped. */
export function cleanSnippets(list: readonly ContextSnippet[] | undefined | null): ContextSnippet[] {
  const out: ContextSnippet[] = [];
  for (const s of list ?? []) {
    const text = typeof s?.text === 'string' ? s.text.trim() : '';
    if (text !== '') out.push({ ...s, text });
  }
  return out;
}

/** A message's text as the core receives it: the content and the block of its selected snippets. */
export function messageTextWithSnippets(message: Pick<ChatMessage, 'content' | 'contextSnippets'>): string {
  const content = (message.content ?? '').trim();
  const snippets = cleanSnippets(message.contextSnippets);
  if (snippets.length === 0) return content;
  const entries = snippets.map((s, i) => {
    const source: string[] = [];
    if (s.sourceRole) source.push(`${s.sourceRole} message`);
    if (s.sourceMessageId) source.push(s.sourceMessageId);
    const head = `${i + 1}. Selected text${source.length > 0 ? ` (${source.join(', ')})` : ''}:`;
    return [head, ...s.text.split(/\r?\n/).map((line) => `   ${line}`)].join('\n');
  });
  const block = `Selected conversation context:\n\n${entries.join('\n\n')}`;
  return content === '' ? block : `${content}\n\n${block}`;
}

/** The attachments of a request message: {name, path, size, mimeType}; none when empty. */
export function requestAttachments(list: readonly MessageAttachment[] | undefined): Payload[] | undefined {
  const cleaned = cleanAttachments(list);
  if (cleaned.length === 0) return undefined;
  return cleaned.map((a) => {
    const out: Payload = { name: a.name, path: a.path };
    if (a.size !== undefined) out.size = a.size;
    if (a.mimeType !== undefined) out.mimeType = a.mimeType;
    return out;
  });
}

const notBlank = (value: unknown) => typeof value === 'string' && value.trim() !== '';

/** What the core is told to expect of a guided package repair; none for other flows. */
export function flowExpectationOf(flow: FlowContext | null | undefined): Payload | undefined {
  if (!flow || flow.kind !== 'skill_flow' || flow.mode !== 'repair_package') return undefined;
  return {
    mode: 'repair_package',
    source: flow.source,
    has_package_path: notBlank(flow.package_path),
    has_original_package_path: notBlank(flow.original_package_path),
    has_repaired_package_path: notBlank(flow.repaired_package_path),
  };
}

/** The shown text of a failed turn: what follows the empty-response marker, else the text. */
export function shownErrorText(text: string): string {
  const at = text.indexOf(EMPTY_RESPONSE_MARKER);
  if (at >= 0) {
    const rest = text.slice(at + EMPTY_RESPONSE_MARKER.length).trim();
    if (rest !== '') return rest;
  }
  return text;
}

/** True when the text carries a rate-limit refusal with its JSON payload. */
export function hasRateLimitPayload(text: string): boolean {
  const at = text.indexOf(RATE_LIMIT_MARKER);
  if (at < 0) return false;
  try {
    JSON.parse(text.slice(at + RATE_LIMIT_MARKER.length).trim());
    return true;
  } catch {
    return false;
  }
}

export type { ChatMessage, ContextUsage, ProgressItem };
