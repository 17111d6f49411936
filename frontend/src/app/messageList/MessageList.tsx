// The scrolling centre of the chat column: the session's messages drawn in a window around
// the visible area, the live response of the running turn, the pending surface below them,
// automatic scrolling with the "New content" button, and the "Add to chat" selection popover.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import CheckIcon from '@mui/icons-material/Check';
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import CircularProgress from '@mui/material/CircularProgress';
import { pickText3, type UiLanguage } from '../../shared/language';
import type { ChatViewState } from '../chat/ChatController';
import { buildAssetMap } from '../model/imageRefs';
import type { ChatMessage, ProgressItem, SessionImageAsset } from '../model/types';
import { ChatMessageView, COPIED_SHOWN_MS } from '../answer/message/ChatMessageView';
import { CompletionNote } from '../answer/message/CompletionNote';
import { activeTurnDuration, formatDuration, turnDurationLabel } from '../answer/message/messageHelpers';
import type { SourceClickHandler } from '../answer/markdown/MarkdownAnswer';
import { createTurnRenderModelCache } from '../answer/renderModel/renderModel';
import { TurnTimeline } from '../answer/renderModel/TurnTimeline';
import { useTurnAnswerView } from '../answer/renderModel/answerView';
import { SourceCardList } from '../answer/markdown/MessageBody';
import { StreamSilenceLine } from './StreamSilenceLine';
import { useAutoScroll } from './useAutoScroll';
import { ITEM_GAP, computeListWindow, shouldStoreHeight } from './windowing';

export const ACTION_ROW_LINGER_MS = 3000;

export interface RunningTiming {
  startedAt: number;
  waitingDurationMs: number;
  waitingStartedAt: number | null;
}

export interface MessageListProps {
  view: ChatViewState;
  uiLanguage: UiLanguage;
  sessionFolder: string | null;
  localPathRoots: readonly string[];
  pendingSurface: ReactNode;
  onToolClick?: (entry: ProgressItem) => void;
  onSourceClick?: SourceClickHandler;
  onEditLastUserMessage?: (messageId: string, text: string) => Promise<void>;
  onAddSnippet?: (input: { text: string; sourceMessageId?: string; sourceRole?: string }) => void;
  now?: () => number;
}

/** The running timing of the shown session while its turn runs or stalls. */
export function runningTimingOf(view: ChatViewState): RunningTiming | null {
  const runtime = view.sessionId ? view.sessionRuntimeMap.get(view.sessionId) : undefined;
  if (!runtime || (runtime.runningStatus !== 'running' && runtime.runningStatus !== 'stalled') || runtime.runningStartedAt === null) return null;
  return { startedAt: runtime.runningStartedAt, waitingDurationMs: runtime.runningWaitingDurationMs, waitingStartedAt: runtime.runningWaitingStartedAt };
}

interface Item {
  key: string;
  role: string;
  render: () => ReactNode;
}

function ThinkingLine({ timing, now }: { timing: RunningTiming | null; now: () => number }) {
  const [, tick] = useState(0);
  useEffect(() => {
    if (!timing) return;
    const id = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(id);
  }, [timing]);
  const active = timing ? activeTurnDuration(timing.startedAt, now(), timing.waitingStartedAt, timing.waitingDurationMs) : null;
  return (
    <div className="flex items-center gap-2 text-sm" style={{ color: 'var(--surface-text-muted)' }} data-testid="thinking-line">
      <CircularProgress size={12} color="inherit" />
      <span>{active !== null ? `Thinking... ${formatDuration(active)}` : 'Thinking...'}</span>
    </div>
  );
}

interface ResponseProps {
  history: readonly ProgressItem[];
  fallbackText: string;
  finalText?: string;
  streaming: boolean;
  timing: RunningTiming | null;
  uiLanguage: UiLanguage;
  sessionId: string | null;
  sessionFolder: string | null;
  localPathRoots: readonly string[];
  imageAssets: readonly SessionImageAsset[];
  requestId?: string;
  onToolClick?: (entry: ProgressItem) => void;
  onSourceClick?: SourceClickHandler;
  now: () => number;
  /** The live turn's last event and whether it waits for the user; none for a finished turn. */
  silence?: { lastEventAt: number | null; waitingForUser: boolean };
}

