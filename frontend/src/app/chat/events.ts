// The event side of the chat controller: the `chat:*` events of running turns, the stall
// watchdog of skill-authoring streams, the reconciliation with the core's running
// requests, and closing skill operations that no request owns any more.
import { invokeCommand } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { isRecord } from '../model/chatRecords';
import {
  REQUEST_STALLED,
  STALL_THRESHOLD_MS,
  STREAM_INTERRUPTED,
  carryCompaction,
  compactionItemFromUsage,
  compactionReduced,
  compactionSucceeded,
  contextUsageFromEvent,
  failUnfinishedSkillOperations,
  hasUnfinishedSkillOperation,
  isStopMarker,
  isTextItem,
  markStepTextsAsProcess,
  normalizeProgressEntrySemantics,
  progressItemFromPayload,
  resolvesPendingApproval,
  stallUnfinishedSkillOperations,
  textRoleOf,
} from '../model/progress';
import type { ProgressItem } from '../model/types';
import { ChatRequests } from './requests';
import type { Payload } from './types';

const requestIdOf = (payload: unknown): string =>
  isRecord(payload) && typeof payload.request_id === 'string' ? payload.request_id : '';

export abstract class ChatEvents extends ChatRequests {
  private reconciling = false;
  private readonly activitySteps = new Map<string, { list: readonly ProgressItem[]; set: Set<number> }>();

  /** The running request is alive again: a stalled one returns to running. */
  private touch(requestId: string): void {
    this.lastEventAt.set(requestId, this.clock.now());
    if (this.stalled.delete(requestId)) {
      this.setStatus(requestId, 'running');
      this.updateViews();
    }
  }

  // ---- chat:progress ------------------------------------------------------------------------------

  protected onProgress(payload: unknown): void {
    const requestId = requestIdOf(payload);
    if (this.stopping.has(requestId) || !this.isRegistered(requestId)) return;
    const request = this.requests.get(requestId)!;
    const { sessionId, assistantMessageId } = request;
    this.touch(requestId);
    const raw = progressItemFromPayload((payload as Payload).progress, this.clock.now());
    if (!raw) return;
    const item = normalizeProgressEntrySemantics(raw);
    const chat = this.chatOf(sessionId);
    const runtime = this.runtimeOf(sessionId);
    if (chat.pendingApproval && (chat.pendingApproval.request_id === requestId || runtime.pendingApprovalRequestId === requestId)) {
      if (resolvesPendingApproval(item)) {
        chat.pendingApproval = null;
        if (runtime.pendingApprovalRequestId === requestId) runtime.pendingApprovalRequestId = null;
      }
    }
    if (chat.activeRequestId !== requestId) {
      chat.activeRequestId = requestId;
      chat.activeProgressHistory = [];
    }
    chat.activeProgress = item;
    let history = chat.activeProgressHistory;
    if (!isTextItem(item) && item.type !== 'step_start' && typeof item.step === 'number') {
      const marked = markStepTextsAsProcess(history, item.step);
      if (marked !== history) history = marked;
    }
    if (item.type !== 'step_start') {
      if (history === chat.activeProgressHistory) history = history.slice();
      history.push(item);
    }
    const steps = this.stepsWithActivity(sessionId, chat.activeProgressHistory);
    if (history !== chat.activeProgressHistory) {
      chat.activeProgressHistory = history;
      this.storeProgress(sessionId, assistantMessageId, history, { owned: true, artifactsUnchanged: !item.artifacts?.length });
    }
    if (!isTextItem(item) && item.type !== 'step_start' && typeof item.step === 'number') steps.set.add(item.step);
    steps.list = history;
    if (item.type === 'text' && typeof item.text === 'string' && item.text !== '' && this.roleOfText(item, steps.set) === 'draft') {
      const text = item.text;
      this.updateMessage(sessionId, assistantMessageId, (m) => ({ ...m, content: (m.content ?? '') + text }));
    }
    this.scheduleSave(sessionId);
    this.requestRedraw(sessionId);
    if (item.toolName && item.result !== undefined) void this.reloadImageAssets(sessionId, true);
  }

  /**
   * The steps of a history that hold a non-text item, kept across progress events so that
   * the role of each streamed text is found without scanning the whole history.
   */
  private stepsWithActivity(sessionId: string, history: readonly ProgressItem[]): { list: readonly ProgressItem[]; set: Set<number> } {
    let cached = this.activitySteps.get(sessionId);
    if (!cached || cached.list !== history) {
      const set = new Set<number>();
      for (const h of history) if (!isTextItem(h) && h.type !== 'step_start' && typeof h.step === 'number') set.add(h.step);
      cached = { list: history, set };
      this.activitySteps.set(sessionId, cached);
    }
    return cached;
  }

  /** `textRoleOf` for a text item, with the steps that have activity known. */
  private roleOfText(item: ProgressItem, steps: ReadonlySet<number>): 'draft' | 'process' | undefined {
    if (item.type !== 'text') return textRoleOf(item, []);
    if (item.textRole === 'draft' || item.textRole === 'process') return item.textRole;
    return typeof item.step === 'number' && Number.isFinite(item.step) && steps.has(item.step) ? 'process' : 'draft';
  }

