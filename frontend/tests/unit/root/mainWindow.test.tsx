import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { resetAuthClient, storeApiKey } from '../../../src/app/clients/auth';
import { resetSessionStore } from '../../../src/app/clients/sessionStore';
import { resetTelemetry, sendUiEvent, startTelemetry } from '../../../src/app/clients/telemetry';
import { AppRoot } from '../../../src/app/root/AppRoot';
import { FeedbackDialog, feedbackThanks } from '../../../src/app/root/FeedbackDialog';
import { TitleBar } from '../../../src/app/root/TitleBar';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

function quietCore() {
  resetSessionStore();
  resetAuthClient();
  resetTelemetry();
  const core = installFakeBridge().otherwise(() => null);
  for (const name of ['list_chat_sessions', 'reconcile_chat_sessions', 'get_running_requests', 'scheduler_list_pending_triggers', 'take_pending_deep_link_urls']) core.answer(name, []);
  core.answer('get_user_preferences', { user_name: 'Ana', ui_language: 'en' });
  core.answer('get_telemetry_device_id', 'device-1');
  return core;
}

const settle = () => act(async () => {
  await flushPromises(30);
});

// Generous waits: the drawers load their code on first open, on a machine shared with native builds.
const SLOW = { timeout: 20_000 };

describe('drawers', () => {
  it('a drawer opened twice closes and sends ui.page_view both times; a refused catalogue shows the load failure', async () => {
    const core = quietCore();
    core.fail('get_control_plane_snapshot', 'COMMAND_NOT_AVAILABLE: get_control_plane_snapshot is not available yet');
    render(<AppRoot />);
    await settle();
    const skillsRow = () => screen.getByRole('button', { name: /^Skills/ });
    fireEvent.click(skillsRow());
    await settle();
    const slot = await screen.findByTestId('drawer-slot', {}, SLOW);
    await waitFor(() => expect(within(slot).getByRole('alert').textContent).toBe('Failed to load skills.'), SLOW);
    expect(within(slot).getByText('Enabled 0/0')).toBeTruthy();
    fireEvent.click(skillsRow());
    await settle();
    expect(slot.closest('[data-drawer]')!.getAttribute('data-drawer-open')).toBe('false');
    expect(slot.parentElement!.getAttribute('aria-hidden')).toBe('true');
    const views = core.callsOf('track_ui_event').filter((a) => a.eventName === 'ui.page_view');
    expect(views).toEqual([
      { eventName: 'ui.page_view', properties: { page_name: 'skills' } },
      { eventName: 'ui.page_view', properties: { page_name: 'skills' } },
    ]);
  });

  it('a skill-install link opens the skills drawer and imports once; a later link imports again', async () => {
    const core = quietCore();
    core.answer('get_control_plane_snapshot', null);
    // Nothing listens on the sharing address: the import shows its offline text.
    core.answer('get_env_config', { env: 'us', open_domain: '', connect_domain: 'http://127.0.0.1:1', trellis_domain: 'http://127.0.0.1:1', remote_config_url: '' });
    storeApiKey('share-key');
    render(<AppRoot />);
    await settle();
    act(() => core.emit('deep-link://new-url', ['halvet-desktop://skill/install?id=abc123']));
    const dialog = await screen.findByTestId('skill-install-dialog', {}, SLOW);
    await waitFor(() => expect(within(dialog).getByTestId('import-error').textContent).toBe('Failed to load the shared skill.'), SLOW);
    expect(within(dialog).getByText('Share code: abc123')).toBeTruthy();
    const imports = () => core.callsOf('track_ui_event').filter((a) => a.eventName === 'skill.import.started');
    expect(imports()).toEqual([{ eventName: 'skill.import.started', properties: { import_source: 'deeplink', status: 'started' } }]);
    act(() => core.emit('deep-link://new-url', ['halvet-desktop://skill/install?id=def456']));
    await waitFor(() => expect(screen.getByText('Share code: def456')).toBeTruthy(), SLOW);
    expect(imports()).toHaveLength(2);
  });

  it('the outputs and memory rows open their own drawers with the core\'s answers', async () => {
    const core = quietCore();
    core.answer('list_session_output_files', []);
    core.fail('sidebar_list_memory_items', 'memory store unreadable');
    render(<AppRoot />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /^Outputs/ }));
    await settle();
    const slot = await screen.findByTestId('drawer-slot', {}, SLOW);
    expect(await within(slot).findByText('No matching outputs found', {}, SLOW)).toBeTruthy();
    expect(core.callsOf('list_session_output_files')).toEqual([{ force: false }]);
    fireEvent.click(screen.getByRole('button', { name: /^Memor/ }));
    await settle();
    await waitFor(() => expect(screen.getByTestId('memory-error').textContent).toBe('Failed to load memory.'), SLOW);
  });

  it('automations open the scheduler panel with the core\'s tasks', async () => {
    const core = quietCore();
    core.answer('scheduler_list_tasks', [
      { id: 't1', name: 'Morning digest', prompt: 'p', schedule: { kind: 'daily', hour: 8, minute: 5 }, enabled: true, created_at: 'x', updated_at: 'x' },
    ]);
    render(<AppRoot />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: /^Automations/ }));
    const panel = await screen.findByTestId('scheduler-panel', {}, SLOW);
    expect(await within(panel).findByText('Morning digest', {}, SLOW)).toBeTruthy();
    expect(within(panel).getByText('Daily 08:05')).toBeTruthy();
  });
});

