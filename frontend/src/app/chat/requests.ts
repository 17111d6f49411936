// The request side of the chat controller: enqueueing a message, the queue and its
// dispatch under the concurrency limit, the `start_chat` request, stop, cancel, closing a
// turn, the re-queue after a refreshed sign-in, recovery of running turns after a reload,
// and editing and re-sending the last user message.
import { invokeCommand } from '../../shared/commands';
import { chatTooLargeText, errorMessageOf, isPayloadTooLarge } from '../../shared/errors';
import { isUiLanguage, normalizeUiLanguage, type UiLanguage } from '../../shared/language';
import { handleAuthFailure, withAuthRetry } from '../clients/auth';
import { CANCELLED_BEFORE_START_TEXT, ScheduledRunner, type EnqueueScheduledInput } from '../clients/scheduledRuns';
import { ensureSession, getSessionNow, getSummaryNow, createSession } from '../clients/sessionStore';
import { isRecord } from '../model/chatRecords';
import {
  dropAuthoringWithoutMutation,
  dropDraftTexts,
  markRunningToolsStopped,
  mergeFinalText,
  stoppedContent,
} from '../model/progress';
import { modelForTurn, normalizePermissionMode, permissionModeForSession, type PermissionMode } from '../model/turnOptions';
import type { ChatMessage, ContextSnippet, ExecutionSummary, MessageAttachment, ProgressItem } from '../model/types';
import { ChatSessions } from './sessions';
import {
  DISPATCH_POLL_MS,
  EDIT_FAILED_PREFIX,
  LIVE_STATUSES,
  NO_ACTIVE_SESSION,
  RETRY_DELAY_MS,
  SCHEDULED_FALLBACK_TITLE,
  UNKNOWN_ERROR,
  cleanAttachments,
  cleanSnippets,
  flowExpectationOf,
  hasRateLimitPayload,
  messageTextWithSnippets,
  newId,
  requestAttachments,
  shownErrorText,
  type FinalStatus,
  type FlowContext,
  type Payload,
  type ScheduledContext,
  type TurnRequest,
} from './types';
import type { TimerHandle } from './clock';

export interface SubmitOverrides {
  content?: string;
  attachments?: MessageAttachment[];
  contextSnippets?: ContextSnippet[];
  flowContext?: FlowContext | null;
  uiLanguage?: UiLanguage | null;
}

export interface EnqueueOptions extends SubmitOverrides {
  permissionMode?: PermissionMode | null;
  targetSessionId?: string | null;
  scheduledRunContext?: ScheduledContext | null;
  sessionTitle?: string | null;
  autoSwitchSession?: boolean;
}

export interface CloseOptions {
  finalContent?: string;
  errorMessage?: string;
  preserveAssistantContent?: boolean;
}

const SKIPPED = Symbol('skipped');

export abstract class ChatRequests extends ChatSessions {
  protected timersEnabled = false;
  protected recoveryDone = false;
  private dispatching = false;
  private pollTimer: TimerHandle | undefined;
  protected readonly runner = new ScheduledRunner({
    enqueue: (input: EnqueueScheduledInput) =>
      this.enqueueMessage({
        content: input.content,
        targetSessionId: input.sessionId,
        scheduledRunContext: { task_id: input.runContext.taskId, run_id: input.runContext.runId },
        sessionTitle: input.sessionTitle,
        autoSwitchSession: input.switchToSession,
      }),
    attachRunContext: (requestId, context) => {
      if (this.requests.has(requestId)) this.scheduledContexts.set(requestId, { task_id: context.taskId, run_id: context.runId });
      void this.reportEarlyMoments(requestId);
    },
  });
  // Moments of scheduled runs that happened before the runner had taken the request id.
  private readonly earlyMoments = new Map<string, { started?: boolean; ended?: { status: FinalStatus; error?: string }; cancelled?: boolean }>();

  private momentsOf(requestId: string) {
    let moments = this.earlyMoments.get(requestId);
    if (!moments) this.earlyMoments.set(requestId, (moments = {}));
    return moments;
  }

  private async reportEarlyMoments(requestId: string): Promise<void> {
    const moments = this.earlyMoments.get(requestId);
    if (!moments) return;
    this.earlyMoments.delete(requestId);
    if (moments.started) await this.runner.turnStarted(requestId);
    if (moments.ended) await this.runner.turnEnded(requestId, moments.ended.status, moments.ended.error);
    if (moments.cancelled) await this.runner.cancelledBeforeStart(requestId);
  }

