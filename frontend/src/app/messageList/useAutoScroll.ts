// Automatic scrolling of the message list: it follows a growing answer until the user scrolls
// away (wheel, touch, scroll bar or keys), then marks unread content until the bottom is reached.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { isEditableTarget } from '../common/helpers';
import {
  PIN_MAX_FRAMES,
  PIN_STABLE_FRAMES,
  SCROLL_INTENT_KEYS,
  USER_INTENT_MS,
  detachesFollow,
  isNearBottom,
  isStableFrame,
  scrollMetricsOf,
  type ScrollMetrics,
} from './windowing';

export interface AutoScrollInputs {
  sessionId: string | null;
  sessionLoading: boolean;
  messageCount: number;
  /** The id of the session's last user message: a new one means the user just sent. */
  lastUserMessageId: string | null;
  /** The values whose change means content changed (messages, progress, the running flag); compared element by element. */
  contentSignal: readonly unknown[];
  /** A turn of this session is running: only then does the content grow below the view by itself. */
  turnRunning: boolean;
  now?: () => number;
}

export function useAutoScroll(inputs: AutoScrollInputs) {
  const now = inputs.now ?? Date.now;
  const viewportRef = useRef<HTMLDivElement | null>(null);
  const contentRef = useRef<HTMLDivElement | null>(null);
  const mode = useRef<'follow' | 'detached'>('follow');
  const last = useRef<ScrollMetrics | null>(null);
  const intentUntil = useRef(0);
  const programmatic = useRef(false);
  const pin = useRef<{ sessionId: string | null; previous: ScrollMetrics | null; frames: number; stable: number; raf: number } | null>(null);
  const [unread, setUnread] = useState(false);
  const [detached, setDetached] = useState(false);
  const [metrics, setMetrics] = useState<ScrollMetrics | null>(null);
  const latest = useRef(inputs);
  latest.current = inputs;

  const record = useCallback((m: ScrollMetrics) => {
    last.current = m;
    setMetrics(m);
    if (isNearBottom(m)) {
      mode.current = 'follow';
      setDetached(false);
      setUnread(false);
    }
  }, []);

  // A scroll made by the program; only a real move gets a scroll event, so only that one is marked.
  const scrollToBottom = useCallback((el: HTMLElement) => {
    const before = el.scrollTop;
    el.scrollTop = el.scrollHeight;
    if (el.scrollTop !== before) programmatic.current = true;
  }, []);

  const stopPin = useCallback(() => {
    if (pin.current) cancelAnimationFrame(pin.current.raf);
    pin.current = null;
  }, []);

  const userIntent = () => now() < intentUntil.current;

  const pinFrame = useCallback(() => {
    const job = pin.current;
    const el = viewportRef.current;
    if (!job || !el) return;
    const state = latest.current;
    if (job.sessionId !== state.sessionId || mode.current === 'detached' || userIntent()) {
      stopPin();
      return;
    }
    if (state.sessionLoading || state.messageCount === 0) {
      job.raf = requestAnimationFrame(pinFrame);
      return;
    }
    scrollToBottom(el);
    const m = scrollMetricsOf(el);
    job.stable = isStableFrame(job.previous, m) ? job.stable + 1 : 0;
    job.previous = m;
    job.frames += 1;
    record(m);
    if (job.stable >= PIN_STABLE_FRAMES || job.frames >= PIN_MAX_FRAMES) {
      pin.current = null;
      return;
    }
    job.raf = requestAnimationFrame(pinFrame);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [record, stopPin, scrollToBottom]);

  const startPin = useCallback(() => {
    if (pin.current) return;
    pin.current = { sessionId: latest.current.sessionId, previous: null, frames: 0, stable: 0, raf: requestAnimationFrame(pinFrame) };
  }, [pinFrame]);

  const follow = useCallback(() => {
    mode.current = 'follow';
    setDetached(false);
    setUnread(false);
    startPin();
  }, [startPin]);

  // User intent and scroll events.
  useEffect(() => {
    const el = viewportRef.current;
    if (!el) return;
    const markIntent = () => {
      intentUntil.current = now() + USER_INTENT_MS;
      stopPin();
    };
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Element | null;
      if (target?.closest('[data-slot="scroll-area-scrollbar"],[data-slot="scroll-area-thumb"]') || event.target === el) markIntent();
    };
    const onKey = (event: KeyboardEvent) => {
      if (SCROLL_INTENT_KEYS.has(event.key) && !isEditableTarget(event.target)) markIntent();
    };
    const onScroll = () => {
      const m = scrollMetricsOf(el);
      if (programmatic.current) {
        if (isNearBottom(m)) programmatic.current = false;
        record(m);
        return;
      }
      if (mode.current === 'follow' && userIntent() && detachesFollow(last.current, m)) {
        mode.current = 'detached';
        setDetached(true);
      }
      record(m);
      if (mode.current === 'follow' && !isNearBottom(m)) requestAnimationFrame(() => {
        if (mode.current === 'follow') scrollToBottom(el);
      });
    };
    el.addEventListener('wheel', markIntent, { passive: true });
    el.addEventListener('touchmove', markIntent, { passive: true });
    el.addEventListener('pointerdown', onPointer);
    window.addEventListener('keydown', onKey);
    el.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      el.removeEventListener('wheel', markIntent);
      el.removeEventListener('touchmove', markIntent);
      el.removeEventListener('pointerdown', onPointer);
      window.removeEventListener('keydown', onKey);
      el.removeEventListener('scroll', onScroll);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [record, stopPin, scrollToBottom]);

  // Size changes of the content or the viewport.
  useEffect(() => {
    const el = viewportRef.current;
    const content = contentRef.current;
    if (!el || !content || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => {
      const previous = last.current;
      const m = scrollMetricsOf(el);
      if (mode.current === 'detached') {
        // Growth counts as new content only while an answer arrives; a finished chat grows
        // only as its items are measured (after a reload, a session switch or a scroll up).
        if (latest.current.turnRunning && previous && m.scrollHeight - previous.scrollHeight > 1 && !isNearBottom(m)) setUnread(true);
        last.current = m;
        setMetrics(m);
      } else {
        record(m);
        startPin();
      }
    });
    observer.observe(el);
    observer.observe(content);
    return () => observer.disconnect();
  }, [record, startPin]);

  // A session change resets everything.
  useLayoutEffect(() => {
    stopPin();
    intentUntil.current = 0;
    follow();
  }, [inputs.sessionId, follow, stopPin]);

  // The user just sent (a new last user message, whatever follows it: a send appends the
  // empty answer at once): follow again. The send supersedes a scroll made just before it,
  // so the pin is not stopped by that scroll's intent window.
  useEffect(() => {
    if (inputs.lastUserMessageId === null) return;
    intentUntil.current = 0;
    follow();
  }, [inputs.lastUserMessageId, follow]);

  // New content: follow, or mark it unread. The signal is a new list on every render, so
  // only a change of one of its values counts; a render for any other reason is not content.
  const signal = useRef<readonly unknown[] | null>(null);
  const contentChanged = signal.current === null || signal.current.length !== inputs.contentSignal.length || inputs.contentSignal.some((v, i) => !Object.is(v, signal.current![i]));
  if (contentChanged) signal.current = inputs.contentSignal;
  const contentVersion = useRef(0);
  if (contentChanged) contentVersion.current += 1;
  const sessionAtChange = useRef(inputs.sessionId);
  useEffect(() => {
    const el = viewportRef.current;
    if (!el) return;
    const sameSession = sessionAtChange.current === latest.current.sessionId;
    sessionAtChange.current = latest.current.sessionId;
    if (mode.current === 'follow') startPin();
    else if (sameSession && !latest.current.sessionLoading) {
      const m = scrollMetricsOf(el);
      if (m.hasOverflow && !isNearBottom(m)) setUnread(true);
    }
  }, [contentVersion.current, startPin]);

  useEffect(() => stopPin, [stopPin]);

  const showScrollButton = detached && unread && inputs.messageCount > 0 && metrics !== null && metrics.hasOverflow && !isNearBottom(metrics);

  const handleScrollButtonClick = useCallback(() => {
    const el = viewportRef.current;
    mode.current = 'follow';
    setDetached(false);
    setUnread(false);
    if (!el) return;
    programmatic.current = true;
    el.scrollTo({ top: el.scrollHeight, behavior: 'smooth' });
  }, []);

  return { viewportRef, contentRef, showScrollButton, handleScrollButtonClick, metrics };
}
