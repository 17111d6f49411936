import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ChatViewState } from '../../../src/app/chat/ChatController';
import { emptyRequestState } from '../../../src/app/chat/types';
import { MessageList } from '../../../src/app/messageList/MessageList';
import type { ChatMessage, ProgressItem } from '../../../src/app/model/types';

const baseView = (extra: Partial<ChatViewState> = {}): ChatViewState => ({
  sessionId: 's1',
  isSessionLoading: false,
  chatTitle: 'Chat',
  input: '',
  messages: [],
  progress: null,
  progressHistory: [],
  progressByMessageId: new Map(),
  folderMounts: [],
  imageAssets: [],
  contextUsage: null,
  pendingAsk: null,
  pendingApproval: null,
  error: null,
  selectedModelId: null,
  permissionMode: 'auto_review',
  isLoading: false,
  isStopping: false,
  activeAssistantMessageId: null,
  queuedCountForSession: 0,
  sessionRuntimeMap: new Map(),
  globalTaskStats: { running: 0, scheduledRunning: 0, queued: 0, limit: 3 },
  lastEventAt: null,
  superseded: false,
  ...extra,
});

const user = (i: number): ChatMessage => ({ id: `user-${i}`, role: 'user', content: `question ${i}` });
const answer = (i: number, content = `answer ${i}`): ChatMessage => ({ id: `assistant-${i}`, role: 'assistant', content });

const nextFrames = () =>
  act(async () => {
    for (let i = 0; i < 4; i++) await new Promise((r) => requestAnimationFrame(() => r(null)));
  });

/** Gives the scroll viewport a layout: a fixed client height and a scroll height the test sets. */
function layOut(el: HTMLElement, metrics: { scrollHeight: number; clientHeight: number; scrollTop: number }) {
  Object.defineProperty(el, 'scrollHeight', { configurable: true, get: () => metrics.scrollHeight });
  Object.defineProperty(el, 'clientHeight', { configurable: true, get: () => metrics.clientHeight });
  Object.defineProperty(el, 'scrollTop', {
    configurable: true,
    get: () => metrics.scrollTop,
    set: (v: number) => {
      const next = Math.max(0, Math.min(v, metrics.scrollHeight - metrics.clientHeight));
      if (next === metrics.scrollTop) return;
      metrics.scrollTop = next;
      // As in a browser, a moved view reports a scroll event afterwards.
      queueMicrotask(() => el.dispatchEvent(new Event('scroll')));
    },
  });
  el.scrollTo = ((opts: ScrollToOptions) => {
    metrics.scrollTop = opts.top ?? metrics.scrollTop;
  }) as typeof el.scrollTo;
}