  /** Reports a moment of a scheduled run to the runner, or keeps it until the runner knows the request. */
  private scheduledMoment(requestId: string, moment: 'started' | 'cancelled' | { status: FinalStatus; error?: string }): void {
    if (!this.runner.runContextOf(requestId)) {
      const moments = this.momentsOf(requestId);
      if (moment === 'started') moments.started = true;
      else if (moment === 'cancelled') moments.cancelled = true;
      else moments.ended = moment;
      return;
    }
    if (moment === 'started') void this.runner.turnStarted(requestId);
    else if (moment === 'cancelled') void this.runner.cancelledBeforeStart(requestId);
    else void this.runner.turnEnded(requestId, moment.status, moment.error);
  }

  /** Answers the current session's question (replies.ts). */
  abstract submitAskResponse(result: Payload): Promise<void>;

  // ---- composer ---------------------------------------------------------------------------------

  get input(): string {
    return this.published.input;
  }

  handleInputChange = (event: { target: { value: string } } | string): void => {
    this.publish({ input: typeof event === 'string' ? event : event.target.value });
  };

  /** Sends the composer's text (or the overrides): an answer to a pending question, else a new turn. */
  handleSubmit(event?: { preventDefault?: () => void } | null, overrides: SubmitOverrides = {}): void {
    event?.preventDefault?.();
    if (this.published.isSessionLoading) return;
    const content = (overrides.content ?? this.published.input).trim();
    const attachments = cleanAttachments(overrides.attachments);
    const snippets = cleanSnippets(overrides.contextSnippets);
    if (content === '' && attachments.length === 0 && snippets.length === 0) return;
    const id = this.currentSessionId;
    if (id) {
      const chat = this.chatOf(id);
      if (chat.pendingApproval) return;
      if (chat.pendingAsk) {
        if (content === '' || chat.pendingAsk.kind === 'single_select') return;
        this.publish({ input: '' });
        void this.submitAskResponse({ kind: 'free_text', value: content });
        return;
      }
    }
    this.publish({ input: '' });
    this.enqueueMessage({
      content,
      attachments,
      contextSnippets: snippets,
      flowContext: overrides.flowContext ?? null,
      uiLanguage: overrides.uiLanguage ?? null,
    }).catch((error) => {
      const target = this.currentSessionId;
      if (!target) {
        this.log('Failed to enqueue message:', error);
        return;
      }
      this.chatOf(target).error = errorMessageOf(error);
      this.redraw(target);
    });
  }

  // ---- enqueue and register -----------------------------------------------------------------------

  /** Queues one message as a turn; the new request id, or null when there was nothing to send. */
  async enqueueMessage(options: EnqueueOptions): Promise<string | null> {
    const content = (options.content ?? '').trim();
    const attachments = cleanAttachments(options.attachments);
    const snippets = cleanSnippets(options.contextSnippets);
    if (content === '' && attachments.length === 0 && snippets.length === 0) return null;

    let target = (options.targetSessionId ?? '').trim() || this.currentSessionId;
    if (!target) {
      target = createSession().id;
      this.showSession(target);
    } else if (getSummaryNow(target) && !getSessionNow(target)) {
      await this.loadSummaryOnly(target);
    } else if (!getSummaryNow(target) && !getSessionNow(target) && !this.chats.has(target)) {
      ensureSession(target, options.sessionTitle ?? SCHEDULED_FALLBACK_TITLE);
    }
    const sessionId = target;
    const chat = this.chatOf(sessionId);
    const isFirst = !chat.messages.some((m) => m.role === 'user');
    const permissionMode = options.permissionMode
      ? normalizePermissionMode(options.permissionMode)
      : permissionModeForSession(this.permissionModes, sessionId);
    const model = modelForTurn(chat.selectedModelId, this.pendingModelId, isFirst);
    if (isFirst) chat.selectedModelId = model;

    const user: ChatMessage = { id: newId('user', this.clock.now()), role: 'user', content };
    if (attachments.length > 0) user.attachments = attachments;
    if (snippets.length > 0) user.contextSnippets = snippets;
    const requestId = newId('req', this.clock.now());
    const assistant: ChatMessage = { id: newId('assistant', this.clock.now()), role: 'assistant', content: '', requestId };
    const baseMessages = [...chat.messages, user];
    chat.messages = [...baseMessages, assistant];
    chat.error = null;
    const scheduled = options.scheduledRunContext ?? null;
    if (scheduled) this.scheduledContexts.set(requestId, { task_id: scheduled.task_id, run_id: scheduled.run_id });
    const uiLanguage = isUiLanguage(options.uiLanguage) ? options.uiLanguage : null;
    this.register({
      requestId,
      sessionId,
      assistantMessageId: assistant.id,
      userMessageId: user.id,
      baseMessages,
      askSeen: false,
      flowContext: options.flowContext ?? null,
      permissionMode,
      selectedModelId: model,
      uiLanguage,
    });

    if (isFirst && !scheduled && !options.sessionTitle) {
      this.generateTitleAfter(this.saveNow(sessionId), sessionId, user, uiLanguage);
    } else {
      this.scheduleSave(sessionId);
    }
    if (options.autoSwitchSession && sessionId !== this.currentSessionId) await this.loadSession(sessionId);
    else this.redraw(sessionId);
    return requestId;
  }

