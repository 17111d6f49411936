// The box at the foot of the chat column: text area with the "@" picker, chips, notices and
// the toolbar (upload, folders, permission mode, model, export, session folder, send/stop).
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from 'react';
import AttachFileIcon from '@mui/icons-material/AttachFile';
import CloseIcon from '@mui/icons-material/Close';
import CreateNewFolderOutlinedIcon from '@mui/icons-material/CreateNewFolderOutlined';
import DescriptionOutlinedIcon from '@mui/icons-material/DescriptionOutlined';
import FileDownloadOutlinedIcon from '@mui/icons-material/FileDownloadOutlined';
import FolderOpenOutlinedIcon from '@mui/icons-material/FolderOpenOutlined';
import FolderOutlinedIcon from '@mui/icons-material/FolderOutlined';
import FormatQuoteIcon from '@mui/icons-material/FormatQuote';
import SendIcon from '@mui/icons-material/Send';
import ShieldOutlinedIcon from '@mui/icons-material/ShieldOutlined';
import StopIcon from '@mui/icons-material/Stop';
import CircularProgress from '@mui/material/CircularProgress';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import { invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { pickText3, type UiLanguage } from '../../shared/language';
import type { ChatController, ChatViewState } from '../chat/ChatController';
import { shortenHomePath } from '../common/helpers';
import { exportFeedbackText, exportResultMessage, shortenText, type ExportResult } from '../answer/message/messageHelpers';
import { ImageGallery } from '../answer/localFiles/LocalFiles';
import { listMcpTools } from '../clients/mcp';
import { listSkills } from '../clients/skills';
import { modelOptions, permissionModeOptions, type RemoteChatModel } from '../model/turnOptions';
import { FILE_INPUT_ACCEPT } from './attachments';
import { VendorIcon } from './VendorIcon';
import { composerFlags, composerPlaceholder, composerStatusMeta, contextUsageMeta, exportDisabled } from './composerState';
import {
  MENTION_BLUR_CLOSE_MS,
  applyMentionRow,
  buildMentionCatalog,
  clampHighlight,
  findMentionToken,
  mentionRows,
  moveHighlight,
  type MentionCatalogEntry,
  type MentionRow,
  type MentionToken,
} from './mentions';
import { writeTextarea, type ComposerContext } from './useComposerContext';

export const TEXTAREA_MAX_HEIGHT = 72;

export interface ComposerProps {
  controller: ChatController;
  view: ChatViewState;
  context: ComposerContext;
  uiLanguage: UiLanguage;
  inlineError: string;
  rows?: number;
  showModelMenu: boolean;
  remoteModels: readonly RemoteChatModel[];
  mentionRefreshToken: number;
  /** The session folder's path, or none while unknown. */
  sessionFolder?: string | null;
  textareaRef: React.RefObject<HTMLTextAreaElement | null>;
}

/**
 * The session folder of the shown session (inside the desktop shell); none while unknown.
 * Asking the core for the path creates the folder, so it is asked only once the session is
 * in use (`inUse`: it has messages or a turn runs): a new, empty session leaves no folder.
 */
export function useSessionFolder(sessionId: string | null, inUse = true): string | null {
  const [path, setPath] = useState<string | null>(null);
  useEffect(() => {
    setPath(null);
    if (!isDesktopRuntime() || !sessionId || !inUse) return;
    let alive = true;
    invokeCommand<string>('get_session_workspace_path', { sessionId })
      .then((value) => {
        if (alive && typeof value === 'string') setPath(value);
      })
      .catch((error) => console.warn('Failed to get current session path:', error));
    return () => {
      alive = false;
    };
  }, [sessionId, inUse]);
  return path;
}

/** Loads the mention catalog at mount and on each refresh; a failure keeps the old one. */
function useMentionCatalog(refreshToken: number): MentionCatalogEntry[] {
  const [catalog, setCatalog] = useState<MentionCatalogEntry[]>([]);
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let alive = true;
    Promise.all([listSkills(), listMcpTools()])
      .then(([skills, tools]) => {
        if (alive) setCatalog(buildMentionCatalog(skills.skills, tools.tools));
      })
      .catch((error) => console.warn('Failed to refresh mention catalog:', error));
    return () => {
      alive = false;
    };
  }, [refreshToken]);
  return catalog;
}

