// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { computeListWindow, detachesFollow, isNearBottom, isStableFrame, scrollMetricsOf, shouldStoreHeight } from '../../../src/app/messageList/windowing';

describe('list window', () => {
  it('500 estimated items: only those within 900 px are drawn and the spacers keep the full height', () => {
    const heights = new Array<number | undefined>(500).fill(undefined);
    const total = 500 * 180 + 499 * 20;
    const top = computeListWindow(heights, 0, 800);
    expect(top).toMatchObject({ startIndex: 0, offsetTop: 0, totalHeight: total });
    // Items start every 200 px; the last drawn one starts at or before 0 + 800 + 900.
    expect(top.endIndex).toBe(9);
    const middle = computeListWindow(heights, 50_000, 800);
    expect(middle.startIndex).toBe(245);
    expect(middle.endIndex).toBe(259);
    expect(middle.offsetTop + middle.offsetBottom + (middle.endIndex - middle.startIndex) * 200 - 20).toBe(total);
  });

  it('measured heights replace the estimate; at least one item is drawn', () => {
    const w = computeListWindow([5000, 100, 100], 0, 100);
    expect(w).toMatchObject({ startIndex: 0, endIndex: 1, offsetTop: 0, offsetBottom: 240, totalHeight: 5240 });
    expect(computeListWindow([100], 99_999, 100)).toMatchObject({ startIndex: 0, endIndex: 1 });
    expect(computeListWindow([], 0, 100)).toMatchObject({ startIndex: 0, endIndex: 0, totalHeight: 0 });
  });

  it.each([
    [undefined, 10, true],
    [10, 10.5, false],
    [10, 11, true],
    [10, 0, false],
    [10, Number.NaN, false],
  ])('stored %s, measured %s: store %s', (stored, measured, expected) => {
    expect(shouldStoreHeight(stored, measured)).toBe(expected);
  });
});

describe('scroll metrics', () => {
  const m = (scrollTop: number, scrollHeight = 2000, clientHeight = 500) => scrollMetricsOf({ scrollTop, scrollHeight, clientHeight });

  it('near the bottom within 72 px or without overflow', () => {
    expect(isNearBottom(m(1428))).toBe(true);
    expect(isNearBottom(m(1427))).toBe(false);
    expect(isNearBottom(m(0, 500, 500))).toBe(true);
  });

  it('only a move up of more than 4 px and away by more than 18 px detaches', () => {
    expect(detachesFollow(m(1500), m(1480))).toBe(true);
    expect(detachesFollow(m(1500), m(1497))).toBe(false);
    expect(detachesFollow(m(1500), m(1500, 2010))).toBe(false);
  });

  it('a stable frame is near the bottom with nothing moved by more than 1 px', () => {
    expect(isStableFrame(m(1500), m(1500.5))).toBe(true);
    expect(isStableFrame(m(1500), m(1500, 2100))).toBe(false);
    expect(isStableFrame(null, m(1500))).toBe(false);
  });
});