  protected register(request: TurnRequest): void {
    this.requests.set(request.requestId, request);
    this.statuses.set(request.requestId, {
      requestId: request.requestId,
      sessionId: request.sessionId,
      assistantMessageId: request.assistantMessageId,
      status: 'queued',
      createdAt: this.clock.now(),
      waitingDurationMs: 0,
    });
    this.appendToQueues(request.requestId, request.sessionId);
    this.updateViews();
    this.dispatch();
  }

  private appendToQueues(requestId: string, sessionId: string): void {
    const runtime = this.runtimeOf(sessionId);
    if (!runtime.queuedRequestIds.includes(requestId)) runtime.queuedRequestIds.push(requestId);
    if (!this.globalQueue.includes(requestId)) this.globalQueue.push(requestId);
    this.ensurePoll();
  }

  private removeFromQueues(requestId: string, sessionId: string): void {
    const runtime = this.runtimes.get(sessionId);
    if (runtime) runtime.queuedRequestIds = runtime.queuedRequestIds.filter((id) => id !== requestId);
    this.globalQueue = this.globalQueue.filter((id) => id !== requestId);
  }

  // ---- dispatch ---------------------------------------------------------------------------------

  /** Starts queued requests while the limit allows, oldest first, one per session. */
  protected dispatch(): void {
    if (this.dispatching || this.disposed) return;
    this.dispatching = true;
    try {
      while (this.liveCount() < this.concurrencyLimit) {
        const requestId = this.globalQueue.find((id) => {
          const record = this.statuses.get(id);
          const request = this.requests.get(id);
          return record?.status === 'queued' && request !== undefined && this.runtimeOf(request.sessionId).runningRequestId === null;
        });
        if (requestId === undefined) break;
        const request = this.requests.get(requestId)!;
        this.removeFromQueues(requestId, request.sessionId);
        this.runtimeOf(request.sessionId).runningRequestId = requestId;
        this.setStatus(requestId, 'running');
        this.updateViews();
        void this.startRequest(requestId);
      }
    } finally {
      this.dispatching = false;
    }
  }

  protected dispatchLater(): void {
    if (this.disposed) return;
    this.clock.setTimeout(() => this.dispatch(), RETRY_DELAY_MS);
  }

  /** Polls the queue every 800 ms while it is not empty (inside the shell). */
  private ensurePoll(): void {
    if (!this.timersEnabled || this.pollTimer !== undefined || this.globalQueue.length === 0) return;
    this.pollTimer = this.clock.setInterval(() => {
      if (this.globalQueue.length === 0) {
        this.stopPoll();
        return;
      }
      this.dispatch();
    }, DISPATCH_POLL_MS);
  }

  protected stopPoll(): void {
    if (this.pollTimer === undefined) return;
    this.clock.clearInterval(this.pollTimer);
    this.pollTimer = undefined;
  }

  /** Takes the core's limit of running requests. */
  protected async readConcurrencyLimit(parse: (value: unknown) => number | null): Promise<void> {
    try {
      const paths = await invokeCommand<Payload>('get_app_paths');
      const limit = isRecord(paths) ? parse(paths.max_concurrent_tasks) : null;
      if (limit !== null) this.concurrencyLimit = limit;
    } catch (error) {
      this.log('Failed to read max concurrent task limit:', error);
    }
    this.updateViews();
    this.dispatch();
  }