function Response(props: ResponseProps) {
  const cache = useMemo(() => createTurnRenderModelCache(), []);
  const model = cache.update({ history: props.history, fallbackText: props.fallbackText, finalText: props.finalText, isStreaming: props.streaming, imageAssets: props.imageAssets });
  const assetMap = useMemo(() => buildAssetMap([...props.imageAssets]), [props.imageAssets]);
  const answer = useTurnAnswerView(model, { finalText: props.finalText, fallbackText: props.fallbackText, isStreaming: props.streaming }, props.uiLanguage);
  const sourceContextRef = useMemo(() => ({ current: '' }), []);
  sourceContextRef.current = answer.sourceContextText;
  const empty = !answer.hasTimelineContent;
  const tools = [...model.toolMap.values()];
  const waitingAfterTools =
    props.streaming && !empty && tools.length > 0 && tools.every((t) => t.status === 'completed' || t.status === 'failed') && model.textChunks.length === 0;
  return (
    <div className="flex flex-col gap-1">
      {props.streaming && empty ? <ThinkingLine timing={props.timing} now={props.now} /> : null}
      {!empty ? (
        <TurnTimeline
          model={model}
          history={props.history}
          isStreaming={props.streaming}
          uiLanguage={props.uiLanguage}
          sessionId={props.sessionId}
          sessionWorkspacePath={props.sessionFolder}
          localBaseDirs={props.localPathRoots}
          imageAssetMap={assetMap}
          requestId={props.requestId}
          sourceContextRef={sourceContextRef}
          hiddenIntermediateIds={answer.hiddenIntermediateIds}
          showSourceCards={!props.streaming && answer.visibleSourceCards.length > 0}
          onSourceClick={props.onSourceClick}
          onOpenTool={props.onToolClick}
        />
      ) : null}
      {!props.streaming ? (
        <SourceCardList uiLanguage={props.uiLanguage} cards={answer.visibleSourceCards} sourceContext={answer.sourceContextText} requestId={props.requestId} onSourceClick={props.onSourceClick} />
      ) : null}
      {waitingAfterTools ? <div className="text-sm" style={{ color: 'var(--surface-text-muted)' }}>Thinking...</div> : null}
      {props.streaming && props.silence ? (
        <StreamSilenceLine
          lastEventAt={props.silence.lastEventAt}
          waiting={props.silence.waitingForUser || tools.some((t) => t.status !== 'completed' && t.status !== 'failed' && t.status !== 'stopped')}
          now={props.now}
          uiLanguage={props.uiLanguage}
        />
      ) : null}
    </div>
  );
}

function AssistantSurface({ message, uiLanguage, children }: { message: ChatMessage | null; uiLanguage: UiLanguage; children: ReactNode }) {
  const [hover, setHover] = useState(false);
  const [copied, setCopied] = useState(false);
  const linger = useRef<ReturnType<typeof setTimeout> | null>(null);
  const text = message?.content ?? '';
  const duration = message ? turnDurationLabel(uiLanguage, message.executionSummary) : null;
  useEffect(() => () => {
    if (linger.current) clearTimeout(linger.current);
  }, []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      setTimeout(() => setCopied(false), COPIED_SHOWN_MS);
    } catch (error) {
      console.warn('Failed to copy:', error);
    }
  };
  return (
    <div
      className="chat-assistant-surface relative"
      data-chat-message-id={message?.id}
      data-chat-message-role="assistant"
      onMouseEnter={() => {
        if (linger.current) clearTimeout(linger.current);
        setHover(true);
      }}
      onMouseLeave={() => {
        linger.current = setTimeout(() => setHover(false), ACTION_ROW_LINGER_MS);
      }}
    >
      {children}
      {message ? <CompletionNote status={message.completionStatus} uiLanguage={uiLanguage} /> : null}
      {message && (text !== '' || duration) ? (
        <div className="mt-1 flex h-6 items-center gap-2 text-xs" style={{ visibility: hover ? 'visible' : 'hidden', color: 'var(--surface-text-muted)' }}>
          {text !== '' ? (
            <button
              type="button"
              aria-label={copied ? pickText3(uiLanguage, '已复制', 'Copied', 'コピーしました') : pickText3(uiLanguage, '复制消息', 'Copy message', 'メッセージをコピー')}
              title={pickText3(uiLanguage, '复制', 'Copy', 'コピー')}
              onClick={() => void copy()}
            >
              {copied ? <CheckIcon sx={{ fontSize: 14 }} /> : <ContentCopyIcon sx={{ fontSize: 14 }} />}
            </button>
          ) : null}
          {duration ? <span title={duration.title}>{duration.label}</span> : null}
        </div>
      ) : null}
    </div>
  );
}

const Measured = memo(function Measured({ id, first, onHeight, children }: { id: string; first: boolean; onHeight: (id: string, h: number) => void; children: ReactNode }) {
  const ref = useRef<HTMLDivElement | null>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    onHeight(id, el.getBoundingClientRect().height);
    if (typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => onHeight(id, el.getBoundingClientRect().height));
    observer.observe(el);
    return () => observer.disconnect();
  }, [id, onHeight]);
  return (
    <div ref={ref} data-list-item={id} style={{ marginTop: first ? 0 : ITEM_GAP }}>
      {children}
    </div>
  );
});

