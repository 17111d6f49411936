// The scheduled-run runner: each trigger of the core's scheduler becomes exactly one
// queued chat turn in the task's own session, acknowledged at once, marked started when
// the core accepts the turn and finished with its outcome. The chat controller provides
// the queue through `ScheduledRunHost` and reports the three moments of a run.
import { listenEvent, type Unlisten } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { ackTrigger, finishRun, listPendingTriggers, markRunStarted, type RunStatus } from './scheduler';
import { ensureSession, getSessionNow, getSummaryNow, renameSession } from './sessionStore';

export const SCHEDULED_SESSION_PREFIX = 'scheduled::';
export const SCHEDULED_TITLE_PREFIX = 'Scheduler - ';
export const CANCELLED_BEFORE_START_TEXT = '[Cancelled before start]';

export interface ScheduledRunContext {
  taskId: string;
  runId: string;
  sessionId: string;
  sessionTitle: string;
}

/** The `execution_context` of a chat request that runs a scheduled task. */
export function executionContextOf(context: Pick<ScheduledRunContext, 'taskId' | 'runId'>) {
  return { kind: 'scheduled_run' as const, task_id: context.taskId, run_id: context.runId };
}

export function scheduledSessionId(taskId: string): string {
  return `${SCHEDULED_SESSION_PREFIX}${taskId}`;
}

export function scheduledSessionTitle(taskName: string | null | undefined, taskId: string | null | undefined): string {
  const name = (taskName ?? '').trim();
  if (name.startsWith(SCHEDULED_TITLE_PREFIX)) return name;
  if (name !== '') return `${SCHEDULED_TITLE_PREFIX}${name}`;
  const id = (taskId ?? '').trim();
  return `${SCHEDULED_TITLE_PREFIX}${id !== '' ? id : 'Task'}`;
}

export interface EnqueueScheduledInput {
  content: string;
  sessionId: string;
  runContext: ScheduledRunContext;
  sessionTitle: string;
  switchToSession: boolean;
}

/** What the runner needs of the chat controller that owns the request queue. */
export interface ScheduledRunHost {
  /** Queues the prompt as a user message; the new request id, or null when nothing was queued. */
  enqueue(input: EnqueueScheduledInput): Promise<string | null> | string | null;
  /** Makes the request sent to the core carry the run's `execution_context`. */
  attachRunContext(requestId: string, context: ScheduledRunContext): void;
}

export type TurnOutcome = 'done' | 'error' | 'interrupted' | 'stopped';

const text = (value: unknown) => (typeof value === 'string' ? value : '');

async function report(what: string, action: () => Promise<void>): Promise<void> {
  try {
    await action();
  } catch (error) {
    console.warn(`Scheduled run: ${what} failed:`, errorMessageOf(error));
  }
}

export class ScheduledRunner {
  private readonly taken = new Set<string>();
  private readonly runs = new Map<string, ScheduledRunContext>();

  constructor(private readonly host: ScheduledRunHost) {}

  /** Takes one trigger (an event payload or a listed pending trigger), once per run id. */
  async handleSchedulerTrigger(payload: unknown): Promise<void> {
    const trigger = (typeof payload === 'object' && payload !== null ? payload : {}) as Record<string, unknown>;
    const runId = text(trigger.run_id);
    const taskId = text(trigger.task_id);
    if (runId === '' || taskId === '' || this.taken.has(runId)) return;
    this.taken.add(runId);
    await report('acknowledging the trigger', () => ackTrigger(runId));

    const prompt = text(trigger.prompt).trim();
    if (prompt === '') {
      await report('finishing the run', () => finishRun(taskId, runId, 'failed', 'Scheduled task prompt is empty'));
      return;
    }
    const context: ScheduledRunContext = {
      taskId,
      runId,
      sessionId: scheduledSessionId(taskId),
      sessionTitle: scheduledSessionTitle(text(trigger.task_name), taskId),
    };
    if (!getSummaryNow(context.sessionId) && !getSessionNow(context.sessionId)) {
      ensureSession(context.sessionId, context.sessionTitle);
    } else {
      const current = getSessionNow(context.sessionId)?.title ?? getSummaryNow(context.sessionId)?.title ?? '';
      if (!current.startsWith(SCHEDULED_TITLE_PREFIX)) {
        await report('renaming the session', () => renameSession(context.sessionId, context.sessionTitle));
      }
    }

    let requestId: string | null;
    try {
      requestId = await this.host.enqueue({
        content: prompt,
        sessionId: context.sessionId,
        runContext: context,
        sessionTitle: context.sessionTitle,
        switchToSession: true,
      });
    } catch (error) {
      await report('finishing the run', () => finishRun(taskId, runId, 'failed', errorMessageOf(error)));
      return;
    }
    if (!requestId) {
      await report('finishing the run', () => finishRun(taskId, runId, 'failed', 'Failed to enqueue scheduled conversation'));
      return;
    }
    this.runs.set(requestId, context);
    this.host.attachRunContext(requestId, context);
  }

  /** The run context of a queued or running request, if it runs a scheduled task. */
  runContextOf(requestId: string): ScheduledRunContext | undefined {
    return this.runs.get(requestId);
  }

  /** `start_chat` accepted the request. */
  async turnStarted(requestId: string): Promise<void> {
    const context = this.runs.get(requestId);
    if (!context) return;
    await report('marking the run started', () => markRunStarted(context.taskId, context.runId, requestId));
  }

  /** The turn ended with an outcome. */
  async turnEnded(requestId: string, outcome: TurnOutcome, error?: string | null): Promise<void> {
    const context = this.runs.get(requestId);
    if (!context) return;
    this.runs.delete(requestId);
    const status: RunStatus = outcome === 'done' ? 'completed' : outcome === 'stopped' ? 'stopped' : 'failed';
    await report('finishing the run', () => finishRun(context.taskId, context.runId, status, error ?? undefined));
  }

  /** A queued request was cancelled before it started. */
  async cancelledBeforeStart(requestId: string): Promise<void> {
    const context = this.runs.get(requestId);
    if (!context) return;
    this.runs.delete(requestId);
    await report('finishing the run', () => finishRun(context.taskId, context.runId, 'cancelled_before_start', 'Cancelled before start'));
  }

  /** Takes the triggers the core still lists as pending (once the session store is loaded). */
  async takePendingTriggers(): Promise<void> {
    try {
      for (const trigger of await listPendingTriggers()) await this.handleSchedulerTrigger(trigger);
    } catch (error) {
      console.warn('Scheduled run: listing pending triggers failed:', errorMessageOf(error));
    }
  }

  /** Subscribes to `scheduler:trigger`; the subscription lives until the returned function runs. */
  listen(): Promise<Unlisten> {
    return listenEvent('scheduler:trigger', (event) => void this.handleSchedulerTrigger(event.payload));
  }
}