  // ---- starting a request ------------------------------------------------------------------------

  /** The `start_chat` body of a request. */
  protected buildChatRequest(request: TurnRequest): Payload {
    const chat = this.chatOf(request.sessionId);
    const at = chat.messages.findIndex((m) => m.id === request.assistantMessageId);
    const source = at >= 0 ? chat.messages.slice(0, at) : request.baseMessages;
    const body: Payload = { request_id: request.requestId, session_id: request.sessionId };
    if (request.uiLanguage) body.ui_language = request.uiLanguage;
    body.permission_mode = request.permissionMode;
    body.messages = source.map((m) => {
      const entry: Payload = { role: m.role, content: messageTextWithSnippets(m) };
      const attachments = requestAttachments(m.attachments);
      if (attachments) entry.attachments = attachments;
      return entry;
    });
    if (request.selectedModelId) body.model_id = request.selectedModelId;
    if (request.flowContext) body.flow_context = request.flowContext;
    const expectation = flowExpectationOf(request.flowContext);
    if (expectation) body.flow_expectation = expectation;
    const scheduled = this.scheduledContexts.get(request.requestId);
    if (scheduled) body.execution_context = { kind: 'scheduled_run', task_id: scheduled.task_id, run_id: scheduled.run_id };
    return body;
  }

  private async startRequest(requestId: string): Promise<void> {
    const request = this.requests.get(requestId);
    if (!request) return;
    const chat = this.chatOf(request.sessionId);
    chat.activeRequestId = requestId;
    chat.activeProgress = null;
    chat.activeProgressHistory = [];
    chat.error = null;
    this.lastEventAt.set(requestId, this.clock.now());
    this.redraw(request.sessionId);
    this.scheduleSave(request.sessionId);
    const body = this.buildChatRequest(request);
    if (!this.isRegistered(requestId)) return;
    try {
      const outcome = await withAuthRetry(() =>
        this.isRegistered(requestId) ? invokeCommand('start_chat', { request: body }) : Promise.resolve(SKIPPED),
      );
      if (outcome === SKIPPED) return;
    } catch (error) {
      if (!this.isRegistered(requestId)) return;
      const message = errorMessageOf(error);
      if (message.includes('E_SESSION_BUSY') || message.includes('E_GLOBAL_LIMIT')) {
        this.backToQueue(requestId);
        return;
      }
      const shown = isPayloadTooLarge(error)
        ? chatTooLargeText(request.uiLanguage ?? normalizeUiLanguage(this.locale), 'save')
        : message;
      this.closeTurn(requestId, 'error', { errorMessage: shown });
      return;
    }
    if (this.isRegistered(requestId) && this.scheduledContexts.has(requestId)) this.scheduledMoment(requestId, 'started');
  }

  /** A refused start waits again at the end of the queue and is retried 300 ms later. */
  private backToQueue(requestId: string): void {
    const request = this.requests.get(requestId)!;
    const runtime = this.runtimeOf(request.sessionId);
    if (runtime.runningRequestId === requestId) runtime.runningRequestId = null;
    this.appendToQueues(requestId, request.sessionId);
    const chat = this.chatOf(request.sessionId);
    if (chat.activeRequestId === requestId) {
      chat.activeRequestId = null;
      chat.activeProgress = null;
      chat.activeProgressHistory = [];
    }
    this.setStatus(requestId, 'queued');
    this.scheduleSave(request.sessionId);
    this.updateViews();
    this.dispatchLater();
  }

  // ---- stop and cancel ------------------------------------------------------------------------------

  /** Stops the current session's running request; the turn closes when the core's done arrives. */
  async stopChat(): Promise<void> {
    const sessionId = this.currentSessionId;
    const requestId = sessionId ? this.runtimes.get(sessionId)?.runningRequestId : null;
    if (!sessionId || !requestId || this.stopping.has(requestId)) return;
    this.stopping.add(requestId);
    this.updateViews();
    try {
      await invokeCommand('stop_chat', { requestId });
    } catch (error) {
      this.stopping.delete(requestId);
      this.chatOf(sessionId).error = errorMessageOf(error);
      this.redraw(sessionId);
      this.updateViews();
    }
  }

