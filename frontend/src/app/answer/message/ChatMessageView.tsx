// One stored message of a conversation: the user's bubble with its attachments and snippets
// (the last one editable and re-sendable), or an assistant answer with its images, exported
// files and tool calls; plus the streaming text block and the compaction notice that the live
// turn view shares with it.
import { lazy, memo, Suspense, useEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import AttachFileIcon from '@mui/icons-material/AttachFile';
import CheckIcon from '@mui/icons-material/Check';
import CloseIcon from '@mui/icons-material/Close';
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import EditIcon from '@mui/icons-material/Edit';
import FormatQuoteIcon from '@mui/icons-material/FormatQuote';
import SendIcon from '@mui/icons-material/Send';
import { errorMessageOf } from '../../../shared/errors';
import { pickText3, type UiLanguage } from '../../../shared/language';
import { CompletionNote } from './CompletionNote';
import {
  assistantPreviewStrip,
  buildAssetMap,
  extractTextReferenceSources,
  isLocalImagePath,
  isRemoteImageUrl,
  userAttachmentSources,
  type AssetMap,
} from '../../model/imageRefs';
import type { ChatMessage, ProgressItem, SessionImageAsset } from '../../model/types';
import { normalizeAnswerMarkdown, prepareStreamingMarkdown } from '../answerText';
import { ImageGallery, LocalFileCard } from '../localFiles/LocalFiles';
import { MarkdownAnswer, type SourceClickHandler } from '../markdown/MarkdownAnswer';
import { MessageBody } from '../markdown/MessageBody';
import { ToolInvocationCard } from '../tools/ToolCards';
import { localFileCardsOf, shortenText, turnDurationLabel, useShareDialog } from './messageHelpers';
import { openDocumentPreview } from '../../../shared/previewClient';

// The share dialog (with its QR encoder and date parser) loads when a file is first shared.
const ShareDialog = lazy(() => import('../../share/ShareDialog').then((m) => ({ default: m.ShareDialog })));

export const HOVER_END_DELAY_MS = 120;
export const COPIED_SHOWN_MS = 3000;

export interface ChatMessageViewProps {
  message: ChatMessage;
  uiLanguage?: UiLanguage;
  sessionId?: string | null;
  sessionWorkspacePath?: string | null;
  localBaseDirs?: readonly string[];
  imageAssets?: readonly SessionImageAsset[];
  onSourceClick?: SourceClickHandler;
  isLastUserMessage?: boolean;
  onEditLastUserMessage?: (messageId: string, text: string) => Promise<void>;
}

const NO_ASSETS: readonly SessionImageAsset[] = [];

function ChatMessageViewImpl({
  message,
  uiLanguage = 'en',
  sessionId,
  sessionWorkspacePath,
  localBaseDirs,
  imageAssets = NO_ASSETS,
  onSourceClick,
  isLastUserMessage = false,
  onEditLastUserMessage,
}: ChatMessageViewProps) {
  const isUser = message.role === 'user';
  const assetMap: AssetMap = useMemo(() => buildAssetMap([...imageAssets]), [imageAssets]);
  const derived = useMemo(() => {
    const attachments = message.attachments ?? [];
    const images = attachments.filter((a) => isLocalImagePath(a.path, a.mimeType) || isRemoteImageUrl(a.path, a.mimeType));
    const others = attachments.filter((a) => !images.includes(a));
    const imageSources = userAttachmentSources({ ...message, attachments: images });
    const invocations = (message.toolInvocations ?? []).filter((i) => i.toolName !== 'user');
    if (isUser) return { images, others, imageSources, invocations, gallery: [], fileCards: [] };
    // Images that the answer's own Markdown shows are left out of the gallery.
    const shownText = normalizeAnswerMarkdown(message.content ?? '', assetMap);
    const gallery = assistantPreviewStrip({ ...message, content: shownText }, assetMap);
    return { images, others, imageSources, invocations, gallery, fileCards: localFileCardsOf(message.artifacts, uiLanguage) };
  }, [message, isUser, assetMap, uiLanguage]);

  const share = useShareDialog({ defaultSourceSurface: 'chat_message' });
  const [shareUsed, setShareUsed] = useState(false);
  const [hovering, setHovering] = useState(false);
  const [copied, setCopied] = useState(false);
  const [editing, setEditing] = useState(false);
  const [draft, setDraft] = useState(message.content);
  const [submitting, setSubmitting] = useState(false);
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const copiedTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (!editing) setDraft(message.content);
  }, [message.content, editing]);
  useEffect(
    () => () => {
      if (hoverTimer.current) clearTimeout(hoverTimer.current);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
    },
    [],
  );

  const canEdit = isUser && isLastUserMessage && onEditLastUserMessage !== undefined;
  const hasExtras = (message.attachments?.length ?? 0) > 0 || (message.contextSnippets?.length ?? 0) > 0;
  const canSend = !submitting && (draft.trim() !== '' || hasExtras);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(message.content);
      setCopied(true);
      if (copiedTimer.current) clearTimeout(copiedTimer.current);
      copiedTimer.current = setTimeout(() => setCopied(false), COPIED_SHOWN_MS);
    } catch (error) {
      console.error('Failed to copy:', errorMessageOf(error));
    }
  };

  const send = async () => {
    if (!canEdit || !canSend) return;
    setSubmitting(true);
    try {
      await onEditLastUserMessage!(message.id, draft);
      setEditing(false);
    } catch (error) {
      console.error('Failed to edit message:', errorMessageOf(error));
    } finally {
      setSubmitting(false);
    }
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      setDraft(message.content);
      setEditing(false);
    } else if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      void send();
    }
  };

  const duration = !isUser ? turnDurationLabel(uiLanguage, message.executionSummary) : null;
  const showActions = !editing && (message.content !== '' || canEdit);
  const context = { sessionId, localBaseDir: sessionWorkspacePath, localBaseDirs };

  return (
    <div
      data-chat-message-id={message.id}
      data-chat-message-role={message.role}
      className={isUser ? 'ml-auto flex max-w-[80%] flex-col items-end' : 'mr-auto flex w-full flex-col items-start'}
      onMouseEnter={() => {
        if (hoverTimer.current) clearTimeout(hoverTimer.current);
        setHovering(true);
      }}
      onMouseLeave={() => {
        if (hoverTimer.current) clearTimeout(hoverTimer.current);
        hoverTimer.current = setTimeout(() => setHovering(false), HOVER_END_DELAY_MS);
      }}
    >
      {isUser && hasExtras ? (
        <div className="mb-1 flex flex-col items-end gap-1">
          <ImageGallery sources={derived.imageSources} size="compact" uiLanguage={uiLanguage} {...context} />
          <div className="flex flex-wrap justify-end gap-1">
            {derived.others.map((a) => (
              // An attached file opens in the preview window, or in the system's application
              // for kinds the preview does not draw (the core decides).
              <button
                key={a.id ?? a.path}
                type="button"
                className="inline-flex items-center gap-1 rounded-full border px-2 text-xs hover:underline"
                title={a.path}
                data-testid="attachment-chip"
                onClick={() =>
                  void openDocumentPreview({ path: a.path, sessionId: sessionId ?? undefined, baseDirs: localBaseDirs ? [...localBaseDirs] : undefined }).catch((error) =>
                    console.warn('Failed to open the attachment:', error),
                  )
                }
              >
                <AttachFileIcon sx={{ fontSize: 14 }} />
                {a.name}
              </button>
            ))}
            {(message.contextSnippets ?? []).map((s) => (
              <span key={s.id} title={shortenText(s.text, 200)} className="inline-flex items-center gap-1 rounded-full border px-2 text-xs">
                <FormatQuoteIcon sx={{ fontSize: 14 }} />
                {shortenText(s.text, 120)}
              </span>
            ))}
          </div>
        </div>
      ) : null}

      {editing ? (
        <form
          className="flex w-full flex-col gap-1"
          onSubmit={(event) => {
            event.preventDefault();
            void send();
          }}
        >
          <textarea autoFocus rows={Math.min(8, Math.max(1, draft.split('\n').length))} value={draft} onChange={(e) => setDraft(e.target.value)} onKeyDown={onKeyDown} className="w-full rounded border p-2" />
          <div className="flex justify-end gap-1">
            <button type="button" title={pickText3(uiLanguage, '取消', 'Cancel', 'キャンセル')} aria-label="Cancel edit" onClick={() => (setDraft(message.content), setEditing(false))}>
              <CloseIcon fontSize="small" />
            </button>
            <button type="submit" title={pickText3(uiLanguage, '发送', 'Send', '送信')} aria-label="Send edited message" disabled={!canSend}>
              <SendIcon fontSize="small" />
            </button>
          </div>
        </form>
      ) : message.content ? (
        <MessageBody
          content={message.content}
          isUser={isUser}
          sessionId={sessionId}
          localBaseDir={sessionWorkspacePath}
          localBaseDirs={localBaseDirs}
          uiLanguage={uiLanguage}
          imageAssetMap={assetMap}
          onSourceClick={onSourceClick ? (id) => onSourceClick(id, message.content, message.requestId) : undefined}
        />
      ) : null}

      {!isUser ? <CompletionNote status={message.completionStatus} uiLanguage={uiLanguage} /> : null}

      {!isUser ? (
        <>
          <ImageGallery sources={derived.gallery} size="compact" uiLanguage={uiLanguage} {...context} />
          {derived.fileCards.map((card) => (
            <LocalFileCard
              key={card.key}
              path={card.path}
              title={card.title}
              kind="file"
              sessionId={sessionId}
              sessionWorkspacePath={sessionWorkspacePath}
              localBaseDirs={localBaseDirs}
              uiLanguage={uiLanguage}
              onShare={(request) => {
                setShareUsed(true);
                share.openShareDialog({ shareType: 'html', ...request });
              }}
            />
          ))}
          {shareUsed ? (
            <Suspense fallback={null}>
              <ShareDialog open={share.shareDialogOpen} target={share.shareTarget} uiLanguage={uiLanguage} onClose={share.closeShareDialog} onShared={share.handleShared} />
            </Suspense>
          ) : null}
          {derived.invocations.map((invocation) => (
            <ToolInvocationCard key={invocation.toolCallId} invocation={invocation} uiLanguage={uiLanguage} />
          ))}
        </>
      ) : null}

      {showActions ? (
        <div className="mt-1 flex items-center gap-1 text-xs" data-message-actions="" style={{ visibility: hovering || copied ? 'visible' : 'hidden' }}>
          {copied ? (
            <span>{pickText3(uiLanguage, '已复制', 'Copied', 'コピーしました')}</span>
          ) : duration ? (
            <span title={duration.title}>{duration.label}</span>
          ) : null}
          {message.content ? (
            <button type="button" title={pickText3(uiLanguage, '复制', 'Copy', 'コピー')} aria-label="Copy message" onClick={() => void copy()}>
              {copied ? <CheckIcon sx={{ fontSize: 14 }} /> : <ContentCopyIcon sx={{ fontSize: 14 }} />}
            </button>
          ) : null}
          {canEdit ? (
            <button type="button" title={pickText3(uiLanguage, '编辑并重新发送', 'Edit and resend', '編集して再送信')} aria-label="Edit and resend message" onClick={() => (setDraft(message.content), setEditing(true))}>
              <EditIcon sx={{ fontSize: 14 }} />
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}

export const ChatMessageView = memo(ChatMessageViewImpl);

export interface StreamingTextBlockProps {
  text: string;
  state: 'active' | 'finished';
  uiLanguage?: UiLanguage;
  sessionId?: string | null;
  localBaseDir?: string | null;
  localBaseDirs?: readonly string[];
  imageAssetMap?: AssetMap;
  imageDisplayMode?: 'inline' | 'thumbnail';
  showDetachedGallery?: boolean;
  hideAppendixSections?: boolean;
  variant?: 'message' | 'streaming';
  requestId?: string;
  showSourceCards?: boolean;
  hiddenIntermediateIds?: readonly string[];
  sourceContextRef?: { current: string };
  onSourceClick?: SourceClickHandler;
}

export function StreamingTextBlock(props: StreamingTextBlockProps) {
  const { text, state, uiLanguage = 'en', imageAssetMap, showDetachedGallery = false, variant = 'streaming' } = props;
  const prepared = useMemo(
    () => prepareStreamingMarkdown(text, props.showSourceCards ?? false, props.hiddenIntermediateIds ?? [], imageAssetMap, props.hideAppendixSections ?? false, variant),
    [text, props.showSourceCards, props.hiddenIntermediateIds, imageAssetMap, props.hideAppendixSections, variant],
  );
  const gallery = useMemo(
    () => (showDetachedGallery && prepared !== '' ? extractTextReferenceSources(prepared, imageAssetMap ?? new Map(), 'assistant_stream_text') : []),
    [showDetachedGallery, prepared, imageAssetMap],
  );
  if (prepared === '') return null;
  const active = state === 'active';
  const context = { sessionId: props.sessionId, localBaseDir: props.localBaseDir, localBaseDirs: props.localBaseDirs };
  return (
    <>
      <MarkdownAnswer
        content={prepared}
        variant="streaming"
        enableEcharts={!active}
        enableMermaid={!active}
        enableMsa={!active}
        enableSmiles={!active}
        imageAssetMap={imageAssetMap}
        imageDisplayMode={props.imageDisplayMode}
        requestId={props.requestId}
        sourceReferenceContext={active ? (props.sourceContextRef?.current ?? text) : text}
        onSourceClick={props.onSourceClick}
        uiLanguage={uiLanguage}
        {...context}
      />
      {gallery.length > 0 ? <ImageGallery sources={gallery} size="compact" uiLanguage={uiLanguage} {...context} /> : null}
    </>
  );
}

const tokens = (value: number | undefined) => (Number.isFinite(value) ? Math.round(value!).toLocaleString('en-US') : '0');

export function CompactionNotice({ item, uiLanguage = 'en' }: { item: ProgressItem; uiLanguage?: UiLanguage }) {
  const trigger = item.triggerTokens ?? item.budgetTokens;
  const title = `Compaction: Before ${tokens(item.beforeTokens)} -> After ${tokens(item.afterTokens)} (trigger ${tokens(trigger)})`;
  return (
    <div className="my-2 flex w-full items-center gap-2 text-xs opacity-70" title={title} role="separator">
      <span className="h-px flex-1 bg-current opacity-30" />
      <span>{pickText3(uiLanguage, '上下文已自动压缩', 'Context auto-compacted', 'コンテキストを自動圧縮しました')}</span>
      {(item.step ?? 0) > 0 ? <span>{`${pickText3(uiLanguage, '步骤 ', 'Step ', 'ステップ ')}${item.step}`}</span> : null}
      <span className="h-px flex-1 bg-current opacity-30" />
    </div>
  );
}
