// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  SIDEBAR_WIDTH_KEY,
  bumpRefreshTokens,
  createTitleBarPressClassifier,
  createToolRefreshTracker,
  cutFeedback,
  feedbackPayload,
  initialRefreshTokens,
  nextDrawer,
  readSidebarWidth,
  shownChatTitle,
  usageFromResponse,
  writeSidebarWidth,
} from '../../../src/app/root/layout';
import type { ProgressItem } from '../../../src/app/model/types';

const storageWith = (value: string | null) => ({ getItem: (key: string) => (key === SIDEBAR_WIDTH_KEY ? value : null) });

describe('sidebar width', () => {
  it.each([
    ['900 is clamped', '900', false, 520],
    ['100 is clamped', '100', false, 280],
    ['a stored value wins', '333', true, 333],
    ['non-numeric falls back to the window default', 'wide', true, 320],
    ['absent falls back to the normal default', null, false, 300],
  ])('%s', (_name, stored, large, expected) => {
    expect(readSidebarWidth(storageWith(stored), large)).toBe(expected);
  });

  it('a failing storage gives the default and writes are clamped', () => {
    const broken = { getItem: () => { throw new Error('denied'); } };
    expect(readSidebarWidth(broken, false)).toBe(300);
    const written: string[] = [];
    writeSidebarWidth({ setItem: (_k: string, v: string) => written.push(v) }, 9000);
    expect(written).toEqual(['520']);
  });
});

describe('feedback', () => {
  it('2,500 characters are cut to 2,000 and blanks give no payload', () => {
    const long = 'x'.repeat(2500);
    expect(cutFeedback(long)).toHaveLength(2000);
    expect((feedbackPayload(long, 'en', 's1')!.feedback_text as string).length).toBe(2000);
    expect(feedbackPayload('   \n ', 'en', 's1')).toBeNull();
    expect(feedbackPayload(' ok ', 'ja', null)).toEqual({ feedback_text: 'ok', ui_language: 'ja' });
  });
});

describe('drawers and titles', () => {
  it('the same key closes, another replaces', () => {
    expect(nextDrawer(null, 'skills')).toBe('skills');
    expect(nextDrawer('skills', 'skills')).toBeNull();
    expect(nextDrawer('skills', 'mcp')).toBe('mcp');
  });

  it.each([['New Chat', 'New Task'], ['New session', 'New Task'], ['', ''], ['Battery survey', 'Battery survey']])('%j shows %j', (title, shown) => {
    expect(shownChatTitle(title, 'en')).toBe(shown);
  });

  it('a placeholder title reads in the page language; a real one stays as it is', () => {
    expect(shownChatTitle('New Task', 'ja')).toBe('新しいタスク');
    expect(shownChatTitle('New Chat', 'zh')).toBe('新任务');
    expect(shownChatTitle('電池の調査', 'zh')).toBe('電池の調査');
  });

  it('refresh tokens count each requested target', () => {
    const once = bumpRefreshTokens(initialRefreshTokens(), ['skills', 'mentions']);
    expect(once).toMatchObject({ skills: 1, mentions: 1, mcp: 0 });
    expect(Object.values(bumpRefreshTokens(once)).every((v) => v >= 1)).toBe(true);
  });
});

describe('title bar presses', () => {
  it.each([
    [250, ['drag', 'toggle-maximize']],
    [350, ['drag', 'drag']],
  ])('presses %d ms apart', (gap, expected) => {
    let now = 1_000;
    const classify = createTitleBarPressClassifier(() => now);
    const first = classify();
    now += gap;
    expect([first, classify()]).toEqual(expected);
  });
});

describe('sidebar refresh from tool results', () => {
  const call = (toolName: string, action: string, status = 'completed', id = `${toolName}-${action}`): ProgressItem => ({
    type: 'tool', toolName, toolCallId: id, status, args: { action }, timestamp: 1,
  });

  it('a skills enable refreshes skills and mentions once, even when delivered again', () => {
    const track = createToolRefreshTracker();
    expect(track('s1', [])).toEqual([]);
    const history = [call('skills', 'enable')];
    expect(track('s1', history).sort()).toEqual(['mentions', 'skills']);
    expect(track('s1', [...history])).toEqual([]);
  });

  it.each([
    ['mcp install', call('mcp', 'install'), ['mcp', 'mentions', 'system']],
    ['a running call', call('skills', 'enable', 'executing'), []],
    ['a read action', call('skills', 'list'), []],
    ['another tool', call('files', 'delete'), []],
  ])('%s', (_name, item, expected) => {
    const track = createToolRefreshTracker();
    track('s1', []);
    expect(track('s1', [item]).sort()).toEqual([...expected].sort());
  });

  it('calls present when the session changes are taken as handled', () => {
    const track = createToolRefreshTracker();
    track('s1', []);
    expect(track('s2', [call('mcp', 'delete')])).toEqual([]);
    expect(track('s2', [call('mcp', 'delete'), call('skills', 'create')]).sort()).toEqual(['mentions', 'skills']);
  });
});

describe('usage', () => {
  it.each([
    [{ daily_spend: 1234.5 }, { ratioLabel: '1,234.5/∞', progressValue: null }],
    [{ daily_spend: 50, daily_spend_limit: 200 }, { ratioLabel: '50/200', progressValue: 25 }],
    [{ daily_spend: 500, daily_spend_limit: 200 }, { progressValue: 100 }],
    [{ daily_spend: 1, daily_spend_limit: 0 }, { progressValue: 100 }],
    [{ daily_spend: 0, daily_spend_limit: 0 }, { progressValue: 0 }],
  ])('%j', (raw, expected) => {
    expect(usageFromResponse(raw)).toMatchObject(expected);
  });

  it('a missing or negative spend gives no usage', () => {
    expect(usageFromResponse({})).toBeNull();
    expect(usageFromResponse({ daily_spend: -1 })).toBeNull();
  });
});
