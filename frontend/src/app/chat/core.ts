// The state of the chat controller and what all of its files share: the published view
// state, status changes of requests, storing progress under assistant messages, the view
// update and the (throttled) redraw of the current session. The layers that build on it
// (sessions, requests, events, replies) each have their own file; `ChatController` is the last.
import { errorMessageOf } from '../../shared/errors';
import {
  reuseList,
  reuseListMap,
  reuseValue,
  sameArtifacts,
  sameFolderMount,
  sameImageAsset,
  sameJson,
  sameMessage,
  sameProgressItem,
} from '../model/chatRecords';
import { DEFAULT_PERMISSION_MODE, type PermissionMode } from '../model/turnOptions';
import type { ChatMessage, ContextUsage, ProgressItem, SessionFolderMount, SessionImageAsset, ToolResultAttachment } from '../model/types';
import { systemClock, type Clock, type TimerHandle } from './clock';
import {
  DEFAULT_CONCURRENCY_LIMIT,
  LIVE_STATUSES,
  REDRAW_THROTTLE_MS,
  emptyRequestState,
  type GlobalTaskStats,
  type Payload,
  type ScheduledContext,
  type SessionChatState,
  type SessionRequestState,
  type TurnRequest,
  type TurnStatus,
  type TurnStatusRecord,
} from './types';

/** What the views read; a new object only when some value changed. */
export interface ChatViewState {
  sessionId: string | null;
  isSessionLoading: boolean;
  chatTitle: string;
  input: string;
  messages: readonly ChatMessage[];
  progress: ProgressItem | null;
  progressHistory: readonly ProgressItem[];
  progressByMessageId: ReadonlyMap<string, readonly ProgressItem[]>;
  folderMounts: readonly SessionFolderMount[];
  imageAssets: readonly SessionImageAsset[];
  contextUsage: ContextUsage | null;
  pendingAsk: Payload | null;
  pendingApproval: Payload | null;
  error: string | null;
  selectedModelId: string | null;
  permissionMode: PermissionMode;
  isLoading: boolean;
  isStopping: boolean;
  activeAssistantMessageId: string | null;
  queuedCountForSession: number;
  sessionRuntimeMap: ReadonlyMap<string, Readonly<SessionRequestState>>;
  globalTaskStats: GlobalTaskStats;
  /** When the shown session's running turn last heard from the core; null while none runs. */
  lastEventAt: number | null;
  /** A newer main page took over; this controller stopped its timers and listeners. */
  superseded: boolean;
}

const EMPTY_LIST: readonly never[] = Object.freeze([]);
const EMPTY_MAP: ReadonlyMap<string, readonly ProgressItem[]> = new Map();

function initialView(): ChatViewState {
  return {
    sessionId: null,
    isSessionLoading: false,
    chatTitle: '',
    input: '',
    messages: EMPTY_LIST,
    progress: null,
    progressHistory: EMPTY_LIST,
    progressByMessageId: EMPTY_MAP,
    folderMounts: EMPTY_LIST,
    imageAssets: EMPTY_LIST,
    contextUsage: null,
    pendingAsk: null,
    pendingApproval: null,
    error: null,
    selectedModelId: null,
    permissionMode: DEFAULT_PERMISSION_MODE,
    isLoading: false,
    isStopping: false,
    activeAssistantMessageId: null,
    queuedCountForSession: 0,
    sessionRuntimeMap: new Map(),
    globalTaskStats: { running: 0, scheduledRunning: 0, queued: 0, limit: DEFAULT_CONCURRENCY_LIMIT },
    lastEventAt: null,
    superseded: false,
  };
}

export interface ChatControllerOptions {
  clock?: Clock;
  /** The web view's locale for stop texts; "en-US" when unknown. */
  locale?: string;
}

export abstract class ChatCore {
  protected readonly clock: Clock;
  protected readonly locale: string;

  // Per session.
  protected readonly chats = new Map<string, SessionChatState>();
  protected readonly runtimes = new Map<string, SessionRequestState>();
  protected readonly usageBySession = new Map<string, ContextUsage>();
  protected readonly permissionModes = new Map<string, PermissionMode>();
  private readonly redrawTimers = new Map<string, TimerHandle>();