const iconButton = 'flex h-8 w-8 items-center justify-center rounded-md hover:bg-[var(--surface-bg-hover)] disabled:opacity-40';

export function Composer(props: ComposerProps) {
  const { controller, view, context, uiLanguage, inlineError, rows = 1, textareaRef } = props;
  const sessionPath = props.sessionFolder ?? '';
  const catalog = useMentionCatalog(props.mentionRefreshToken);
  const [token, setToken] = useState<MentionToken | null>(null);
  const [highlight, setHighlight] = useState(0);
  const [composing, setComposing] = useState(false);
  const [draft, setDraft] = useState(view.input);
  const [exporting, setExporting] = useState(false);
  const [exportFeedback, setExportFeedback] = useState<{ text: string; error: boolean } | null>(null);
  const [menu, setMenu] = useState<{ kind: 'mode' | 'model' | 'export'; anchor: HTMLElement } | null>(null);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const questionPending = view.pendingAsk !== null;
  const approvalPending = view.pendingApproval !== null;
  const flags = composerFlags({
    questionPending,
    approvalPending,
    sessionLoading: view.isSessionLoading,
    pastingImages: context.pasting,
    hasInput: view.input.trim() !== '',
    hasAttachments: context.attachments.length > 0,
    hasContextSnippets: context.snippets.length > 0,
    credentialsLoading: context.credentialsLoading,
  });
  const rowsShown = useMemo(() => mentionRows(token, catalog), [token, catalog]);
  const pickerOpen = token !== null && rowsShown.length > 0 && !flags.interactionPending;
  const highlightShown = clampHighlight(highlight, rowsShown.length);

  // Outside a composition the text area's copy follows the store.
  useEffect(() => {
    if (!composing) setDraft(view.input);
  }, [view.input, composing]);

  // The height follows the content, capped.
  useLayoutEffect(() => {
    const el = textareaRef.current;
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${Math.max(24, Math.min(el.scrollHeight, TEXTAREA_MAX_HEIGHT))}px`;
  }, [draft, textareaRef]);

  // Reset on session change.
  useEffect(() => {
    setToken(null);
    setExportFeedback(null);
    setExporting(false);
  }, [view.sessionId]);

  // A new question takes the focus; a pending interaction closes the picker.
  useEffect(() => {
    if (flags.interactionPending) setToken(null);
    if (questionPending && !flags.textInputDisabled) requestAnimationFrame(() => textareaRef.current?.focus());
  }, [questionPending, flags.interactionPending, flags.textInputDisabled, textareaRef]);

  const recompute = useCallback(
    (el: HTMLTextAreaElement) => {
      if (flags.interactionPending) {
        setToken(null);
        return;
      }
      setToken(findMentionToken(el.value, el.selectionStart ?? el.value.length));
      setHighlight(0);
    },
    [flags.interactionPending],
  );

  const applyRow = (row: MentionRow) => {
    const el = textareaRef.current;
    if (!el || !token) return;
    const next = applyMentionRow(el.value, token, row);
    writeTextarea(el, next.text, next.caret);
    if (row.type === 'scope') setToken(findMentionToken(next.text, next.caret));
    else setToken(null);
    setHighlight(0);
  };

  const submitForm = () => {
    setTimeout(() => {
      const form = textareaRef.current?.form;
      if (!form) return;
      if (typeof form.requestSubmit === 'function') form.requestSubmit();
      else form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    }, 0);
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.nativeEvent.isComposing || composing || event.keyCode === 229) return;
    if (pickerOpen) {
      if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
        event.preventDefault();
        setHighlight((h) => moveHighlight(clampHighlight(h, rowsShown.length), rowsShown.length, event.key === 'ArrowDown' ? 1 : -1));
        return;
      }
      if (event.key === 'Escape') {
        event.preventDefault();
        setToken(null);
        return;
      }
      if (event.key === 'Enter' || event.key === 'Tab') {
        event.preventDefault();
        applyRow(rowsShown[highlightShown] ?? rowsShown[0]!);
        return;
      }
    }
    if (event.key === 'Enter' && !event.shiftKey) {
      event.preventDefault();
      submitForm();
    }
  };

  const runExport = async (format: string) => {
    setMenu(null);
    setExporting(true);
    setExportFeedback(null);
    try {
      const result = (await controller.exportReport({ format, uiLanguage })) as ExportResult;
      const message = exportResultMessage(result, uiLanguage, `export-${globalThis.crypto?.randomUUID?.() ?? Date.now()}`);
      if (message) controller.setMessages((list) => [...list, message]);
      const text = exportFeedbackText(result, uiLanguage);
      setExportFeedback(text ? { text, error: result?.status === 'error' } : null);
    } finally {
      setExporting(false);
    }
  };

  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const status = composerStatusMeta(view.isSessionLoading, questionPending, uiLanguage);
  const ring = view.messages.length > 0 ? contextUsageMeta(view.contextUsage, uiLanguage) : null;
  const modes = permissionModeOptions(uiLanguage);
  const currentMode = modes.find((m) => m.value === view.permissionMode) ?? modes[1]!;
  const models = modelOptions(props.remoteModels, uiLanguage);
  const currentModel = models.find((m) => m.id === view.selectedModelId) ?? models[0]!;
  const canExport = !exportDisabled({
    sessionLoading: view.isSessionLoading,
    turnRunning: view.isLoading,
    queuedForSession: view.queuedCountForSession,
    interactionPending: flags.interactionPending,
    pastingImages: context.pasting,
    exporting,
    hasMessages: view.messages.length > 0,
  });
  const openFolderText = t('打开当前会话文件夹', 'Open current session folder', '現在のセッションフォルダーを開く');
  const folderTitle = sessionPath ? `${openFolderText}: ${shortenHomePath(sessionPath)}` : openFolderText;
  const uploadText = t('上传文件（文档、图片、技能包）', 'Upload file (documents, images, skill package)', 'ファイルをアップロード（文書、画像、スキルパッケージ）');
  const addFoldersText = t('添加多个工作文件夹', 'Add multiple working folders', '作業フォルダーを複数追加');
  const exportText = t('导出文档', 'Export document', '文書を書き出す');
  const sendText = t('发送', 'Send', '送信');
  const lineBreakTitle = t('按 Enter 发送，Shift+Enter 换行。', 'Press Enter to send. Use Shift+Enter for a line break.', 'Enter で送信、Shift+Enter で改行します。');
  const images = context.attachments.filter((a) => (a.mimeType ?? '').startsWith('image/'));
  const files = context.attachments.filter((a) => !images.includes(a));
  const showChips = view.folderMounts.length > 0 || (!flags.interactionPending && (context.attachments.length > 0 || context.snippets.length > 0));

  return (
    <form
      className="chat-composer mx-auto w-full max-w-[1400px] rounded-2xl border px-3 pb-2 pt-2"
      style={{ borderColor: 'var(--surface-border)', background: 'var(--surface-bg)' }}
      onSubmit={(e) => context.handleComposerSubmit(e)}
      aria-label={t('输入框', 'Composer', '入力欄')}
    >
      <input
        ref={context.fileInputRef}
        type="file"
        multiple
        hidden
        accept={FILE_INPUT_ACCEPT}
        onChange={(e) => {
          const chosen = Array.from(e.target.files ?? []);
          e.target.value = '';
          void context.handleFileSelect(chosen, 'picker');
        }}
      />
      {showChips ? (
        <div className="mb-2 flex flex-wrap gap-1.5" data-testid="composer-chips">
          {images.length > 0 ? (
            <div className="w-full" data-testid="composer-image-strip">
              <ImageGallery
                sources={images.map((a) => ({ id: a.id!, sourceType: 'local' as const, pathOrUrl: a.path, mimeType: a.mimeType, label: a.name, origin: 'composer_attachment', previewable: true }))}
                size="compact"
                uiLanguage={uiLanguage}
                sessionId={view.sessionId}
                onRemove={(id) => context.handleRemoveAttachment(id)}
              />
            </div>
          ) : null}
          {view.folderMounts.map((m) => (
            <Chip
              key={m.mountId}
              warning={!m.available}
              icon={<FolderOutlinedIcon fontSize="inherit" />}
              label={m.available ? m.label : `${m.label} ${t('不可用', 'N/A', '利用不可')}`}
              title={[m.label, shortenHomePath(m.rootPath), m.available ? '' : (m.missingReason ?? '')].filter(Boolean).join('\n')}
              removeLabel={t('移除工作文件夹', 'Remove working folder', '作業フォルダーを外す')}
              removeDisabled={context.folderChangesDisabled}
              onRemove={() => void context.handleRemoveFolderMount(m.mountId)}
            />
          ))}
          {files.map((a) => (
            <Chip key={a.id} icon={<DescriptionOutlinedIcon fontSize="inherit" />} label={a.name} title={a.name} removeLabel={t('移除所选文件', 'Remove selected file', '選んだファイルを外す')} onRemove={() => context.handleRemoveAttachment(a.id!)} />
          ))}
          {context.snippets.map((s) => (
            <Chip key={s.id} icon={<FormatQuoteIcon fontSize="inherit" />} label={shortenText(s.text, 80)} title={shortenText(s.text, 200)} removeLabel={t('移除文本上下文', 'Remove text context', 'テキストの文脈を外す')} onRemove={() => context.handleRemoveContextSnippet(s.id)} />
          ))}
          {context.attachments.length > 1 ? (
            <button type="button" className="text-xs underline" onClick={context.handleClearAttachments}>{t('清除', 'Clear', 'クリア')}</button>
          ) : null}
        </div>
      ) : null}
      {!flags.interactionPending ? (
        <div className="text-xs" role="status">
          {context.pasting ? <div style={{ color: 'var(--surface-text-muted)' }}>{t('正在处理粘贴的图片...', 'Processing pasted images...', '貼り付けた画像を処理中...')}</div> : inlineError ? <div style={{ color: 'var(--error-text)' }}>{inlineError}</div> : null}
          {exporting ? <div>{t('正在导出...', 'Exporting...', '書き出し中...')}</div> : exportFeedback ? <div style={{ color: exportFeedback.error ? 'var(--error-text)' : undefined }}>{exportFeedback.text}</div> : null}
        </div>
      ) : null}
      <div className="relative">
        {pickerOpen ? (
          <ul role="listbox" aria-label={t('提及', 'Mentions', 'メンション')} className="absolute bottom-full left-0 z-20 mb-1 max-h-60 w-80 overflow-auto rounded-lg border p-1 shadow" style={{ background: 'var(--surface-bg)', borderColor: 'var(--surface-border)' }}>
            {rowsShown.map((row, i) => (
              <li
                key={row.type === 'scope' ? row.scope : `${row.entry.kind}:${row.entry.name}`}
                role="option"
                aria-selected={i === highlightShown}
                className="flex cursor-pointer items-center gap-2 rounded px-2 py-1 text-sm"
                style={{ background: i === highlightShown ? 'var(--surface-bg-selected)' : undefined }}
                onMouseDown={(e) => {
                  e.preventDefault();
                  applyRow(row);
                }}
              >
                {row.type === 'scope' ? (
                  <>
                    <span className="flex-1">@{row.scope}</span>
                    <span className="text-xs opacity-60">{t('范围', 'scope', '範囲')}</span>
                  </>
                ) : (
                  <>
                    <span className="opacity-60">@{row.entry.kind}:</span>
                    <span className="flex-1 truncate">{row.entry.name}{row.entry.alias ? <small className="ml-1 opacity-60">{row.entry.alias}</small> : null}</span>
                    <span className="text-xs" style={{ color: row.entry.disabled ? 'var(--warning-text)' : 'var(--success-text)' }}>{row.entry.disabled ? t('已停用', 'disabled', '無効') : t('已启用', 'active', '有効')}</span>
                  </>
                )}
              </li>
            ))}
          </ul>
        ) : null}
        <textarea
          ref={textareaRef}
          rows={rows}
          aria-label={t('消息', 'Message', 'メッセージ')}
          title={lineBreakTitle}
          className="block w-full resize-none overflow-y-auto bg-transparent text-sm outline-none"
          style={{ minHeight: 24, maxHeight: rows > 1 ? undefined : TEXTAREA_MAX_HEIGHT }}
          placeholder={composerPlaceholder({ sessionLoading: view.isSessionLoading, approvalPending, questionPending }, uiLanguage)}
          disabled={flags.textInputDisabled}
          value={draft}
          onChange={(e) => {
            setDraft(e.target.value);
            if (!composing) {
              controller.handleInputChange(e.target.value);
              recompute(e.target);
            }
          }}
          onCompositionStart={() => setComposing(true)}
          onCompositionEnd={(e) => {
            setComposing(false);
            controller.handleInputChange(e.currentTarget.value);
            recompute(e.currentTarget);
          }}
          onKeyDown={onKeyDown}
          onSelect={(e) => recompute(e.currentTarget)}
          onClick={(e) => recompute(e.currentTarget)}
          onPaste={(e) => void context.handleComposerPaste(e)}
          onBlur={() => {
            if (blurTimer.current) clearTimeout(blurTimer.current);
            blurTimer.current = setTimeout(() => setToken(null), MENTION_BLUR_CLOSE_MS);
          }}
        />
        {!flags.textInputDisabled && draft === '' && !pickerOpen ? (
          <span className="pointer-events-none absolute bottom-0 right-0 text-[10px] opacity-50">
            <kbd>Shift+Enter</kbd> {t('换行', 'for line breaks', 'で改行')}
          </span>
        ) : null}
      </div>
      <div className="my-1.5 h-px" style={{ background: 'var(--surface-border)' }} />
      <div className="flex items-center gap-1">
        <button type="button" className={iconButton} title={uploadText} aria-label={uploadText} disabled={flags.attachmentButtonDisabled} onClick={() => void context.handleAttachClick()}>
          <AttachFileIcon fontSize="small" />
        </button>
        <button type="button" className={iconButton} title={addFoldersText} aria-label={addFoldersText} disabled={context.folderChangesDisabled} onClick={() => void context.handleAddFolderClick()}>
          <CreateNewFolderOutlinedIcon fontSize="small" />
        </button>
        <button type="button" className={iconButton} title={`${currentMode.label}: ${currentMode.description}`} aria-label={`${currentMode.label}: ${currentMode.description}`} onClick={(e) => setMenu({ kind: 'mode', anchor: e.currentTarget })}>
          <ShieldOutlinedIcon fontSize="small" />
        </button>
        {view.permissionMode === 'full_access' ? (
          <span className="rounded px-1.5 text-xs" title={currentMode.description} style={{ background: 'var(--warning-bg)', color: 'var(--warning-text)' }}>{t('不再询问', 'No prompts', '確認なし')}</span>
        ) : null}
        {status ? (
          <span className="flex items-center gap-1 text-xs" title={status.text}>
            <span className="h-2 w-2 rounded-full" style={{ background: status.dot === 'info' ? 'var(--info-base)' : 'var(--success-base)' }} />
            <span className="hidden sm:inline">{status.text}</span>
            <span className="sm:hidden">{status.shortText}</span>
          </span>
        ) : null}
        {ring ? <ContextRing percentage={ring.percentage} color={ring.color} tooltip={ring.tooltip} /> : null}
        <span className="flex-1" />
        {props.showModelMenu ? (
          <button type="button" className="flex items-center gap-1 rounded-md px-2 py-1 text-xs hover:bg-[var(--surface-bg-hover)]" title={`${t('为此对话选择模型', 'Choose model for this chat', 'この会話のモデルを選ぶ')}: ${currentModel.label}`} onClick={(e) => setMenu({ kind: 'model', anchor: e.currentTarget })}>
            <VendorIcon vendor={currentModel.vendor} size={14} />
            {currentModel.label}
          </button>
        ) : null}
        <button type="button" className={iconButton} title={exportText} aria-label={exportText} disabled={!canExport} onClick={(e) => setMenu({ kind: 'export', anchor: e.currentTarget })}>
          <FileDownloadOutlinedIcon fontSize="small" />
        </button>
        <button
          type="button"
          className={iconButton}
          title={folderTitle}
          aria-label={folderTitle}
          onClick={() => void invokeCommand('open_workspace_folder', { sessionId: view.sessionId }).catch((error) => console.warn('Failed to open session folder:', error))}
        >
          <FolderOpenOutlinedIcon fontSize="small" />
        </button>
        {questionPending ? (
          <button type="submit" className="rounded-md px-3 py-1 text-sm text-white disabled:opacity-40" style={{ background: 'var(--brand-base)' }} disabled={flags.askSubmitDisabled}>{t('提交', 'Submit', '送信')}</button>
        ) : view.isLoading ? (
          <button type="button" className="flex items-center gap-1 rounded-md px-3 py-1 text-sm text-white disabled:opacity-60" style={{ background: 'var(--error-base)' }} disabled={view.isStopping} onClick={() => void controller.stopChat()}>
            {view.isStopping ? <CircularProgress size={12} color="inherit" /> : <StopIcon fontSize="small" />}
            {t('停止', 'Stop', '停止')}
          </button>
        ) : (
          <button type="submit" className={iconButton} style={{ background: 'var(--brand-base)', color: '#fff' }} aria-label={sendText} title={sendText} disabled={flags.defaultSubmitDisabled}>
            <SendIcon fontSize="small" />
          </button>
        )}
      </div>
      <Menu anchorEl={menu?.anchor ?? null} open={menu !== null} onClose={() => setMenu(null)} anchorOrigin={{ vertical: 'top', horizontal: 'left' }} transformOrigin={{ vertical: 'bottom', horizontal: 'left' }}>
        {menu?.kind === 'mode'
          ? modes.map((m) => (
              <MenuItem key={m.value} selected={m.value === currentMode.value} onClick={() => { controller.setPermissionMode(m.value); setMenu(null); }}>
                <div className="flex flex-col">
                  <span className="text-sm">{m.value === currentMode.value ? '✓ ' : ''}{m.label}</span>
                  <span className="text-xs opacity-70">{m.description}</span>
                </div>
              </MenuItem>
            ))
          : menu?.kind === 'model'
            ? models.map((m) => (
                <MenuItem key={m.id ?? 'auto'} selected={m.id === currentModel.id} onClick={() => { controller.setSelectedModelId(m.id); setMenu(null); }}>
                  <span className="mr-2 flex shrink-0 self-start pt-0.5"><VendorIcon vendor={m.vendor} /></span>
                  <div className="flex flex-col">
                    <span className="text-sm">{m.id === currentModel.id ? '✓ ' : ''}{m.label}{m.recommended ? ` · ${t('推荐', 'Recommended', 'おすすめ')}` : ''}</span>
                    <span className="text-xs opacity-70">{m.description}</span>
                  </div>
                </MenuItem>
              ))
            : menu?.kind === 'export'
              ? (['html', 'markdown', 'pdf', 'docx'] as const).map((format) => (
                  <MenuItem key={format} onClick={() => void runExport(format)}>{format === 'markdown' ? 'Markdown' : format.toUpperCase()}</MenuItem>
                ))
              : null}
      </Menu>
    </form>
  );
}

function Chip(props: { icon: React.ReactNode; label: string; title: string; removeLabel: string; removeDisabled?: boolean; warning?: boolean; onRemove: () => void }) {
  return (
    <span
      className="flex max-w-64 items-center gap-1 rounded-md border px-1.5 py-0.5 text-xs"
      title={props.title}
      style={{ borderColor: props.warning ? 'var(--warning-border)' : 'var(--surface-border)', background: props.warning ? 'var(--warning-bg)' : 'var(--surface-bg-muted)' }}
    >
      {props.icon}
      <span className="truncate">{props.label}</span>
      <button type="button" aria-label={props.removeLabel} title={props.removeLabel} disabled={props.removeDisabled} onClick={props.onRemove}>
        <CloseIcon sx={{ fontSize: 12 }} />
      </button>
    </span>
  );
}

function ContextRing({ percentage, color, tooltip }: { percentage: number; color: string; tooltip: string }) {
  const stroke = color === 'neutral' ? 'var(--surface-text-muted)' : `var(--${color}-base)`;
  const r = 9;
  const length = 2 * Math.PI * r;
  return (
    <span className="relative flex h-6 w-6 items-center justify-center" title={tooltip} aria-label={tooltip} role="img">
      <svg width="24" height="24" viewBox="0 0 24 24">
        <circle cx="12" cy="12" r={r} fill="none" stroke="var(--surface-border)" strokeWidth="2.5" />
        <circle cx="12" cy="12" r={r} fill="none" stroke={stroke} strokeWidth="2.5" strokeDasharray={`${(percentage / 100) * length} ${length}`} transform="rotate(-90 12 12)" />
      </svg>
      <span className="absolute text-[7px]">{percentage}</span>
    </span>
  );
}