  // ---- chat:context_usage ---------------------------------------------------------------------------

  protected onContextUsage(payload: unknown): void {
    const requestId = requestIdOf(payload);
    if (!this.isRegistered(requestId)) return;
    const { sessionId, assistantMessageId } = this.requests.get(requestId)!;
    this.touch(requestId);
    const now = this.clock.now();
    const usage = carryCompaction(this.usageBySession.get(sessionId), contextUsageFromEvent(payload, now));
    this.usageBySession.set(sessionId, usage);
    if (compactionReduced(usage) && compactionSucceeded(usage.autocompactTriggered, usage.autocompactStatus)) {
      const step = isRecord(payload) && typeof payload.step === 'number' ? payload.step : 0;
      const item = compactionItemFromUsage(usage, step, now);
      if (item) {
        const chat = this.chatOf(sessionId);
        if (chat.activeRequestId !== requestId) {
          chat.activeRequestId = requestId;
          chat.activeProgressHistory = [];
        }
        chat.activeProgressHistory = [...chat.activeProgressHistory, item];
        this.storeProgress(sessionId, assistantMessageId, chat.activeProgressHistory);
      }
    }
    this.scheduleSave(sessionId);
    this.redraw(sessionId);
  }

  // ---- questions and approvals ----------------------------------------------------------------------

  protected onAsk(payload: unknown): void {
    const requestId = requestIdOf(payload);
    if (this.stopping.has(requestId) || !this.isRegistered(requestId)) return;
    const request = this.requests.get(requestId)!;
    request.askSeen = true;
    this.lastEventAt.set(requestId, this.clock.now());
    this.stalled.delete(requestId);
    const chat = this.chatOf(request.sessionId);
    const runtime = this.runtimeOf(request.sessionId);
    if (chat.pendingApproval && (chat.pendingApproval.request_id === requestId || runtime.pendingApprovalRequestId === requestId)) {
      chat.pendingApproval = null;
      runtime.pendingApprovalRequestId = null;
    }
    chat.pendingAsk = payload as Payload;
    runtime.pendingAskRequestId = requestId;
    this.setStatus(requestId, 'waiting_input');
    this.updateViews();
    this.redraw(request.sessionId);
  }

  protected onApprovalRequired(payload: unknown): void {
    const requestId = requestIdOf(payload);
    if (this.stopping.has(requestId) || !this.isRegistered(requestId)) return;
    const request = this.requests.get(requestId)!;
    this.lastEventAt.set(requestId, this.clock.now());
    this.stalled.delete(requestId);
    const chat = this.chatOf(request.sessionId);
    chat.pendingApproval = payload as Payload;
    this.runtimeOf(request.sessionId).pendingApprovalRequestId = requestId;
    this.setStatus(requestId, 'waiting_input');
    this.updateViews();
    this.redraw(request.sessionId);
  }

  // ---- the end of a turn --------------------------------------------------------------------------------

  protected onDone(payload: unknown): void {
    const requestId = requestIdOf(payload);
    if (!this.isRegistered(requestId)) return;
    const content = isRecord(payload) && typeof payload.content === 'string' ? payload.content : '';
    this.closeTurn(requestId, isStopMarker(content) ? 'stopped' : 'done', { finalContent: content });
  }

  protected async onError(payload: unknown): Promise<void> {
    const requestId = requestIdOf(payload);
    if (!this.isRegistered(requestId)) return;
    const errorText = isRecord(payload) ? errorMessageOf(payload.error) : '';
    try {
      if (await this.requeueAfterAuth(requestId, errorText)) return;
    } catch (error) {
      const message = errorMessageOf(error);
      this.closeTurn(requestId, 'error', { errorMessage: message !== '' ? message : errorText });
      return;
    }
    this.closeTurn(requestId, 'error', { errorMessage: errorText });
  }

  // ---- stall watchdog ------------------------------------------------------------------------------------

  /** The progress list of a request: its active history, else what is stored under its message. */
  private progressOf(requestId: string): ProgressItem[] {
    const request = this.requests.get(requestId);
    if (!request) return [];
    const chat = this.chatOf(request.sessionId);
    if (chat.activeRequestId === requestId && chat.activeProgressHistory.length > 0) return chat.activeProgressHistory;
    return chat.progressByMessageId.get(request.assistantMessageId) ?? [];
  }

  private storeRequestProgress(requestId: string, list: ProgressItem[]): void {
    const request = this.requests.get(requestId)!;
    const chat = this.chatOf(request.sessionId);
    if (chat.activeRequestId === requestId) {
      chat.activeProgressHistory = list;
      chat.activeProgress = list[list.length - 1] ?? null;
    }
    this.storeProgress(request.sessionId, request.assistantMessageId, list);
  }

  private waitsForUser(requestId: string, sessionId: string): boolean {
    const chat = this.chatOf(sessionId);
    const runtime = this.runtimeOf(sessionId);
    return (
      chat.pendingAsk?.request_id === requestId ||
      chat.pendingApproval?.request_id === requestId ||
      runtime.pendingAskRequestId === requestId ||
      runtime.pendingApprovalRequestId === requestId
    );
  }

