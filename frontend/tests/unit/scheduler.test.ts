import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  createScheduledTask,
  listPendingTriggers,
  listScheduledTasks,
  runScheduledTaskNow,
  updateScheduledTask,
  deleteScheduledTask,
  finishRun,
} from '../../src/app/clients/scheduler';
import { ScheduledRunner, executionContextOf, scheduledSessionTitle, type ScheduledRunHost } from '../../src/app/clients/scheduledRuns';
import { getSessionNow, resetSessionStore } from '../../src/app/clients/sessionStore';
import { flushPromises, installFakeBridge } from '../support/fakeBridge';

beforeEach(() => resetSessionStore());

const task = (extra: Record<string, unknown> = {}) => ({
  id: 't1', name: 'Digest', prompt: 'Summarise', schedule: { kind: 'daily', hour: 8, minute: 0 }, enabled: true,
  created_at: '2026-01-01', updated_at: '2026-01-01', armed_at: 'x', last_run_status: '  ', ...extra,
});
const trigger = (extra: Record<string, unknown> = {}) => ({
  run_id: 'r1', task_id: 't1', task_name: 'Digest', prompt: 'Summarise the news', trigger_source: 'timer',
  scheduled_at: '2026-01-01T08:00', triggered_at: '2026-01-01T08:00', ...extra,
});

describe('scheduler client validation', () => {
  it.each([
    { name: 'weekly days deduplicated and sorted', input: { name: ' N ', prompt: 'P', schedule: { kind: 'weekly', hour: 9, minute: 5, weekdays: [3, 1, 3] } }, sent: { name: 'N', prompt: 'P', schedule: { kind: 'weekly', hour: 9, minute: 5, weekdays: [1, 3] } } },
    { name: 'hourly without hour', input: { name: 'N', prompt: 'P', schedule: { kind: 'hourly', minute: 5, hour: 7, weekdays: [1] }, enabled: true, id: '  ' }, sent: { name: 'N', prompt: 'P', schedule: { kind: 'hourly', minute: 5 }, enabled: true } },
    { name: 'daily without hour', input: { name: 'N', prompt: 'P', schedule: { kind: 'daily', minute: 5 } }, error: 'Invalid scheduler create request: schedule.hour: hour is required for daily schedule' },
    { name: 'weekly without days', input: { name: 'N', prompt: 'P', schedule: { kind: 'weekly', hour: 1, minute: 5, weekdays: [] } }, error: 'Invalid scheduler create request: schedule.weekdays: weekdays must not be empty for weekly schedule' },
    { name: 'blank name', input: { name: '  ', prompt: 'P', schedule: { kind: 'hourly', minute: 0 } }, error: 'Invalid scheduler create request.name: must not be empty' },
    { name: 'minute out of range', input: { name: 'N', prompt: 'P', schedule: { kind: 'hourly', minute: 60 } }, error: /^Invalid scheduler create request: schedule.minute: / },
  ])('create: $name', async ({ input, sent, error }) => {
    const core = installFakeBridge().answer('scheduler_create_task', task());
    const result = createScheduledTask(input as never);
    if (error) {
      await expect(result).rejects.toThrow(error);
      expect(core.calls).toHaveLength(0);
    } else {
      await result;
      expect(core.callsOf('scheduler_create_task')).toEqual([{ request: sent }]);
    }
  });

  it('an update leaves a null name unchanged and refuses a blank one', async () => {
    const core = installFakeBridge().answer('scheduler_update_task', task());
    await updateScheduledTask({ id: ' t1 ', name: null, enabled: false });
    expect(core.callsOf('scheduler_update_task')).toEqual([{ request: { id: 't1', enabled: false } }]);
    await expect(updateScheduledTask({ id: 't1', name: ' ' })).rejects.toThrow('Invalid scheduler update request.name: must not be empty');
    await expect(deleteScheduledTask(' ')).rejects.toThrow('Invalid scheduler delete taskId: must not be empty');
  });

  it('reads tasks dropping unknown fields and blank optional texts, and rejects a bad answer', async () => {
    installFakeBridge().answer('scheduler_list_tasks', [task()]).answer('scheduler_run_now', { run_id: 1 });
    const [read] = await listScheduledTasks();
    expect(read).not.toHaveProperty('armed_at');
    expect(read.last_run_status).toBeUndefined();
    await expect(runScheduledTaskNow('t1')).rejects.toThrow(/^Invalid scheduler trigger payload: run_id: /);
  });

  it('outside the shell listings are empty and changes fail', async () => {
    await expect(listScheduledTasks()).resolves.toEqual([]);
    await expect(listPendingTriggers()).resolves.toEqual([]);
    await expect(finishRun('t', 'r', 'completed')).rejects.toThrow('Automations is only available in the desktop app.');
  });
});

