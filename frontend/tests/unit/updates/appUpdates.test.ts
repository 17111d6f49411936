import { act, renderHook } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SILENT_CHECK_DELAY_MS, appUpdateNotice, useAppUpdates } from '../../../src/app/updates/appUpdates';
import { deferred, flushPromises, installFakeBridge } from '../../support/fakeBridge';

const state = (extra: Record<string, unknown>) => ({ enabled: true, phase: 'idle', ...extra });

describe('update notice model', () => {
  it.each([
    ['disabled', { enabled: false, phase: 'ready' }, null],
    ['idle', { phase: 'idle' }, null],
    ['checking', { phase: 'checking' }, { tone: 'muted', title: 'Tip', message: 'Checking for updates...', actions: [] }],
    ['downloading a quarter', { phase: 'downloading', availableVersion: ' 2.1.0 ', downloadedBytes: 5_000_000, downloadSizeBytes: 20_000_000 }, { message: 'Downloading update 2.1.0 (25%)...' }],
    ['downloading without a size', { phase: 'downloading', downloadSizeBytes: 0 }, { message: 'Downloading update...' }],
    ['ready with English notes', { phase: 'ready', availableVersion: '2.1.0', notes: '修复', notes_en: 'Fixes' }, { tone: 'ready', title: '🎉 New version 2.1.0 is ready', message: 'Fixes' }],
    ['ready with empty English notes', { phase: 'ready', notes: '修复', notes_en: ' ' }, { title: '🎉 New version is ready', message: '修复' }],
    ['an error without text', { phase: 'error', error: '' }, { tone: 'error', message: 'Update failed. Please try again.' }],
  ])('%s', (_name, extra, expected) => {
    const notice = appUpdateNotice(state(extra), 'us', false);
    if (expected === null) expect(notice).toBeNull();
    else expect(notice).toMatchObject(expected);
  });

  it('the region cn reads the Chinese notes; applying disables the button; errors offer retry and cancel', () => {
    expect(appUpdateNotice(state({ phase: 'ready', notes: '修复', notes_en: 'Fixes' }), 'cn', false)!.message).toBe('修复');
    expect(appUpdateNotice(state({ phase: 'ready' }), 'us', true)!.actions).toEqual([
      { kind: 'apply', label: 'Update & Restart', color: 'primary', variant: 'contained', disabled: true },
    ]);
    expect(appUpdateNotice(state({ phase: 'error', error: 'disk full' }), 'us', false)!.actions.map((a) => a.label)).toEqual(['Retry update', 'Cancel']);
  });
});

describe('update state in the page', () => {
  it('a change that arrives before the first snapshot answers is kept over that older snapshot', async () => {
    const core = installFakeBridge();
    const snapshot = deferred<unknown>();
    core.on('get_update_state', () => snapshot.promise);
    const { result } = renderHook(() => useAppUpdates());
    await act(() => flushPromises());
    // The stream is live before the snapshot is asked for.
    expect(core.listenerCount('app:update-state')).toBe(1);
    expect(core.callsOf('get_update_state')).toHaveLength(1);
    act(() => core.emit('app:update-state', state({ phase: 'ready', availableVersion: '2.1.0' })));
    await act(async () => {
      snapshot.resolve(state({ phase: 'checking' }));
      await flushPromises();
    });
    expect(result.current.appUpdateState?.phase).toBe('ready');
    expect(core.callsOf('start_update_check')).toEqual([]);
  });

  it('the answer of the silent check start, arriving after its check has already finished, is dropped', async () => {
    vi.useFakeTimers();
    try {
      const core = installFakeBridge().answer('get_update_state', state({ phase: 'idle' }));
      const started = deferred<unknown>();
      core.on('start_update_check', () => started.promise);
      const { result } = renderHook(() => useAppUpdates());
      await act(() => flushPromises());
      await act(async () => {
        vi.advanceTimersByTime(SILENT_CHECK_DELAY_MS);
        await flushPromises();
      });
      expect(core.callsOf('start_update_check')).toHaveLength(1);
      act(() => core.emit('app:update-state', state({ phase: 'checking' })));
      act(() => core.emit('app:update-state', state({ phase: 'ready', availableVersion: '2.1.0' })));
      await act(async () => {
        started.resolve(state({ phase: 'checking' }));
        await flushPromises();
      });
      expect(result.current.appUpdateState?.phase).toBe('ready');
    } finally {
      vi.useRealTimers();
    }
  });

  it('a command answer with no change event since it was sent is kept', async () => {
    const core = installFakeBridge().answer('get_update_state', state({ phase: 'error', error: 'disk full' }));
    core.answer('retry_update_download', state({ phase: 'downloading' }));
    const { result } = renderHook(() => useAppUpdates());
    await act(() => flushPromises());
    expect(result.current.appUpdateState?.phase).toBe('error');
    await act(async () => {
      result.current.handleRetryAppUpdate();
      await flushPromises();
    });
    expect(result.current.appUpdateState?.phase).toBe('downloading');
  });
});