  /** Drops a request that has not started. */
  cancelQueuedTask(requestId: string): void {
    const record = this.statuses.get(requestId);
    const request = this.requests.get(requestId);
    if (record?.status !== 'queued' || !request) return;
    this.removeFromQueues(requestId, request.sessionId);
    this.setStatus(requestId, 'stopped');
    this.lastEventAt.delete(requestId);
    this.authRetried.delete(requestId);
    this.updateMessage(request.sessionId, request.assistantMessageId, (m) => ({ ...m, content: CANCELLED_BEFORE_START_TEXT }));
    this.requests.delete(requestId);
    this.statuses.delete(requestId);
    if (this.scheduledContexts.delete(requestId)) this.scheduledMoment(requestId, 'cancelled');
    void this.saveNow(request.sessionId);
    this.redraw(request.sessionId);
    this.updateViews();
    this.dispatch();
  }

  // ---- closing a turn -----------------------------------------------------------------------------------

  protected closeTurn(requestId: string, status: FinalStatus, options: CloseOptions = {}): void {
    this.stopping.delete(requestId);
    this.stalled.delete(requestId);
    this.authRetried.delete(requestId);
    this.lastEventAt.delete(requestId);
    const request = this.requests.get(requestId);
    const record = this.statuses.get(requestId);
    if (!request || !record) return;
    const { sessionId, assistantMessageId } = request;
    const failed = status === 'error' || status === 'interrupted';
    const errorText = failed ? (options.errorMessage && options.errorMessage.trim() !== '' ? options.errorMessage : UNKNOWN_ERROR) : undefined;
    this.setStatus(requestId, status, errorText);
    let summary: ExecutionSummary | undefined;
    if (record.startedAt !== undefined && record.finishedAt !== undefined) {
      const total = Math.max(0, record.finishedAt - record.startedAt);
      const waiting = Math.max(0, record.waitingDurationMs);
      summary = {
        status,
        startedAt: record.startedAt,
        finishedAt: record.finishedAt,
        totalDurationMs: total,
        waitingDurationMs: waiting,
        activeDurationMs: Math.max(0, total - waiting),
      };
    }

    const chat = this.chatOf(sessionId);
    let list: ProgressItem[] | undefined;
    if (chat.activeRequestId === requestId && chat.activeProgressHistory.length > 0) {
      list = status === 'stopped' ? markRunningToolsStopped(chat.activeProgressHistory.slice()) : chat.activeProgressHistory.slice();
      this.storeProgress(sessionId, assistantMessageId, list);
    } else {
      const stored = chat.progressByMessageId.get(assistantMessageId);
      if (stored) {
        list = status === 'stopped' ? markRunningToolsStopped(stored) : stored;
        if (list !== stored) this.storeProgress(sessionId, assistantMessageId, list);
      }
    }
    if (status === 'done' && list && list.length > 0) {
      const kept = dropAuthoringWithoutMutation(list);
      if (kept !== list) {
        list = kept;
        this.storeProgress(sessionId, assistantMessageId, list);
      }
    }

    const message = chat.messages.find((m) => m.id === assistantMessageId);
    let content = message?.content ?? '';
    if (options.finalContent !== undefined) {
      if (status === 'done') {
        const asked = request.askSeen || (list ?? []).some((item) => item.toolName === 'ask');
        content = asked ? mergeFinalText(content, options.finalContent) : options.finalContent;
      } else if (status === 'stopped') {
        content = stoppedContent(content, options.finalContent, this.locale);
      } else {
        content = options.finalContent;
      }
    }
    if (failed) {
      const text = errorText!;
      if (status === 'error') chat.error = text;
      if (!(options.preserveAssistantContent && content.trim() !== '')) {
        content = hasRateLimitPayload(text) ? '' : `Error: ${shownErrorText(text)}`;
      }
    }
    if (status !== 'error') chat.error = null;
    this.updateMessage(sessionId, assistantMessageId, (m) => {
      const next: ChatMessage = { ...m, content, completionStatus: status };
      const kept = summary ?? m.executionSummary;
      if (kept) next.executionSummary = kept;
      return next;
    });
    if (status === 'done' && list && list.length > 0) {
      const withoutDrafts = dropDraftTexts(list);
      if (withoutDrafts !== list) this.storeProgress(sessionId, assistantMessageId, withoutDrafts);
    }

    this.releaseRequest(requestId, sessionId);
    if (this.scheduledContexts.delete(requestId)) this.scheduledMoment(requestId, { status, error: errorText });
    this.redraw(sessionId);
    void this.saveNow(sessionId);
    this.updateViews();
    this.dispatch();
  }

