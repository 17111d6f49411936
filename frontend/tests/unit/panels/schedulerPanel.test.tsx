import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import SchedulerPanel, { LOADING_LINGER_MS } from '../../../src/panels/scheduler/SchedulerPanel';
import { draftSchedule, emptyForm, localDateTimeText, scheduleText, submission, toggleUnattendedTool, toggleWeekday } from '../../../src/panels/scheduler/schedulerDraft';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

// Generous waits: the views render on a machine shared with native builds.
const SLOW = { timeout: 10_000 };

const NOW = new Date(2026, 5, 1, 12, 0, 0).getTime();

describe('schedule draft', () => {
  it.each([
    { hour: '25', minute: '30', kind: 'daily' as const, schedule: { kind: 'daily', hour: 23, minute: 30 } },
    { hour: 'x', minute: '7', kind: 'daily' as const, schedule: { kind: 'daily', hour: 9, minute: 7 } },
    { hour: '4', minute: '-5', kind: 'daily' as const, schedule: { kind: 'daily', hour: 4, minute: 0 } },
    { hour: '4', minute: '75', kind: 'hourly' as const, schedule: { kind: 'hourly', minute: 59 } },
    { hour: '6', minute: 'y', kind: 'weekly' as const, schedule: { kind: 'weekly', hour: 6, minute: 0, weekdays: [1] } },
  ])('hour $hour minute $minute ($kind)', ({ hour, minute, kind, schedule }) => {
    expect(draftSchedule({ ...emptyForm(NOW), frequency: kind, hour, minute }).schedule).toEqual(schedule);
  });

  it('keeps the last weekday and sorts the selection, Sunday first', () => {
    expect(toggleWeekday([3], 3)).toEqual([3]);
    expect(toggleWeekday([1, 3], 3)).toEqual([1]);
    expect(toggleWeekday([1, 5], 0)).toEqual([0, 1, 5]);
  });

  it('a one-time draft is a daily schedule at the chosen local time with its UTC instant', () => {
    const when = new Date(2026, 5, 2, 7, 45);
    const draft = draftSchedule({ ...emptyForm(NOW), frequency: 'once', oneTimeAt: localDateTimeText(when) });
    expect(draft).toEqual({ schedule: { kind: 'daily', hour: 7, minute: 45 }, oneTimeAt: when.toISOString() });
    expect(draftSchedule({ ...emptyForm(NOW), frequency: 'once', oneTimeAt: '2026-02-30T07:00' }).oneTimeAt).toBeNull();
  });

  it.each([
    { form: { name: ' ', prompt: 'p' }, message: 'Name and prompt are required.' },
    { form: { name: 'n', prompt: 'p', editingId: 't1', frequency: 'once' as const }, message: 'Editing cannot convert a task to one-time yet. Cancel edit and create a new task.' },
    { form: { name: 'n', prompt: 'p', frequency: 'once' as const, oneTimeAt: '' }, message: 'Pick a valid one-time execution datetime.' },
    { form: { name: 'n', prompt: 'p', frequency: 'once' as const, oneTimeAt: localDateTimeText(new Date(NOW - 60_000)) }, message: 'One-time execution datetime must be in the future.' },
  ])('refuses: $message', ({ form, message }) => {
    expect(submission({ ...emptyForm(NOW), ...form }, NOW)).toEqual({ kind: 'refused', message });
  });

  it('keeps the allow-list in one order without repeats', () => {
    expect(toggleUnattendedTool(['mcp'], 'exec')).toEqual(['exec', 'mcp']);
    expect(toggleUnattendedTool(['exec', 'mcp'], 'exec')).toEqual(['mcp']);
    expect(toggleUnattendedTool([], 'skills')).toEqual(['skills']);
  });

  it('writes schedule texts', () => {
    expect(scheduleText({ kind: 'hourly', minute: 5 }, null, 'en')).toBe('Hourly at :05');
    expect(scheduleText({ kind: 'weekly', hour: 9, minute: 0, weekdays: [0, 3] }, null, 'en')).toBe('Weekly Sun, Wed 09:00');
    expect(scheduleText({ kind: 'daily', hour: 7, minute: 3 }, 'not a date', 'en')).toBe('One-time not a date');
  });
});

const task = (over: Record<string, unknown>) => ({ id: 't', name: 'Task', prompt: 'p', schedule: { kind: 'daily', hour: 9, minute: 0 }, enabled: true, created_at: 'x', updated_at: 'x', ...over });

function coreWith(tasks: unknown[]) {
  const core = installFakeBridge();
  core.answer('scheduler_list_tasks', tasks);
  core.on('scheduler_create_task', ({ request }) => ({ ...task({}), ...(request as object), id: 'new' }));
  core.on('scheduler_update_task', ({ request }) => ({ ...task({}), ...(request as object) }));
  return core;
}

