// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { filterSidebarSessions } from '../../../src/app/clients/controlPlane';
import { VISIBLE_STEP, conversationTitle, moreButtonText, relativeTimeText } from '../../../src/app/sidebar/sidebarText';

describe('conversation list texts', () => {
  const now = Date.UTC(2026, 0, 20, 12, 0, 0);
  it.each([
    [59_000, 'Just now'],
    [5 * 60_000, '5m'],
    [3 * 3_600_000, '3h'],
    [2 * 86_400_000, '2d'],
  ])('%d ms ago reads %s', (age, text) => {
    expect(relativeTimeText(now - age, 'en', now)).toBe(text);
  });

  it('eight days ago shows the date', () => {
    expect(relativeTimeText(now - 8 * 86_400_000, 'en', now)).toBe('Jan 12');
  });

  it('placeholder titles show as New Task in the UI language', () => {
    expect(conversationTitle('New Chat', 'en')).toBe('New Task');
    expect(conversationTitle(' New session ', 'zh')).toBe('新任务');
    expect(conversationTitle('Battery survey', 'en')).toBe('Battery survey');
  });

  it('23 matches with the current one among the first ten: More (10/23), More (20/23), then none', () => {
    const sessions = Array.from({ length: 23 }, (_, i) => ({ id: `s${i}`, title: `Chat ${i}`, starred: false }));
    const texts: (string | null)[] = [];
    for (let visible = VISIBLE_STEP; visible <= 30; visible += VISIBLE_STEP) {
      const r = filterSidebarSessions({ sessions, normalizedSearchQuery: '', currentSessionId: 's3', visibleSessionCount: Math.min(visible, 23) });
      texts.push(moreButtonText(r.displayedCount, r.matchedCount, 'en'));
    }
    expect(texts).toEqual(['More (10/23)', 'More (20/23)', null]);
  });
});