  // Per request.
  protected readonly requests = new Map<string, TurnRequest>();
  protected readonly statuses = new Map<string, TurnStatusRecord>();
  protected readonly lastEventAt = new Map<string, number>();
  protected readonly scheduledContexts = new Map<string, ScheduledContext>();
  protected readonly stopping = new Set<string>();
  protected readonly stalled = new Set<string>();
  protected readonly authRetried = new Set<string>();

  // Controller-wide.
  protected globalQueue: string[] = [];
  protected concurrencyLimit = DEFAULT_CONCURRENCY_LIMIT;
  protected currentSessionId: string | null = null;
  protected pendingModelId: string | null = null;
  protected disposed = false;

  private view: ChatViewState = initialView();
  private readonly listeners = new Set<() => void>();
  private publications = 0;

  constructor(options: ChatControllerOptions = {}) {
    this.clock = options.clock ?? systemClock;
    this.locale = options.locale ?? (typeof navigator !== 'undefined' && navigator.language ? navigator.language : 'en-US');
  }

  // ---- what the files above provide -----------------------------------------------------------

  /** The state of a session as first built from the store (sessions.ts). */
  protected abstract buildChatState(sessionId: string): SessionChatState;
  protected abstract scheduleSave(sessionId: string, mode?: 'defer' | 'flush'): void;
  protected abstract saveNow(sessionId: string): Promise<void>;

  // ---- publication -----------------------------------------------------------------------------

  /** For `useSyncExternalStore`. */
  readonly subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  readonly getSnapshot = (): ChatViewState => this.view;

  /** How many new view states were published (the redraw budget of a stream). */
  get publicationCount(): number {
    return this.publications;
  }

  protected publish(patch: Partial<ChatViewState>): void {
    let changed = false;
    for (const key of Object.keys(patch) as (keyof ChatViewState)[]) {
      if (!Object.is(this.view[key], patch[key])) {
        changed = true;
        break;
      }
    }
    if (!changed) return;
    this.view = { ...this.view, ...patch };
    this.publications++;
    for (const listener of [...this.listeners]) listener();
  }

  protected get published(): ChatViewState {
    return this.view;
  }

  protected log(prefix: string, error: unknown): void {
    console.warn(prefix, errorMessageOf(error));
  }

  // ---- state access ----------------------------------------------------------------------------

  protected chatOf(sessionId: string): SessionChatState {
    let chat = this.chats.get(sessionId);
    if (!chat) {
      chat = this.buildChatState(sessionId);
      this.chats.set(sessionId, chat);
    }
    return chat;
  }

  protected runtimeOf(sessionId: string): SessionRequestState {
    let runtime = this.runtimes.get(sessionId);
    if (!runtime) {
      runtime = emptyRequestState();
      this.runtimes.set(sessionId, runtime);
    }
    return runtime;
  }

  protected isRegistered(requestId: string): boolean {
    return this.requests.has(requestId) && this.statuses.has(requestId);
  }

  protected liveCount(): number {
    let n = 0;
    for (const record of this.statuses.values()) if (LIVE_STATUSES.has(record.status)) n++;
    return n;
  }

  protected hasQueuedOrRunning(sessionId: string): boolean {
    const runtime = this.runtimes.get(sessionId);
    return !!runtime && (runtime.runningRequestId !== null || runtime.queuedRequestIds.length > 0);
  }

  // ---- status changes --------------------------------------------------------------------------

  protected setStatus(requestId: string, status: TurnStatus, error?: string): void {
    const record = this.statuses.get(requestId);
    if (!record) return;
    const now = this.clock.now();
    if (record.status === 'waiting_input' && status !== 'waiting_input') {
      if (record.waitingStartedAt !== undefined) record.waitingDurationMs += Math.max(0, now - record.waitingStartedAt);
      record.waitingStartedAt = undefined;
    }
    if (status === 'running' && record.startedAt === undefined) record.startedAt = now;
    if (status === 'waiting_input' && record.status !== 'waiting_input') record.waitingStartedAt = now;
    if (status === 'done' || status === 'error' || status === 'interrupted' || status === 'stopped') record.finishedAt = now;
    if (error !== undefined) record.error = error;
    record.status = status;
  }