async function chooseFrequency(label: string) {
  fireEvent.mouseDown(screen.getByRole('combobox'));
  fireEvent.click(await screen.findByRole('option', { name: label }, SLOW));
}

describe('scheduler panel', () => {
  it.each([
    { lang: 'en' as const, text: 'Scheduled tasks run only while Halvet Desktop is running: no crontab was found to wake it.' },
    { lang: 'zh' as const, text: '计划任务只会在 Halvet Desktop 运行时执行：未找到可唤醒它的 crontab。' },
    { lang: 'ja' as const, text: 'スケジュールされたタスクは Halvet Desktop の実行中にのみ動作します：起動に使う crontab が見つかりません。' },
  ])('says once, above the list, that tasks need the program running when nothing can wake it ($lang)', async ({ lang, text }) => {
    const core = coreWith([task({ id: 'a', name: 'A' }), task({ id: 'b', name: 'B' })]);
    core.answer('scheduler_wakeup_status', { available: false, reason: 'crontab not found' });
    render(<SchedulerPanel uiLanguage={lang} open onClose={() => undefined} now={() => NOW} />);
    const notices = await screen.findAllByTestId('scheduler-wakeup-notice', {}, SLOW);
    expect(notices).toHaveLength(1);
    expect(notices[0].textContent).toBe(text);
  });

  it('shows no wake-up notice when the system can start the program', async () => {
    const core = coreWith([task({ id: 'a', name: 'A' })]);
    core.answer('scheduler_wakeup_status', { available: true });
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    await screen.findByText('A', {}, SLOW);
    await waitFor(() => expect(core.callsOf('scheduler_wakeup_status')).toHaveLength(1), SLOW);
    expect(screen.queryByTestId('scheduler-wakeup-notice')).toBeNull();
  });

  it('creates a weekly task with Sunday first and a one-time task with its instant', async () => {
    const core = coreWith([]);
    const onChanged = vi.fn();
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} onChanged={onChanged} now={() => NOW} />);
    await screen.findByText('No scheduled tasks', {}, SLOW);
    fireEvent.change(screen.getByLabelText('Task name'), { target: { value: ' Digest ' } });
    fireEvent.change(screen.getByLabelText('Prompt'), { target: { value: 'Summarise' } });
    await chooseFrequency('Weekly');
    fireEvent.click(screen.getByText('Sun'));
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await screen.findByText('Saved.', {}, SLOW);
    expect(core.callsOf('scheduler_create_task')[0]).toEqual({ request: { name: 'Digest', prompt: 'Summarise', schedule: { kind: 'weekly', hour: 9, minute: 0, weekdays: [0, 1] }, enabled: true } });
    expect(onChanged).toHaveBeenCalledTimes(1);

    fireEvent.change(screen.getByLabelText('Task name'), { target: { value: 'Once' } });
    fireEvent.change(screen.getByLabelText('Prompt'), { target: { value: 'Ping' } });
    await chooseFrequency('Once');
    const when = new Date(NOW + 3_600_000);
    fireEvent.change(screen.getByLabelText('When'), { target: { value: localDateTimeText(when) } });
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(core.callsOf('scheduler_create_task')).toHaveLength(2), SLOW);
    expect(core.callsOf('scheduler_create_task')[1]).toEqual({
      request: { name: 'Once', prompt: 'Ping', schedule: { kind: 'daily', hour: when.getHours(), minute: when.getMinutes() }, enabled: true, one_time_at: when.toISOString() },
    });
  });

  it('offers the unattended allow-list with a warning per tool and sends what was ticked', async () => {
    const core = coreWith([]);
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    await screen.findByText('No scheduled tasks', {}, SLOW);
    const box = screen.getByTestId('scheduler-unattended');
    expect(within(box).getByText(/Actions that need your approval are refused unless you allow them here/)).toBeTruthy();
    for (const tool of ['exec', 'python', 'skills', 'mcp']) expect(within(box).getByTestId(`scheduler-unattended-warning-${tool}`).textContent).not.toBe('');
    expect(within(box).getByTestId('scheduler-unattended-warning-exec').textContent).toContain('change or delete files');
    fireEvent.change(screen.getByLabelText('Task name'), { target: { value: 'Prices' } });
    fireEvent.change(screen.getByLabelText('Prompt'), { target: { value: 'Summarise the prices' } });
    fireEvent.click(within(box).getByLabelText('MCP server changes'));
    fireEvent.click(within(box).getByLabelText('Local commands'));
    fireEvent.click(screen.getByRole('button', { name: 'Create' }));
    await screen.findByText('Saved.', {}, SLOW);
    expect(core.callsOf('scheduler_create_task')[0]).toEqual({
      request: { name: 'Prices', prompt: 'Summarise the prices', schedule: { kind: 'daily', hour: 9, minute: 0 }, enabled: true, unattended_allow: ['exec', 'mcp'] },
    });
  });

  it('an edit shows the stored list and unticking the last tool clears it', async () => {
    const core = coreWith([task({ id: 't1', name: 'Recurring', unattended_allow: ['python'] })]);
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }, SLOW));
    const python = within(screen.getByTestId('scheduler-unattended')).getByLabelText('Python scripts') as HTMLInputElement;
    expect(python.checked).toBe(true);
    fireEvent.click(python);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(core.callsOf('scheduler_update_task')).toHaveLength(1), SLOW);
    expect((core.callsOf('scheduler_update_task')[0] as { request: Record<string, unknown> }).request.unattended_allow).toEqual([]);
  });

  it.each([
    { language: 'zh' as const, heading: '无人值守运行', tool: '本地命令' },
    { language: 'ja' as const, heading: '無人実行', tool: 'ローカルコマンド' },
  ])('speaks $language in the allow-list', async ({ language, heading, tool }) => {
    coreWith([]);
    render(<SchedulerPanel uiLanguage={language} open onClose={() => undefined} now={() => NOW} />);
    const box = await screen.findByTestId('scheduler-unattended', {}, SLOW);
    expect(within(box).getByText(heading)).toBeTruthy();
    expect(within(box).getByLabelText(tool)).toBeTruthy();
    expect(within(box).queryByText(/refused unless you allow/)).toBeNull();
  });

  it('refuses turning an edited task into a one-time one without a call', async () => {
    const core = coreWith([task({ id: 't1', name: 'Recurring' })]);
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Edit' }, SLOW));
    expect(screen.getByText('Edit Task')).toBeTruthy();
    await chooseFrequency('Once');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    expect(screen.getByText('Editing cannot convert a task to one-time yet. Cancel edit and create a new task.')).toBeTruthy();
    expect(core.callsOf('scheduler_update_task')).toEqual([]);
  });

  it('sorts one-time tasks into active and completed', async () => {
    const past = new Date(NOW - 3_600_000).toISOString();
    const ahead = new Date(NOW + 3_600_000).toISOString();
    coreWith([
      task({ id: 'a', name: 'Due still enabled', one_time_at: past }),
      task({ id: 'b', name: 'Ran once', one_time_at: past, enabled: false, last_run_status: 'completed', last_run_at: past }),
      task({ id: 'c', name: 'Expired', one_time_at: past, enabled: false }),
      task({ id: 'd', name: 'Skipped ahead', one_time_at: ahead, enabled: false, last_run_status: 'ignored_disabled' }),
    ]);
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    fireEvent.click(await screen.findByText('Completed (2)', {}, SLOW));
    const card = (id: string) => within(document.querySelector(`[data-task-id="${id}"]`) as HTMLElement);
    expect(card('a').getByRole('button', { name: 'Disable' })).toBeTruthy();
    expect(card('d').getByText('Status: disabled')).toBeTruthy();
    expect(card('b').getByText('Status: completed (one-time)')).toBeTruthy();
    expect(card('b').getByText(/^Last run: completed · /)).toBeTruthy();
    expect(card('c').getByText('Status: expired (one-time)')).toBeTruthy();
    expect(card('c').queryByRole('button', { name: 'Enable' })).toBeNull();
  });

  it('keeps the refresh spinner for 500 ms after a fast load', async () => {
    vi.useFakeTimers();
    coreWith([]);
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    await act(async () => flushPromises());
    const refresh = screen.getByRole('button', { name: 'Refresh' }) as HTMLButtonElement;
    expect(refresh.disabled).toBe(true);
    await act(async () => vi.advanceTimersByTime(LOADING_LINGER_MS - 1));
    expect(refresh.disabled).toBe(true);
    await act(async () => vi.advanceTimersByTime(1));
    expect(refresh.disabled).toBe(false);
  });

  it.each([
    { answer: () => null, message: 'Task was not triggered (possibly deduplicated or disabled).' },
    { answer: () => ({ run_id: 'r', task_id: 't1', task_name: 'T', prompt: 'p', trigger_source: 'manual', scheduled_at: 'x', triggered_at: 'x' }), message: 'Task triggered.' },
    {
      answer: () => {
        throw 'scheduler busy';
      },
      message: 'Run failed: scheduler busy',
    },
  ])('run now: $message', async ({ answer, message }) => {
    const core = coreWith([task({ id: 't1' })]);
    core.on('scheduler_run_now', answer);
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Run now' }, SLOW));
    expect(await screen.findByText(message)).toBeTruthy();
  });

  it('shows a refused list', async () => {
    const core = installFakeBridge();
    core.fail('scheduler_list_tasks', 'database locked');
    render(<SchedulerPanel uiLanguage="en" open onClose={() => undefined} now={() => NOW} />);
    expect(await screen.findByText('Failed to load tasks: database locked', {}, SLOW)).toBeTruthy();
  });
});