function useSelectionPopover(disabled: boolean, onAdd: MessageListProps['onAddSnippet']) {
  const [popover, setPopover] = useState<{ text: string; x: number; y: number; id?: string; role?: string } | null>(null);
  const contentArea = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    if (disabled) {
      setPopover(null);
      return;
    }
    const examine = () =>
      setTimeout(() => {
        const selection = window.getSelection();
        const area = contentArea.current;
        if (!selection || selection.isCollapsed || selection.rangeCount === 0 || !area) return setPopover(null);
        const text = selection.toString();
        const range = selection.getRangeAt(0);
        if (text.trim() === '' || !area.contains(range.commonAncestorContainer)) return setPopover(null);
        const rects = Array.from(range.getClientRects?.() ?? []).filter((r) => r.width > 0 || r.height > 0);
        const rect = rects[rects.length - 1] ?? range.getBoundingClientRect?.();
        if (!rect) return setPopover(null);
        const host = (range.commonAncestorContainer instanceof Element ? range.commonAncestorContainer : range.commonAncestorContainer.parentElement)?.closest('[data-chat-message-id]');
        setPopover({ text, x: rect.left, y: rect.top - 8, id: host?.getAttribute('data-chat-message-id') ?? undefined, role: host?.getAttribute('data-chat-message-role') ?? undefined });
      }, 0);
    const onKeyUp = (event: KeyboardEvent) => {
      if (['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Shift', 'End', 'Home'].includes(event.key)) examine();
    };
    document.addEventListener('mouseup', examine);
    document.addEventListener('keyup', onKeyUp);
    return () => {
      document.removeEventListener('mouseup', examine);
      document.removeEventListener('keyup', onKeyUp);
    };
  }, [disabled]);
  const add = () => {
    if (!popover) return;
    onAdd?.({ text: popover.text, sourceMessageId: popover.id, sourceRole: popover.role });
    window.getSelection()?.removeAllRanges();
    setPopover(null);
  };
  return { popover, contentArea, add };
}