  /** Clears what the session holds for a request and deletes its records. */
  private releaseRequest(requestId: string, sessionId: string): void {
    const chat = this.chatOf(sessionId);
    const runtime = this.runtimeOf(sessionId);
    if (chat.activeRequestId === requestId) chat.activeRequestId = null;
    if (chat.pendingAsk && (chat.pendingAsk.request_id === requestId || runtime.pendingAskRequestId === requestId)) chat.pendingAsk = null;
    if (chat.pendingApproval && (chat.pendingApproval.request_id === requestId || runtime.pendingApprovalRequestId === requestId)) {
      chat.pendingApproval = null;
    }
    if (runtime.runningRequestId === requestId) runtime.runningRequestId = null;
    if (runtime.pendingAskRequestId === requestId) runtime.pendingAskRequestId = null;
    if (runtime.pendingApprovalRequestId === requestId) runtime.pendingApprovalRequestId = null;
    this.removeFromQueues(requestId, sessionId);
    this.requests.delete(requestId);
    this.statuses.delete(requestId);
  }

  // ---- re-queue after a refreshed sign-in -------------------------------------------------------------

  /** True when the sign-in was refreshed and the request waits again (once per request). */
  protected async requeueAfterAuth(requestId: string, errorText: string): Promise<boolean> {
    const eligible = (sessionId?: string) => {
      const request = this.requests.get(requestId);
      const record = this.statuses.get(requestId);
      return (
        !!request &&
        !!record &&
        (sessionId === undefined || request.sessionId === sessionId) &&
        !this.authRetried.has(requestId) &&
        !this.stopping.has(requestId) &&
        LIVE_STATUSES.has(record.status)
      );
    };
    if (!eligible()) return false;
    const request = this.requests.get(requestId)!;
    if ((await handleAuthFailure(errorText)) !== 'refreshed') return false;
    if (!eligible(request.sessionId)) return false;
    const { sessionId, assistantMessageId } = request;
    this.authRetried.add(requestId);
    this.lastEventAt.delete(requestId);
    this.stalled.delete(requestId);
    const chat = this.chatOf(sessionId);
    const runtime = this.runtimeOf(sessionId);
    if (chat.activeRequestId === requestId) {
      chat.activeRequestId = null;
      chat.activeProgress = null;
      chat.activeProgressHistory = [];
    }
    if (chat.pendingAsk?.request_id === requestId || runtime.pendingAskRequestId === requestId) chat.pendingAsk = null;
    if (chat.pendingApproval?.request_id === requestId || runtime.pendingApprovalRequestId === requestId) chat.pendingApproval = null;
    if (runtime.runningRequestId === requestId) runtime.runningRequestId = null;
    if (runtime.pendingAskRequestId === requestId) runtime.pendingAskRequestId = null;
    if (runtime.pendingApprovalRequestId === requestId) runtime.pendingApprovalRequestId = null;
    this.storeProgress(sessionId, assistantMessageId, []);
    if (this.usageBySession.get(sessionId)?.requestId === requestId) this.usageBySession.delete(sessionId);
    this.updateMessage(sessionId, assistantMessageId, (m) => {
      const next: ChatMessage = { ...m, content: '' };
      delete next.completionStatus;
      delete next.toolInvocations;
      delete next.artifacts;
      return next;
    });
    chat.error = null;
    this.appendToQueues(requestId, sessionId);
    this.setStatus(requestId, 'queued');
    this.scheduleSave(sessionId);
    this.redraw(sessionId);
    this.updateViews();
    this.dispatchLater();
    return true;
  }

  // ---- recovery after a reload -----------------------------------------------------------------------