  // ---- progress under assistant messages ----------------------------------------------------------

  /**
   * Stores a copy of `list` under the message (an empty list removes it) and recomputes its
   * artifacts. A streaming caller that hands over a new array it never changes again may skip
   * the copy, and skip the recomputation when the change added no artifact.
   */
  protected storeProgress(
    sessionId: string,
    messageId: string,
    list: readonly ProgressItem[],
    options: { owned?: boolean; artifactsUnchanged?: boolean } = {},
  ): void {
    const chat = this.chatOf(sessionId);
    if (list.length === 0) chat.progressByMessageId.delete(messageId);
    else chat.progressByMessageId.set(messageId, options.owned ? (list as ProgressItem[]) : list.slice());
    if (!options.artifactsUnchanged) this.recomputeArtifacts(chat, messageId);
  }

  protected recomputeArtifacts(chat: SessionChatState, messageId: string): void {
    const at = chat.messages.findIndex((m) => m.id === messageId);
    if (at < 0) return;
    const message = chat.messages[at];
    const seen = new Set<string>();
    const union: ToolResultAttachment[] = [];
    const take = (list: readonly ToolResultAttachment[] | undefined) => {
      for (const artifact of list ?? []) {
        const key = typeof artifact?.artifactKey === 'string' ? artifact.artifactKey.trim() : '';
        if (key === '' || seen.has(key)) continue;
        seen.add(key);
        union.push(artifact);
      }
    };
    take(message.artifacts);
    for (const invocation of message.toolInvocations ?? []) take(invocation.artifacts);
    for (const item of chat.progressByMessageId.get(messageId) ?? []) take(item.artifacts);
    if (sameArtifacts(message.artifacts, union) && (union.length > 0 || message.artifacts === undefined)) return;
    const next: ChatMessage = { ...message };
    if (union.length > 0) next.artifacts = union;
    else delete next.artifacts;
    this.replaceMessage(chat, at, next);
  }

  protected replaceMessage(chat: SessionChatState, index: number, message: ChatMessage): void {
    const messages = chat.messages.slice();
    messages[index] = message;
    chat.messages = messages;
  }

  protected updateMessage(sessionId: string, messageId: string, change: (m: ChatMessage) => ChatMessage): void {
    const chat = this.chatOf(sessionId);
    const at = chat.messages.findIndex((m) => m.id === messageId);
    if (at < 0) return;
    const next = change(chat.messages[at]);
    if (next !== chat.messages[at]) this.replaceMessage(chat, at, next);
  }

  // ---- view update and redraw ----------------------------------------------------------------------

  /** Copies each session's running status and republishes what changed. */
  protected updateViews(): void {
    let runtimeChanged = false;
    const previous = this.published.sessionRuntimeMap;
    const nextMap = new Map<string, Readonly<SessionRequestState>>();
    for (const [sessionId, runtime] of this.runtimes) {
      const record = runtime.runningRequestId ? this.statuses.get(runtime.runningRequestId) : undefined;
      runtime.runningStatus = record?.status ?? null;
      runtime.runningStartedAt = record?.startedAt ?? null;
      runtime.runningWaitingDurationMs = record?.waitingDurationMs ?? 0;
      runtime.runningWaitingStartedAt = record?.waitingStartedAt ?? null;
      const before = previous.get(sessionId);
      if (before && sameRuntime(before, runtime)) nextMap.set(sessionId, before);
      else {
        runtimeChanged = true;
        nextMap.set(sessionId, { ...runtime, queuedRequestIds: runtime.queuedRequestIds.slice() });
      }
    }
    if (previous.size !== nextMap.size) runtimeChanged = true;

    let running = 0;
    let scheduledRunning = 0;
    let queued = 0;
    for (const record of this.statuses.values()) {
      if (LIVE_STATUSES.has(record.status)) {
        running++;
        if (this.scheduledContexts.has(record.requestId)) scheduledRunning++;
      } else if (record.status === 'queued') queued++;
    }
    const stats = this.published.globalTaskStats;
    const patch: Partial<ChatViewState> = {};
    if (runtimeChanged) patch.sessionRuntimeMap = nextMap;
    if (stats.running !== running || stats.scheduledRunning !== scheduledRunning || stats.queued !== queued || stats.limit !== this.concurrencyLimit) {
      patch.globalTaskStats = { running, scheduledRunning, queued, limit: this.concurrencyLimit };
    }
    const id = this.currentSessionId;
    const runtime = id ? this.runtimes.get(id) : undefined;
    const runningId = runtime?.runningRequestId ?? null;
    patch.queuedCountForSession = runtime?.queuedRequestIds.length ?? 0;
    patch.isLoading = runningId !== null;
    patch.isStopping = runningId !== null && this.stopping.has(runningId);
    patch.activeAssistantMessageId = runningId ? (this.requests.get(runningId)?.assistantMessageId ?? null) : null;
    patch.lastEventAt = runningId ? (this.lastEventAt.get(runningId) ?? null) : null;
    if (!id) patch.contextUsage = null;
    this.publish(patch);
  }