describe('feedback dialog', () => {
  it('a refused event keeps the dialog open with the text and the reason', async () => {
    const onClose = vi.fn();
    const send = vi.fn(async () => {
      throw 'telemetry sink refused the event';
    });
    render(<FeedbackDialog open uiLanguage="en" sessionId="s1" onClose={onClose} send={send} />);
    fireEvent.change(screen.getByRole('textbox', { name: 'Feedback' }), { target: { value: '  Export button does nothing  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Submit' }));
    await settle();
    expect(send).toHaveBeenCalledWith('app.feedback', { feedback_text: 'Export button does nothing', ui_language: 'en', session_id: 's1' });
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole('textbox', { name: 'Feedback' }) as HTMLTextAreaElement).value).toBe('  Export button does nothing  ');
    expect(screen.getByRole('alert').textContent).toContain('telemetry sink refused the event');
    expect(screen.queryByText(feedbackThanks('en'))).toBeNull();
  });

  it('an accepted event closes the dialog with the toast; blanks cannot be sent; 2,500 characters keep 2,000', async () => {
    const onClose = vi.fn();
    const send = vi.fn(async () => undefined);
    render(<FeedbackDialog open uiLanguage="en" sessionId={null} onClose={onClose} send={send} />);
    const field = screen.getByRole('textbox', { name: 'Feedback' }) as HTMLTextAreaElement;
    fireEvent.change(field, { target: { value: '   ' } });
    expect((screen.getByRole('button', { name: 'Submit' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: 'y'.repeat(2500) } });
    expect(field.value).toHaveLength(2000);
    fireEvent.click(screen.getByRole('button', { name: 'Submit' }));
    await settle();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(screen.getByText(feedbackThanks('en'))).toBeTruthy();
  });

  it('an event queued before telemetry started counts as sent and goes out at the start', async () => {
    resetTelemetry();
    const core = installFakeBridge().answer('get_telemetry_device_id', 'd').answer('track_ui_event', null);
    await expect(sendUiEvent('app.feedback', { feedback_text: 'x' })).resolves.toBeUndefined();
    expect(core.callsOf('track_ui_event')).toEqual([]);
    await startTelemetry();
    expect(core.callsOf('track_ui_event')).toEqual([{ eventName: 'app.feedback', properties: { feedback_text: 'x' } }]);
    core.fail('track_ui_event', 'refused');
    await expect(sendUiEvent('app.feedback', {})).rejects.toBe('refused');
  });
});

describe('title bar', () => {
  it.each([
    [250, ['toggle_maximize']],
    [350, ['start_dragging', 'start_dragging']],
  ])('two presses %d ms apart', async (gap, expected) => {
    const core = installFakeBridge();
    let now = 10_000;
    render(<TitleBar collapsed={false} sidebarWidth={300} onToggleSidebar={() => undefined} onNewTask={() => undefined} onFeedback={() => undefined} platform="linux" uiLanguage="en" now={() => now} />);
    await settle();
    const drag = screen.getByTestId('title-bar-drag');
    fireEvent.pointerDown(drag, { button: 0 });
    now += gap;
    fireEvent.pointerDown(drag, { button: 0 });
    await settle();
    const ops = core.shellCalls.map((c) => c.operation).filter((op) => op === 'toggle_maximize' || op === 'start_dragging');
    expect(ops).toEqual(gap < 300 ? ['start_dragging', ...expected] : expected);
    expect(screen.getByRole('button', { name: 'Minimize' })).toBeTruthy();
    expect(screen.getByText('Collapse')).toBeTruthy();
  });
});
