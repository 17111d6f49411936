// The main window's one chat controller. It owns every session the window has touched,
// turns messages into turns of the core, applies the turn events, answers questions and
// approvals and keeps sessions saved. Views subscribe with `useSyncExternalStore`
// (`subscribe` / `getSnapshot`). Listeners, timers and recovery run only inside the
// desktop shell; a "superseded" event (a newer main page) stops all of them.
import { isDesktopRuntime, listenEvent, type Unlisten } from '../../shared/commands';
import { SUPERSEDED_EVENT } from '../../shell/bridge';
import { onTitleChange } from '../clients/sessionStore';
import { STALL_CHECK_INTERVAL_MS } from '../model/progress';
import type { TimerHandle } from './clock';
import type { ChatControllerOptions } from './core';
import { ChatReplies } from './replies';
import { RECONCILE_INTERVAL_MS, parseConcurrencyLimit } from './types';

export type { ChatViewState, ChatControllerOptions } from './core';
export type { DeleteResult, ExportOptions } from './sessions';
export type { EnqueueOptions, SubmitOverrides } from './requests';

export class ChatController extends ChatReplies {
  private readonly unlisteners: Unlisten[] = [];
  private readonly intervals: TimerHandle[] = [];
  private readonly pageHandlers: [EventTarget, string, () => void][] = [];
  private started: Promise<void> | undefined;

  constructor(options: ChatControllerOptions = {}) {
    super(options);
  }

  /** Starts the controller once: listeners and timers (desktop only), the limit, sessions, recovery. */
  start(): Promise<void> {
    this.started ??= this.run();
    return this.started;
  }

  private async run(): Promise<void> {
    const desktop = isDesktopRuntime();
    if (desktop) {
      this.timersEnabled = true;
      // Subscriptions resolve once the event stream is connected; start-up does not wait for it.
      void this.installListeners();
      this.intervals.push(this.clock.setInterval(() => this.checkStalls(), STALL_CHECK_INTERVAL_MS));
      this.intervals.push(this.clock.setInterval(() => void this.reconcile(), RECONCILE_INTERVAL_MS));
      this.installPageHandlers();
      void this.readConcurrencyLimit(parseConcurrencyLimit);
    }
    await this.startSessions();
    if (!desktop || this.disposed) return;
    await this.recoverRunningRequests();
    if (this.disposed) return;
    void this.reconcile();
    await this.runner.takePendingTriggers();
  }

  private async installListeners(): Promise<void> {
    const subscriptions: Promise<Unlisten>[] = [
      listenEvent('chat:progress', (e) => this.onProgress(e.payload)),
      listenEvent('chat:context_usage', (e) => this.onContextUsage(e.payload)),
      listenEvent('chat:ask', (e) => this.onAsk(e.payload)),
      listenEvent('chat:approval_required', (e) => this.onApprovalRequired(e.payload)),
      listenEvent('chat:done', (e) => this.onDone(e.payload)),
      listenEvent('chat:error', (e) => void this.onError(e.payload)),
      listenEvent(SUPERSEDED_EVENT, () => this.supersede()),
      // Triggers that arrive before start-up has shown the first session stay pending in the
      // core; the intake after start-up lists them.
      listenEvent('scheduler:trigger', (e) => {
        if (this.bootstrapped && !this.disposed) void this.runner.handleSchedulerTrigger(e.payload);
      }),
    ];
    this.unlisteners.push(onTitleChange((id, title) => this.onStoreTitleChange(id, title)));
    await Promise.all(
      subscriptions.map((subscription) =>
        subscription.then(
          (unlisten) => {
            if (this.disposed) unlisten();
            else this.unlisteners.push(unlisten);
          },
          (error) => this.log('Failed to listen to chat events:', error),
        ),
      ),
    );
  }

  private installPageHandlers(): void {
    if (typeof document === 'undefined' || typeof window === 'undefined') return;
    const flush = () => void this.flushAllSaves();
    const onVisibility = () => {
      if (document.visibilityState === 'hidden') flush();
    };
    this.pageHandlers.push([document, 'visibilitychange', onVisibility], [window, 'pagehide', flush], [window, 'beforeunload', flush]);
    for (const [target, name, handler] of this.pageHandlers) target.addEventListener(name, handler);
  }

  private stopBackground(): void {
    this.disposed = true;
    this.timersEnabled = false;
    for (const unlisten of this.unlisteners.splice(0)) unlisten();
    for (const handle of this.intervals.splice(0)) this.clock.clearInterval(handle);
    for (const [target, name, handler] of this.pageHandlers.splice(0)) target.removeEventListener(name, handler);
    this.stopPoll();
    this.cancelRedraws();
  }

  /** A newer main page took over: no more timers, listeners, saves or scheduler intake here. */
  private supersede(): void {
    if (this.disposed) return;
    this.stopBackground();
    this.cancelSaveTimers();
    this.publish({ superseded: true });
  }

  /** Tears the controller down; pending deferred saves are written first. */
  dispose(): void {
    if (this.disposed) return;
    this.flushPendingSaves();
    this.stopBackground();
  }

  // ---- read-only values for the views ----------------------------------------------------------------------

  get sessionId(): string | null {
    return this.currentSessionId;
  }

  get isLoading(): boolean {
    return this.getSnapshot().isLoading;
  }

  get isStopping(): boolean {
    return this.getSnapshot().isStopping;
  }

  get queuedCountForSession(): number {
    return this.getSnapshot().queuedCountForSession;
  }

  get concurrency(): number {
    return this.concurrencyLimit;
  }
}