  /** Publishes the session's state when it is the current one, keeping unchanged values. */
  protected redraw(sessionId: string): void {
    const timer = this.redrawTimers.get(sessionId);
    if (timer !== undefined) {
      this.clock.clearTimeout(timer);
      this.redrawTimers.delete(sessionId);
    }
    if (sessionId !== this.currentSessionId) return;
    const chat = this.chatOf(sessionId);
    const view = this.published;
    this.pendingModelId = chat.selectedModelId;
    const runningId = this.runtimes.get(sessionId)?.runningRequestId ?? null;
    this.publish({
      lastEventAt: runningId ? (this.lastEventAt.get(runningId) ?? null) : null,
      messages: reuseList(view.messages, chat.messages, sameMessage),
      folderMounts: reuseList(view.folderMounts, chat.folderMounts, sameFolderMount),
      imageAssets: reuseList(view.imageAssets, chat.imageAssets, sameImageAsset),
      progress: chat.activeProgress,
      progressHistory: reuseList(view.progressHistory, chat.activeProgressHistory, sameProgressItem),
      progressByMessageId: reuseListMap(view.progressByMessageId, chat.progressByMessageId, sameProgressItem),
      contextUsage: reuseValue(view.contextUsage, this.usageBySession.get(sessionId) ?? null, sameJson) ?? null,
      pendingAsk: chat.pendingAsk,
      pendingApproval: chat.pendingApproval,
      error: chat.error,
      selectedModelId: chat.selectedModelId,
    });
  }

  /** A redraw 80 ms ahead, unless one is pending (current session only). */
  protected requestRedraw(sessionId: string): void {
    if (sessionId !== this.currentSessionId || this.redrawTimers.has(sessionId) || this.disposed) return;
    this.redrawTimers.set(
      sessionId,
      this.clock.setTimeout(() => {
        this.redrawTimers.delete(sessionId);
        this.redraw(sessionId);
      }, REDRAW_THROTTLE_MS),
    );
  }

  protected cancelRedraws(): void {
    for (const timer of this.redrawTimers.values()) this.clock.clearTimeout(timer);
    this.redrawTimers.clear();
  }
}

function sameRuntime(a: Readonly<SessionRequestState>, b: SessionRequestState): boolean {
  return (
    a.runningRequestId === b.runningRequestId &&
    a.pendingAskRequestId === b.pendingAskRequestId &&
    a.pendingApprovalRequestId === b.pendingApprovalRequestId &&
    a.runningStatus === b.runningStatus &&
    a.runningStartedAt === b.runningStartedAt &&
    a.runningWaitingDurationMs === b.runningWaitingDurationMs &&
    a.runningWaitingStartedAt === b.runningWaitingStartedAt &&
    a.queuedRequestIds.length === b.queuedRequestIds.length &&
    a.queuedRequestIds.every((id, i) => id === b.queuedRequestIds[i])
  );
}