  /** Takes in the turns the core still runs (once, after start-up). */
  protected async recoverRunningRequests(): Promise<void> {
    let entries: unknown[] = [];
    try {
      const answer = await invokeCommand('get_running_requests');
      entries = Array.isArray(answer) ? answer : [];
    } catch (error) {
      this.log('Failed to recover running requests:', error);
    }
    if (this.disposed) return;
    const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
    const sessionIds = [...new Set(entries.map((e) => (isRecord(e) ? text(e.session_id) : '')).filter((id) => id !== ''))];
    await Promise.all(
      sessionIds.map(async (id) => {
        try {
          await this.loadSummaryOnly(id);
        } catch (error) {
          this.log(`Failed to hydrate session ${id} during request recovery:`, error);
        }
      }),
    );
    if (this.disposed) return;
    let recovered = false;
    const now = this.clock.now();
    for (const entry of entries) {
      if (!isRecord(entry)) continue;
      const requestId = text(entry.request_id);
      const sessionId = text(entry.session_id);
      if (requestId === '' || sessionId === '') continue;
      const chat = this.chatOf(sessionId);
      let at = -1;
      for (let i = chat.messages.length - 1; i >= 0; i--) {
        if (chat.messages[i].role === 'assistant' && chat.messages[i].requestId === requestId) {
          at = i;
          break;
        }
      }
      if (at < 0) continue;
      const assistant = chat.messages[at];
      let user: ChatMessage | undefined;
      for (let i = at - 1; i >= 0; i--) {
        if (chat.messages[i].role === 'user') {
          user = chat.messages[i];
          break;
        }
      }
      const pendingAsk = isRecord(entry.pending_ask) ? entry.pending_ask : null;
      const pendingApproval = isRecord(entry.pending_approval) ? entry.pending_approval : null;
      const askSeen =
        pendingAsk !== null ||
        chat.pendingAsk?.request_id === requestId ||
        (chat.progressByMessageId.get(assistant.id) ?? []).some((item) => item.toolName === 'ask');
      this.requests.set(requestId, {
        requestId,
        sessionId,
        assistantMessageId: assistant.id,
        userMessageId: user?.id ?? '',
        baseMessages: chat.messages.slice(0, at),
        askSeen,
        flowContext: null,
        permissionMode: 'auto_review',
        selectedModelId: chat.selectedModelId,
        uiLanguage: null,
      });
      const earlier = this.statuses.get(requestId);
      const waiting = pendingAsk !== null || pendingApproval !== null;
      const startedAt =
        typeof entry.started_at === 'number' && Number.isFinite(entry.started_at) && entry.started_at >= 0
          ? entry.started_at
          : (earlier?.startedAt ?? now);
      this.statuses.set(requestId, {
        requestId,
        sessionId,
        assistantMessageId: assistant.id,
        status: waiting ? 'waiting_input' : 'running',
        createdAt: earlier?.createdAt ?? startedAt,
        startedAt,
        waitingDurationMs: earlier?.waitingDurationMs ?? 0,
        waitingStartedAt: waiting ? (earlier?.waitingStartedAt ?? now) : undefined,
      });
      const runtime = this.runtimeOf(sessionId);
      runtime.runningRequestId = requestId;
      this.removeFromQueues(requestId, sessionId);
      runtime.pendingAskRequestId = pendingAsk ? requestId : null;
      runtime.pendingApprovalRequestId = pendingApproval ? requestId : null;
      // The turn's progress saved before the reload continues as its active history, so the
      // next event appends to it instead of replacing it.
      if (chat.activeRequestId !== requestId) {
        const stored = chat.progressByMessageId.get(assistant.id) ?? [];
        chat.activeProgressHistory = stored.slice();
        chat.activeProgress = stored[stored.length - 1] ?? null;
      }
      chat.activeRequestId = requestId;
      chat.pendingAsk = pendingAsk;
      chat.pendingApproval = pendingApproval;
      chat.error = null;
      this.lastEventAt.set(requestId, now);
      recovered = true;
    }
    if (recovered) {
      if (this.currentSessionId) this.redraw(this.currentSessionId);
      this.updateViews();
    }
    this.recoveryDone = true;
    for (const sessionId of [...this.chats.keys()]) {
      if (this.closeUnownedSkillOperations(sessionId)) {
        this.scheduleSave(sessionId);
        this.redraw(sessionId);
      }
    }
  }

  // ---- editing the last user message -----------------------------------------------------------------

