// The windowed message list: which items are drawn for a scroll position, from measured
// heights (an estimate for the rest), and the scroll metrics the automatic scrolling reads.

export const ESTIMATED_ITEM_HEIGHT = 180;
export const ITEM_GAP = 20;
export const OVERSCAN_PX = 900;
export const NEAR_BOTTOM_PX = 72;

export interface ListWindow {
  startIndex: number;
  endIndex: number;
  offsetTop: number;
  offsetBottom: number;
  totalHeight: number;
}

/** The items within 900 px of the visible area (at least one when any exists) and the spacers. */
export function computeListWindow(
  heights: readonly (number | undefined)[],
  scrollTop: number,
  viewportHeight: number,
): ListWindow {
  const count = heights.length;
  if (count === 0) return { startIndex: 0, endIndex: 0, offsetTop: 0, offsetBottom: 0, totalHeight: 0 };
  const starts: number[] = new Array(count);
  const ends: number[] = new Array(count);
  let y = 0;
  for (let i = 0; i < count; i++) {
    if (i > 0) y += ITEM_GAP;
    starts[i] = y;
    const h = heights[i];
    y += h !== undefined && Number.isFinite(h) && h > 0 ? h : ESTIMATED_ITEM_HEIGHT;
    ends[i] = y;
  }
  const totalHeight = y;
  const top = scrollTop - OVERSCAN_PX;
  const bottom = scrollTop + viewportHeight + OVERSCAN_PX;
  let start = 0;
  while (start < count - 1 && ends[start]! <= top) start++;
  let end = start + 1;
  while (end < count && starts[end]! <= bottom) end++;
  return { startIndex: start, endIndex: end, offsetTop: starts[start]!, offsetBottom: totalHeight - ends[end - 1]!, totalHeight };
}

/** A measured height is kept only when usable and at least 1 px away from the stored one. */
export function shouldStoreHeight(stored: number | undefined, measured: number): boolean {
  if (!Number.isFinite(measured) || measured <= 0) return false;
  return stored === undefined || Math.abs(stored - measured) >= 1;
}

export interface ScrollMetrics {
  scrollTop: number;
  scrollHeight: number;
  clientHeight: number;
  distanceFromBottom: number;
  hasOverflow: boolean;
}

export function scrollMetricsOf(el: { scrollTop: number; scrollHeight: number; clientHeight: number }): ScrollMetrics {
  return {
    scrollTop: el.scrollTop,
    scrollHeight: el.scrollHeight,
    clientHeight: el.clientHeight,
    distanceFromBottom: Math.max(0, el.scrollHeight - el.clientHeight - el.scrollTop),
    hasOverflow: el.scrollHeight > el.clientHeight + 1,
  };
}

export const isNearBottom = (m: ScrollMetrics) => !m.hasOverflow || m.distanceFromBottom <= NEAR_BOTTOM_PX;

/** A scroll under user intent that moved up by more than 4 px and away from the bottom by more than 18 px. */
export function detachesFollow(previous: ScrollMetrics | null, next: ScrollMetrics): boolean {
  if (!previous) return false;
  return previous.scrollTop - next.scrollTop > 4 && next.distanceFromBottom - previous.distanceFromBottom > 18;
}

/** One frame of a pin job: stable when near the bottom and nothing moved by more than 1 px. */
export function isStableFrame(previous: ScrollMetrics | null, next: ScrollMetrics): boolean {
  if (!previous || !isNearBottom(next)) return false;
  return (
    Math.abs(previous.scrollTop - next.scrollTop) <= 1 &&
    Math.abs(previous.scrollHeight - next.scrollHeight) <= 1 &&
    Math.abs(previous.clientHeight - next.clientHeight) <= 1
  );
}

export const PIN_STABLE_FRAMES = 2;
export const PIN_MAX_FRAMES = 120;
export const USER_INTENT_MS = 280;
export const SCROLL_INTENT_KEYS = new Set(['ArrowDown', 'ArrowUp', 'End', 'Home', 'PageDown', 'PageUp', ' ']);