describe('windowed list', () => {
  it('500 messages render only those within 900 px; the spacers keep the whole height', () => {
    const messages = Array.from({ length: 500 }, (_, i) => (i % 2 === 0 ? user(i) : answer(i)));
    const { container } = render(<MessageList view={baseView({ messages })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />);
    const drawn = container.querySelectorAll('[data-list-item]');
    expect(drawn.length).toBe(9);
    expect(drawn[0]!.getAttribute('data-list-item')).toBe('user-0');
    const lane = container.querySelector('[data-message-content-area]')!;
    const spacers = [lane.firstElementChild as HTMLElement, lane.lastElementChild as HTMLElement];
    expect(spacers[0]!.style.height).toBe('0px');
    expect(Number.parseFloat(spacers[1]!.style.height)).toBe(500 * 180 + 499 * 20 - (9 * 200 - 20));
  });
});

describe('automatic scrolling', () => {
  it('the wheel detaches, "New content" shows when more arrives, sending follows again', async () => {
    const messages = [user(0), answer(0, 'partial')];
    const metrics = { scrollHeight: 2000, clientHeight: 500, scrollTop: 0 };
    const { rerender } = render(
      <MessageList view={baseView({ messages, isLoading: true, activeAssistantMessageId: 'assistant-0' })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />,
    );
    const viewport = screen.getByTestId('chat-scroll-viewport');
    layOut(viewport, metrics);
    rerender(<MessageList view={baseView({ messages: [...messages], isLoading: true, activeAssistantMessageId: 'assistant-0' })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />);
    await nextFrames();
    expect(metrics.scrollTop).toBe(1500);

    fireEvent.wheel(viewport, { deltaY: -300 });
    metrics.scrollTop = 1200;
    fireEvent.scroll(viewport);
    metrics.scrollHeight = 2400;
    const more = [user(0), answer(0, 'partial and more text')];
    rerender(<MessageList view={baseView({ messages: more, isLoading: true, activeAssistantMessageId: 'assistant-0' })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />);
    await nextFrames();
    expect(metrics.scrollTop).toBe(1200);
    expect(screen.getByRole('button', { name: 'New content' })).toBeTruthy();

    metrics.scrollHeight = 2600;
    rerender(<MessageList view={baseView({ messages: [...more, user(1)] })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />);
    await nextFrames();
    expect(metrics.scrollTop).toBe(2100);
    expect(screen.queryByRole('button', { name: 'New content' })).toBeNull();
  });

  it('a send while reading above brings the new question and its empty answer into view', async () => {
    const messages = [user(0), answer(0), user(1), answer(1)];
    const metrics = { scrollHeight: 3000, clientHeight: 500, scrollTop: 0 };
    const show = (view: ChatViewState) => <MessageList view={view} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />;
    const { rerender } = render(show(baseView({ messages })));
    const viewport = screen.getByTestId('chat-scroll-viewport');
    layOut(viewport, metrics);
    rerender(show(baseView({ messages: [...messages] })));
    await nextFrames();
    fireEvent.wheel(viewport, { deltaY: -900 });
    metrics.scrollTop = 800;
    fireEvent.scroll(viewport);
    await nextFrames();
    expect(metrics.scrollTop).toBe(800);

    // The send appends both messages in one change; the last one is the assistant's.
    metrics.scrollHeight = 3400;
    const sent = [...messages, user(2), { ...answer(2, ''), requestId: 'req-2' }];
    rerender(show(baseView({ messages: sent, isLoading: true, activeAssistantMessageId: 'assistant-2' })));
    await nextFrames();
    expect(metrics.scrollTop).toBe(2900);
  });
});

describe('"New content" after a reload', () => {
  it('a finished chat drawn again while the user reads above shows no "New content"', async () => {
    const messages = [user(0), answer(0, 'a finished answer'), user(1), answer(1, 'another one')];
    const progressHistory: ChatViewState['progressHistory'] = [];
    const metrics = { scrollHeight: 3000, clientHeight: 500, scrollTop: 0 };
    const list = (extra: Partial<ChatViewState> = {}) => (
      <MessageList view={baseView({ messages, progressHistory, ...extra })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />
    );
    const { rerender } = render(list());
    const viewport = screen.getByTestId('chat-scroll-viewport');
    layOut(viewport, metrics);
    rerender(list());
    await nextFrames();
    expect(metrics.scrollTop).toBe(2500);
    fireEvent.wheel(viewport, { deltaY: -600 });
    metrics.scrollTop = 1000;
    fireEvent.scroll(viewport);
    // Renders for other reasons (a new view object, the sidebar, a timer) bring no content.
    for (let i = 0; i < 3; i++) {
      rerender(list({ chatTitle: `Chat ${i}` }));
      await nextFrames();
    }
    expect(metrics.scrollTop).toBe(1000);
    expect(screen.queryByRole('button', { name: 'New content' })).toBeNull();
  });
});

describe('live response', () => {
  it('the active time leaves out the time spent waiting for the user', () => {
    const runtime = { ...emptyRequestState(), runningRequestId: 'req-1', runningStatus: 'running' as const, runningStartedAt: 1_000_000, runningWaitingDurationMs: 40_000 };
    const view = baseView({ messages: [user(0)], isLoading: true, sessionRuntimeMap: new Map([['s1', runtime]]) });
    render(<MessageList view={view} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} now={() => 1_000_000 + 100_000} />);
    expect(screen.getByTestId('thinking-line').textContent).toBe('Thinking... 1m 00s');
  });

  it('a session loading without messages shows the skeleton', () => {
    render(<MessageList view={baseView({ isSessionLoading: true })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />);
    expect(screen.getByTestId('session-skeleton')).toBeTruthy();
  });
});

describe('finished turn sources', () => {
  const withSources = (sources: string) => `Sulfide electrolytes lead [S1] and [S2].\n\n## Sources\n${sources}`;
  const finished = (content: string) =>
    baseView({ messages: [user(0), { id: 'assistant-0', role: 'assistant', content, requestId: 'r1' }] });

  it('lists the visible source cards below the turn and leaves out the sources section and intermediate markers', () => {
    const { container } = render(
      <MessageList view={finished(withSources('- [S1] patent: US1234567B2, "Widget"\n- [S2] artifact:tool_bundle/2'))} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />,
    );
    const turn = container.querySelector('[data-turn-timeline]')!;
    expect(turn.textContent).not.toContain('## Sources');
    expect(turn.textContent).not.toContain('S2');
    fireEvent.click(screen.getByRole('button', { name: /Sources 1/ }));
    expect(screen.getByText('US1234567B2')).toBeTruthy();
  });

  it('an answer whose sources are all intermediate keeps its sources section and shows no cards', () => {
    const { container } = render(
      <MessageList view={finished(withSources('- [S1] artifact:tool_bundle/1\n- [S2] artifact:tool_bundle/2'))} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />,
    );
    expect(container.querySelector('[data-source-cards]')).toBeNull();
    expect(container.querySelector('[data-turn-timeline]')!.textContent).toContain('Sources');
  });
});

describe('a silent model', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(5_000_000);
  });
  afterEach(() => vi.useRealTimers());

  const text: ProgressItem = { type: 'text', text: 'Let me think about that...', step: 1, timestamp: 5_000_000 };
  const tool = (status: string): ProgressItem => ({ type: 'tool_call', toolName: 'exec', toolCallId: 'c-1', status, args: { command: 'sleep 600' }, step: 1, timestamp: 5_000_000 });
  const streaming = (extra: Partial<ChatViewState>): ChatViewState => {
    const runtime = { ...emptyRequestState(), runningRequestId: 'req-1', runningStatus: 'running' as const, runningStartedAt: 5_000_000 };
    return baseView({
      messages: [user(0), { ...answer(0, ''), id: 'assistant-live', requestId: 'req-1' }],
      activeAssistantMessageId: 'assistant-live',
      isLoading: true,
      sessionRuntimeMap: new Map([['s1', runtime]]),
      progressHistory: [text],
      lastEventAt: 5_000_000,
      ...extra,
    });
  };
  const show = (view: ChatViewState) => <MessageList view={view} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} now={() => Date.now()} />;
  const line = () => screen.queryByTestId('stream-silence-line')?.textContent ?? null;
  const advance = (ms: number) => act(() => {
    vi.advanceTimersByTime(ms);
  });

  it('after 30 s without an event the line counts the seconds, and the next event clears it', () => {
    const { rerender } = render(show(streaming({})));
    advance(29_000);
    expect(line()).toBeNull();
    advance(1_000);
    expect(line()).toBe('No new text from the model for 30 s');
    advance(7_000);
    expect(line()).toBe('No new text from the model for 37 s');
    rerender(show(streaming({ lastEventAt: Date.now(), progressHistory: [text, { ...text, text: ' more' }] })));
    expect(line()).toBeNull();
    advance(29_000);
    expect(line()).toBeNull();
    advance(2_000);
    expect(line()).toBe('No new text from the model for 31 s');
  });

  it.each<[string, Partial<ChatViewState>]>([
    ['a tool runs', { progressHistory: [text, tool('running')] }],
    ['a question waits', { pendingAsk: { request_id: 'req-1', question: 'Which file?' } }],
    ['an approval waits', { pendingApproval: { request_id: 'req-1', tool_name: 'exec' } }],
  ])('never shows while %s', (_name, extra) => {
    render(show(streaming(extra)));
    advance(120_000);
    expect(line()).toBeNull();
  });

  it('a finished tool no longer holds it back; Japanese and Chinese have their own text', () => {
    render(<MessageList view={streaming({ progressHistory: [text, tool('completed')] })} uiLanguage="ja" sessionFolder={null} localPathRoots={[]} pendingSurface={null} now={() => Date.now()} />);
    advance(45_000);
    expect(line()).toBe('モデルから 45 秒間新しいテキストがありません');
  });
});

describe('an answer that did not finish', () => {
  const stoppedAt = (status: ChatMessage['completionStatus'], requestId?: string): ChatMessage => ({
    ...answer(1, 'half an answer'),
    id: `assistant-${requestId ?? 'stored'}`,
    completionStatus: status,
    ...(requestId ? { requestId } : {}),
  });
  it.each([
    // The stored message view (no request id) and the turn surface (a request id) both say it.
    { status: 'stopped' as const, language: 'en' as const, text: 'Stopped', requestId: undefined },
    { status: 'stopped' as const, language: 'zh' as const, text: '已停止', requestId: 'r-1' },
    { status: 'interrupted' as const, language: 'ja' as const, text: '中断されました', requestId: undefined },
    { status: 'interrupted' as const, language: 'en' as const, text: 'Interrupted', requestId: 'r-1' },
  ])('$status in $language shows "$text" under its text', ({ status, language, text, requestId }) => {
    render(<MessageList view={baseView({ messages: [user(1), stoppedAt(status, requestId)] })} uiLanguage={language} sessionFolder={null} localPathRoots={[]} pendingSurface={null} />);
    const notes = screen.getAllByTestId('completion-note');
    expect(notes.map((n) => n.textContent)).toEqual([text]);
    expect(screen.getByText('half an answer')).toBeTruthy();
  });
  it.each(['done', 'error', undefined] as const)('%s shows no note', (status) => {
    render(<MessageList view={baseView({ messages: [user(1), stoppedAt(status, 'r-1'), stoppedAt(status)] })} uiLanguage="en" sessionFolder={null} localPathRoots={[]} pendingSurface={null} />);
    expect(screen.queryAllByTestId('completion-note')).toEqual([]);
  });
});
