import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { GlobalShortcutField, GlobalShortcutProvider, SHORTCUT_CONFLICT_TEXT, SHORTCUT_EVENT, shellShortcutBackend, toggleMainWindow, type ShortcutBackend, type WindowControls } from '../../../src/app/prefs/globalShortcut';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

function fakeBackend(taken: string[] = []) {
  const registered = new Set<string>();
  const backend: ShortcutBackend = {
    available: async () => true,
    isRegistered: async (s) => registered.has(s),
    register: vi.fn(async (s: string) => {
      if (taken.includes(s)) throw new Error(`${s} is held by another program`);
      registered.add(s);
    }),
    unregister: vi.fn(async (s: string) => {
      registered.delete(s);
    }),
  };
  return { backend, registered };
}

const settle = () => act(async () => {
  await flushPromises(20);
});

async function mountField(backend: ShortcutBackend, stored: string | null = null) {
  const core = installFakeBridge().answer('get_user_preferences', { global_shortcut: stored }).answer('save_global_shortcut', null);
  render(
    <GlobalShortcutProvider backend={backend}>
      <GlobalShortcutField />
    </GlobalShortcutProvider>,
  );
  await settle();
  return core;
}

describe('global shortcut', () => {
  it('records Ctrl+Shift+K, stores it, registers it and shows it', async () => {
    const { backend, registered } = fakeBackend();
    const core = await mountField(backend);
    const box = screen.getByRole('button', { name: 'Global Shortcut (Show/Hide)' });
    expect(box.textContent).toBe('Click to set shortcut');
    fireEvent.click(box);
    expect(box.textContent).toBe('Press shortcut (Esc to cancel, Backspace to clear)');
    fireEvent.keyDown(box, { key: 'Shift', code: 'ShiftLeft', shiftKey: true });
    expect(core.callsOf('save_global_shortcut')).toEqual([]);
    fireEvent.keyDown(box, { key: 'K', code: 'KeyK', ctrlKey: true, shiftKey: true });
    await settle();
    expect(core.callsOf('save_global_shortcut')).toEqual([{ shortcut: 'Ctrl+Shift+K' }]);
    expect([...registered]).toEqual(['Ctrl+Shift+K']);
    expect(box.textContent).toBe('Ctrl ⇧ K');
  });

  it('a shortcut held elsewhere fails the trial, shows the conflict and keeps the old one', async () => {
    const { backend, registered } = fakeBackend(['Ctrl+Alt+T']);
    const core = await mountField(backend, 'Ctrl+Shift+K');
    expect([...registered]).toEqual(['Ctrl+Shift+K']);
    const box = screen.getByRole('button', { name: 'Global Shortcut (Show/Hide)' });
    fireEvent.click(box);
    fireEvent.keyDown(box, { key: 't', code: 'KeyT', ctrlKey: true, altKey: true });
    await settle();
    expect(screen.getByText(SHORTCUT_CONFLICT_TEXT)).toBeTruthy();
    expect(core.callsOf('save_global_shortcut')).toEqual([]);
    expect([...registered]).toEqual(['Ctrl+Shift+K']);
  });

  it('the Linux shell is never asked for global shortcuts; Settings says they are not available', async () => {
    const core = installFakeBridge().answer('get_user_preferences', { global_shortcut: 'Ctrl+Shift+K' });
    core.shell.shell = async (module, operation, args) => {
      core.shellCalls.push({ module, operation, args });
      if (module === 'global-shortcut') throw 'global shortcuts are unavailable on Linux';
      return null;
    };
    render(
      <GlobalShortcutProvider>
        <GlobalShortcutField />
      </GlobalShortcutProvider>,
    );
    await settle();
    expect(screen.queryByText('Global Shortcut (Show/Hide)')).toBeNull();
    expect(screen.getByTestId('global-shortcut-unavailable').textContent).toContain('Global shortcuts are not available here.');
    expect(core.shellCalls.filter((c) => c.module === 'global-shortcut')).toEqual([]);
    // The page does not wait on a press event the shell never sends.
    expect(core.listenerCount(SHORTCUT_EVENT)).toBe(0);
    expect(await shellShortcutBackend().available()).toBe(false);
  });

  it('a shell that offers shortcuts: presses of a registered shortcut reach its action, others do not', async () => {
    const core = installFakeBridge();
    core.shell.os = { platform: 'macos' };
    core.shell.shell = async (module, operation, args) => {
      core.shellCalls.push({ module, operation, args });
      return module === 'global-shortcut' && operation === 'is_registered' ? false : null;
    };
    const backend = shellShortcutBackend();
    expect(await backend.available()).toBe(true);
    const presses: string[] = [];
    await backend.register('Ctrl+Shift+K', (state) => presses.push(state));
    expect(core.listenerCount(SHORTCUT_EVENT)).toBe(1);
    core.emit(SHORTCUT_EVENT, { shortcut: 'Ctrl+Shift+K', state: 'pressed' });
    core.emit(SHORTCUT_EVENT, { shortcut: 'Ctrl+Alt+T', state: 'pressed' });
    core.emit(SHORTCUT_EVENT, { shortcut: 'Ctrl+Shift+K', state: 'released' });
    await backend.unregister('Ctrl+Shift+K');
    core.emit(SHORTCUT_EVENT, { shortcut: 'Ctrl+Shift+K', state: 'pressed' });
    expect(presses).toEqual(['pressed', 'released']);
  });

  it.each([
    ['in front: minimised', { visible: true, focused: true, minimized: false }, 'minimize'],
    ['behind: brought back', { visible: true, focused: false, minimized: false }, 'force'],
    ['minimised: brought back', { visible: true, focused: true, minimized: true }, 'force'],
  ])('the action, %s', async (_name, state, expected) => {
    const done: string[] = [];
    const controls: WindowControls = {
      isVisible: async () => state.visible,
      isFocused: async () => state.focused,
      isMinimized: async () => state.minimized,
      minimize: async () => void done.push('minimize'),
      forceUnminimize: async () => void done.push('force'),
    };
    await toggleMainWindow(controls);
    expect(done).toEqual([expected]);
  });
});