  /** Marks silent skill-authoring streams stalled. */
  protected checkStalls(): void {
    const now = this.clock.now();
    let any = false;
    for (const [requestId, request] of this.requests) {
      const record = this.statuses.get(requestId);
      if (!record || record.status !== 'running' || this.stopping.has(requestId) || this.stalled.has(requestId)) continue;
      if (this.waitsForUser(requestId, request.sessionId)) continue;
      const last = this.lastEventAt.get(requestId);
      if (last === undefined || now - last < STALL_THRESHOLD_MS) continue;
      const list = this.progressOf(requestId);
      if (!hasUnfinishedSkillOperation(list)) continue;
      const next = stallUnfinishedSkillOperations(list, { ...REQUEST_STALLED, timestamp: now });
      if (next === list) continue;
      this.storeRequestProgress(requestId, next);
      this.stalled.add(requestId);
      this.setStatus(requestId, 'stalled');
      this.scheduleSave(request.sessionId);
      this.redraw(request.sessionId);
      any = true;
    }
    if (any) this.updateViews();
  }

  // ---- reconciliation with the core ---------------------------------------------------------------------

  private needsReconcile(): boolean {
    if (this.stalled.size > 0) return true;
    for (const chat of this.chats.values()) {
      if (hasUnfinishedSkillOperation(chat.activeProgressHistory)) return true;
      for (const list of chat.progressByMessageId.values()) if (hasUnfinishedSkillOperation(list)) return true;
    }
    return false;
  }

  /** Closes stalled requests the core no longer runs as interrupted. */
  protected async reconcile(): Promise<void> {
    if (!this.bootstrapped || this.reconciling || this.disposed || !this.needsReconcile()) return;
    this.reconciling = true;
    try {
      let live: Set<string>;
      try {
        const answer = await invokeCommand('get_running_requests');
        live = new Set(
          (Array.isArray(answer) ? answer : [])
            .map((e) => (isRecord(e) && typeof e.request_id === 'string' ? e.request_id.trim() : ''))
            .filter((id) => id !== ''),
        );
      } catch (error) {
        this.log('Failed to reconcile stalled requests:', error);
        return;
      }
      if (this.disposed) return;
      for (const requestId of [...this.stalled]) {
        if (live.has(requestId)) continue;
        const request = this.requests.get(requestId);
        if (!request) {
          this.stalled.delete(requestId);
          continue;
        }
        if (this.waitsForUser(requestId, request.sessionId)) continue;
        const list = this.progressOf(requestId);
        if (!hasUnfinishedSkillOperation(list)) {
          this.stalled.delete(requestId);
          continue;
        }
        this.storeRequestProgress(
          requestId,
          failUnfinishedSkillOperations(list, { ...STREAM_INTERRUPTED, timestamp: this.clock.now() }),
        );
        this.closeTurn(requestId, 'interrupted', { errorMessage: STREAM_INTERRUPTED.message, preserveAssistantContent: true });
      }
      for (const sessionId of [...this.chats.keys()]) {
        if (this.closeUnownedSkillOperations(sessionId)) {
          this.scheduleSave(sessionId);
          this.redraw(sessionId);
        }
      }
    } finally {
      this.reconciling = false;
    }
  }

  /** Fails the open skill operations of messages no registered request owns. */
  protected closeUnownedSkillOperations(sessionId: string): boolean {
    if (!this.recoveryDone) return false;
    const chat = this.chats.get(sessionId);
    if (!chat) return false;
    const owned = new Set([...this.requests.values()].map((r) => r.assistantMessageId));
    const error = { ...STREAM_INTERRUPTED, timestamp: this.clock.now() };
    let changed = false;
    for (const [messageId, list] of [...chat.progressByMessageId]) {
      if (owned.has(messageId)) continue;
      const next = failUnfinishedSkillOperations(list, error);
      if (next !== list) {
        this.storeProgress(sessionId, messageId, next);
        changed = true;
      }
    }
    const runtime = this.runtimeOf(sessionId);
    const idle =
      runtime.runningRequestId === null &&
      runtime.pendingAskRequestId === null &&
      runtime.pendingApprovalRequestId === null &&
      chat.pendingAsk === null &&
      chat.pendingApproval === null;
    if (idle && hasUnfinishedSkillOperation(chat.activeProgressHistory)) {
      const next = failUnfinishedSkillOperations(chat.activeProgressHistory, error);
      if (next !== chat.activeProgressHistory) {
        chat.activeProgressHistory = next;
        chat.activeProgress = next[next.length - 1] ?? null;
        const activeMessage = chat.activeRequestId ? this.requests.get(chat.activeRequestId)?.assistantMessageId : undefined;
        const target =
          activeMessage ?? [...chat.messages].reverse().find((m) => m.role === 'assistant' && m.id)?.id;
        if (target) this.storeProgress(sessionId, target, next);
        chat.activeRequestId = null;
        changed = true;
      }
    }
    if (changed) this.updateViews();
    return changed;
  }
}