describe('scheduled runs', () => {
  function runner(enqueue: ScheduledRunHost['enqueue'] = () => 'req-1') {
    const host = { enqueue: vi.fn(enqueue), attachRunContext: vi.fn() };
    return { host, runner: new ScheduledRunner(host) };
  }

  it('one trigger, both listed and emitted, is acknowledged and enqueued once', async () => {
    const core = installFakeBridge()
      .answer('scheduler_list_pending_triggers', [trigger()])
      .answer('scheduler_ack_trigger', null)
      .answer('save_chat_session', null)
      .answer('scheduler_mark_run_started', null)
      .answer('scheduler_finish_run', null);
    const { host, runner: r } = runner();
    await r.listen();
    const pending = r.takePendingTriggers();
    core.emit('scheduler:trigger', trigger());
    await pending;
    await flushPromises();
    expect(host.enqueue).toHaveBeenCalledOnce();
    expect(host.enqueue.mock.calls[0][0]).toMatchObject({ content: 'Summarise the news', sessionId: 'scheduled::t1', sessionTitle: 'Scheduler - Digest', switchToSession: true });
    expect(host.attachRunContext).toHaveBeenCalledWith('req-1', expect.objectContaining({ taskId: 't1', runId: 'r1' }));
    expect(core.callsOf('scheduler_ack_trigger')).toEqual([{ runId: 'r1' }]);
    expect(getSessionNow('scheduled::t1')?.title).toBe('Scheduler - Digest');

    await r.turnStarted('req-1');
    await r.turnEnded('req-1', 'interrupted', 'stream lost');
    expect(core.callsOf('scheduler_mark_run_started')).toEqual([{ request: { task_id: 't1', run_id: 'r1', request_id: 'req-1' } }]);
    expect(core.callsOf('scheduler_finish_run')).toEqual([{ request: { task_id: 't1', run_id: 'r1', status: 'failed', error: 'stream lost' } }]);
    expect(executionContextOf({ taskId: 't1', runId: 'r1' })).toEqual({ kind: 'scheduled_run', task_id: 't1', run_id: 'r1' });
  });

  it.each([
    { name: 'an empty prompt', payload: trigger({ prompt: '  ' }), enqueue: () => 'x', error: 'Scheduled task prompt is empty' },
    { name: 'a refused enqueue', payload: trigger(), enqueue: () => null, error: 'Failed to enqueue scheduled conversation' },
    { name: 'a failing enqueue', payload: trigger(), enqueue: () => Promise.reject(new Error('queue full')), error: 'queue full' },
  ])('$name ends the run as failed', async ({ payload, enqueue, error }) => {
    const core = installFakeBridge().answer('scheduler_ack_trigger', null).answer('save_chat_session', null).answer('scheduler_finish_run', null);
    await runner(enqueue).runner.handleSchedulerTrigger(payload);
    expect(core.callsOf('scheduler_finish_run')).toEqual([{ request: { task_id: 't1', run_id: 'r1', status: 'failed', error } }]);
  });

  it('ignores triggers without ids and reports a cancelled queued run', async () => {
    const core = installFakeBridge().answer('scheduler_ack_trigger', null).answer('save_chat_session', null).answer('scheduler_finish_run', null);
    const { host, runner: r } = runner();
    await r.handleSchedulerTrigger(trigger({ run_id: '' }));
    expect(core.calls).toHaveLength(0);
    await r.handleSchedulerTrigger(trigger());
    await r.cancelledBeforeStart('req-1');
    expect(host.enqueue).toHaveBeenCalledOnce();
    expect(core.callsOf('scheduler_finish_run')).toEqual([{ request: { task_id: 't1', run_id: 'r1', status: 'cancelled_before_start', error: 'Cancelled before start' } }]);
  });

  it.each([
    ['Scheduler - Weekly', 't1', 'Scheduler - Weekly'],
    ['', 't9', 'Scheduler - t9'],
    [' Digest ', 't1', 'Scheduler - Digest'],
    ['', '', 'Scheduler - Task'],
  ])('session title of task %j (%s) is %j', (name, id, title) => {
    expect(scheduledSessionTitle(name, id)).toBe(title);
  });
});