  /** Replaces the last user message and sends it again. */
  editLastUserMessageAndResend(userMessageId: string, newContent: string, uiLanguage?: UiLanguage | null): void {
    const sessionId = this.currentSessionId;
    if (!sessionId) throw new Error(NO_ACTIVE_SESSION);
    const chat = this.chatOf(sessionId);
    let reused: TurnRequest | undefined;
    for (let i = chat.messages.length - 1; i >= 0 && !reused; i--) {
      const id = chat.messages[i].requestId;
      if (id) reused = this.requests.get(id);
    }
    const at = chat.messages.findIndex((m) => m.id === userMessageId && m.role === 'user');
    let lastUser = -1;
    for (let i = chat.messages.length - 1; i >= 0; i--) {
      if (chat.messages[i].role === 'user') {
        lastUser = i;
        break;
      }
    }
    const content = newContent.trim();
    let reason: string | null = null;
    if (at < 0) reason = 'message_not_found';
    else if (at !== lastUser) reason = 'message_not_last_user';
    else {
      const original = chat.messages[at];
      if (content === '' && cleanAttachments(original.attachments).length === 0 && cleanSnippets(original.contextSnippets).length === 0) {
        reason = 'empty_message';
      }
    }
    if (reason) throw new Error(`${EDIT_FAILED_PREFIX}${reason}`);

    const edited: ChatMessage = { ...chat.messages[at], content };
    const removed = chat.messages.slice(at + 1);
    const discarded = new Set(removed.map((m) => m.requestId).filter((id): id is string => !!id));
    for (const requestId of discarded) this.discardRequest(requestId, sessionId);
    for (const m of removed) if (m.role === 'assistant') chat.progressByMessageId.delete(m.id);
    if (chat.activeRequestId && discarded.has(chat.activeRequestId)) {
      chat.activeRequestId = null;
      chat.activeProgress = null;
      chat.activeProgressHistory = [];
    }
    if (typeof chat.pendingAsk?.request_id === 'string' && discarded.has(chat.pendingAsk.request_id)) chat.pendingAsk = null;
    if (typeof chat.pendingApproval?.request_id === 'string' && discarded.has(chat.pendingApproval.request_id)) chat.pendingApproval = null;
    const usage = this.usageBySession.get(sessionId);
    if (usage && discarded.has(usage.requestId)) this.usageBySession.delete(sessionId);

    const requestId = newId('req', this.clock.now());
    const assistant: ChatMessage = { id: newId('assistant', this.clock.now()), role: 'assistant', content: '', requestId };
    const baseMessages = [...chat.messages.slice(0, at), edited];
    chat.messages = [...baseMessages, assistant];
    chat.error = null;
    this.register({
      requestId,
      sessionId,
      assistantMessageId: assistant.id,
      userMessageId: edited.id,
      baseMessages,
      askSeen: false,
      flowContext: reused?.flowContext ?? null,
      permissionMode: reused?.permissionMode ?? permissionModeForSession(this.permissionModes, sessionId),
      selectedModelId: reused?.selectedModelId ?? chat.selectedModelId ?? null,
      uiLanguage: isUiLanguage(uiLanguage) ? uiLanguage : null,
    });
    this.scheduleSave(sessionId);
    this.redraw(sessionId);
    this.updateViews();
  }

  /** Drops a request replaced by an edit; a live one is stopped in the core. */
  private discardRequest(requestId: string, sessionId: string): void {
    const runtime = this.runtimeOf(sessionId);
    const live =
      runtime.runningRequestId === requestId ||
      runtime.pendingAskRequestId === requestId ||
      runtime.pendingApprovalRequestId === requestId ||
      this.stopping.has(requestId);
    if (live) {
      invokeCommand('stop_chat', { requestId }).catch((error) => this.log('Failed to stop replaced request:', error));
    }
    if (runtime.runningRequestId === requestId) runtime.runningRequestId = null;
    if (runtime.pendingAskRequestId === requestId) runtime.pendingAskRequestId = null;
    if (runtime.pendingApprovalRequestId === requestId) runtime.pendingApprovalRequestId = null;
    this.removeFromQueues(requestId, sessionId);
    for (const set of [this.stopping, this.stalled, this.authRetried]) set.delete(requestId);
    this.lastEventAt.delete(requestId);
    this.requests.delete(requestId);
    this.statuses.delete(requestId);
    this.scheduledContexts.delete(requestId);
  }
}