export function MessageList(props: MessageListProps) {
  const { view, uiLanguage } = props;
  const now = props.now ?? Date.now;
  const timing = runningTimingOf(view);
  const interactionPending = view.pendingAsk !== null || view.pendingApproval !== null;
  const silence = { lastEventAt: view.lastEventAt, waitingForUser: interactionPending };
  const lastUserId = useMemo(() => [...view.messages].reverse().find((m) => m.role === 'user')?.id ?? null, [view.messages]);
  const scroll = useAutoScroll({
    sessionId: view.sessionId,
    sessionLoading: view.isSessionLoading,
    messageCount: view.messages.length,
    lastUserMessageId: lastUserId,
    contentSignal: [view.messages, view.progressHistory, view.isLoading],
    turnRunning: view.isLoading,
    now,
  });
  const selection = useSelectionPopover(interactionPending, props.onAddSnippet);

  const heights = useRef(new Map<string, number>());
  const [heightVersion, setHeightVersion] = useState(0);
  const [viewport, setViewport] = useState({ top: 0, height: 800 });
  useEffect(() => {
    heights.current = new Map();
    setHeightVersion((v) => v + 1);
  }, [view.sessionId]);
  const onHeight = useCallback((id: string, h: number) => {
    if (!shouldStoreHeight(heights.current.get(id), h)) return;
    heights.current.set(id, h);
    setHeightVersion((v) => v + 1);
  }, []);
  useEffect(() => {
    const el = scroll.viewportRef.current;
    if (!el) return;
    let frame = 0;
    const read = () => {
      frame = 0;
      setViewport((v) => (Math.abs(v.top - el.scrollTop) < 1 && Math.abs(v.height - el.clientHeight) < 1 ? v : { top: el.scrollTop, height: el.clientHeight || v.height }));
    };
    const onScroll = () => {
      if (!frame) frame = requestAnimationFrame(read);
    };
    read();
    el.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      el.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
    };
  }, [scroll.viewportRef]);

  const common = {
    uiLanguage,
    sessionId: view.sessionId,
    sessionFolder: props.sessionFolder,
    localPathRoots: props.localPathRoots,
    imageAssets: view.imageAssets,
    onToolClick: props.onToolClick,
    onSourceClick: props.onSourceClick,
    now,
  };

  const items: Item[] = view.messages.map((message) => {
    if (message.role === 'user') {
      return {
        key: message.id,
        role: 'user',
        render: () => (
          <ChatMessageView
            message={message}
            uiLanguage={uiLanguage}
            sessionId={view.sessionId}
            sessionWorkspacePath={props.sessionFolder}
            localBaseDirs={props.localPathRoots}
            imageAssets={view.imageAssets}
            onSourceClick={props.onSourceClick}
            isLastUserMessage={message.id === lastUserId}
            onEditLastUserMessage={props.onEditLastUserMessage}
          />
        ),
      };
    }
    if (message.id === view.activeAssistantMessageId) {
      return {
        key: message.id,
        role: 'assistant',
        render: () => (
          <AssistantSurface message={message} uiLanguage={uiLanguage}>
            <Response {...common} history={view.progressHistory} fallbackText={message.content} streaming timing={timing} requestId={message.requestId} silence={silence} />
          </AssistantSurface>
        ),
      };
    }
    const stored = view.progressByMessageId.get(message.id);
    const answerOnly = !!message.requestId && message.content.trim() !== '' && !(message.toolInvocations?.length) && !(message.artifacts?.length);
    if ((stored && stored.length > 0) || answerOnly) {
      return {
        key: message.id,
        role: 'assistant',
        render: () => (
          <AssistantSurface message={message} uiLanguage={uiLanguage}>
            <Response {...common} history={stored ?? []} fallbackText={message.content} finalText={message.content} streaming={false} timing={null} requestId={message.requestId} />
          </AssistantSurface>
        ),
      };
    }
    return {
      key: message.id,
      role: message.role,
      render: () => (
        <ChatMessageView message={message} uiLanguage={uiLanguage} sessionId={view.sessionId} sessionWorkspacePath={props.sessionFolder} localBaseDirs={props.localPathRoots} imageAssets={view.imageAssets} onSourceClick={props.onSourceClick} />
      ),
    };
  });
  if (view.isLoading && !view.activeAssistantMessageId) {
    items.push({
      key: 'live-response',
      role: 'assistant',
      render: () => (
        <AssistantSurface message={null} uiLanguage={uiLanguage}>
          <Response {...common} history={view.progressHistory} fallbackText="" streaming timing={timing} silence={silence} />
        </AssistantSurface>
      ),
    });
  }

  const listWindow = useMemo(
    () => computeListWindow(items.map((i) => heights.current.get(i.key)), viewport.top, viewport.height),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [items.length, items.map((i) => i.key).join('|'), viewport, heightVersion],
  );
  const skeleton = view.isSessionLoading && view.messages.length === 0;

  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      <div ref={scroll.viewportRef} className="chat-scroll-viewport min-h-0 flex-1 overflow-y-auto" data-testid="chat-scroll-viewport">
        <div ref={scroll.contentRef} className="chat-content-lane mx-auto w-full max-w-[1400px] px-6 py-4">
          <div ref={selection.contentArea} data-message-content-area="">
            {skeleton ? (
              <div className="flex flex-col gap-3" aria-busy="true" data-testid="session-skeleton">
                {[70, 90, 55].map((w) => (
                  <div key={w} className="h-4 animate-pulse rounded" style={{ width: `${w}%`, background: 'var(--surface-bg-muted)' }} />
                ))}
              </div>
            ) : (
              <>
                <div style={{ height: listWindow.offsetTop }} />
                {items.slice(listWindow.startIndex, listWindow.endIndex).map((item, i) => (
                  <Measured key={item.key} id={item.key} first={i === 0} onHeight={onHeight}>
                    {item.render()}
                  </Measured>
                ))}
                <div style={{ height: listWindow.offsetBottom }} />
              </>
            )}
          </div>
          <div className="mt-4">{props.pendingSurface}</div>
        </div>
      </div>
      {scroll.showScrollButton ? (
        <button
          type="button"
          className="absolute bottom-3 left-1/2 -translate-x-1/2 rounded-full border px-3 py-1 text-xs shadow"
          style={{ background: 'var(--surface-bg)', borderColor: 'var(--surface-border)' }}
          onClick={scroll.handleScrollButtonClick}
        >
          New content
        </button>
      ) : null}
      {selection.popover ? (
        <button
          type="button"
          className="fixed z-50 -translate-y-full rounded-md border px-2 py-1 text-xs shadow"
          style={{ left: selection.popover.x, top: selection.popover.y, background: 'var(--surface-bg)', borderColor: 'var(--surface-border)' }}
          onMouseDown={(e) => e.preventDefault()}
          onClick={selection.add}
        >
          Add to chat
        </button>
      ) : null}
    </div>
  );
}
