// One tool call in full: its state, quick facts, arguments, result with the files and images
// it produced, a preview of the file it wrote, and the raw result. It changes nothing.
import CloseIcon from '@mui/icons-material/Close';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import InsertDriveFileOutlinedIcon from '@mui/icons-material/InsertDriveFileOutlined';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import { lazy, Suspense, useEffect, useMemo, useState, type ReactNode } from 'react';
import { ImageGallery, LocalFileCard } from '../../app/answer/localFiles/LocalFiles';
import { openLocalPath, readLocalFileContent } from '../../app/answer/localFiles/localPaths';
import { useShareDialog } from '../../app/answer/message/messageHelpers';
import { mcpArgumentValue, mcpPanelValues } from '../../app/answer/tools/activityLines';
import { TOOL_COLOUR_CLASSES, ToolIconView } from '../../app/answer/tools/ToolCards';
import { buildAssetMap, isLocalImagePath } from '../../app/model/imageRefs';
import type { ProgressItem, SessionImageAsset } from '../../app/model/types';
import { errorMessageOf } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import {
  commandPreview,
  describeEntry,
  detailModeOf,
  displayArguments,
  effectiveToolName,
  errorSummary,
  imageSources,
  invocationOf,
  outputFilePath,
  panelTitle,
  quickFacts,
  sectionTitles,
  statusOf,
  type StatusState,
} from './toolResultModel';
import { ContextReceiptView, PatentFetchView, ResultReuseView, StructuredValue, type ViewSettings } from './valueViews/ValueViews';
import { argumentLabel, cardMetadata, cleanResult, followUpCards, isPathField, isRecord } from './valueViews/values';
import { SidePanelDrawer } from '../SidePanelDrawer';

const ShareDialog = lazy(() => import('../../app/share/ShareDialog').then((m) => ({ default: m.ShareDialog })));

export interface ToolResultPanelProps {
  uiLanguage: UiLanguage;
  entry: ProgressItem | null;
  sessionId: string | null;
  sessionWorkspacePath?: string | null;
  localBaseDirs?: readonly string[];
  imageAssets?: readonly SessionImageAsset[];
  onClose: () => void;
}

const STATUS_COLOURS: Record<StatusState, string> = { result_failed: 'error', partial: 'warning', completed: 'success', failed: 'error', working: 'info' };

/** The raw result as indented JSON, or why it cannot be written. */
export function rawJsonText(value: unknown, language: UiLanguage = 'en'): string {
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch (error) {
    return `${pickText3(language, '无法转换为 JSON', 'Unable to stringify JSON', 'JSON に変換できません')}: ${errorMessageOf(error)}`;
  }
}

function hasValue(value: unknown): boolean {
  if (typeof value === 'string') return value.trim() !== '';
  if (typeof value === 'number' || typeof value === 'boolean') return true;
  if (Array.isArray(value)) return value.length > 0;
  return isRecord(value) && Object.keys(value).length > 0;
}

const isHtmlPath = (path: string) => /\.html?$/i.test(path.replace(/[?#].*$/, ''));
const lastSegment = (path: string) => path.replace(/\\/g, '/').split('/').pop() ?? path;

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h3 className="m-0 text-sm font-semibold">{title}</h3>
      {children}
    </section>
  );
}

export default function ToolResultPanel({ uiLanguage, entry, sessionId, sessionWorkspacePath, localBaseDirs, imageAssets, onClose }: ToolResultPanelProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const [rawOpen, setRawOpen] = useState(false);
  const [file, setFile] = useState<{ state: 'idle' | 'loading' | 'loaded' | 'failed'; text?: string }>({ state: 'idle' });
  const share = useShareDialog({ defaultSourceSurface: 'tool_result' });
  const [shareUsed, setShareUsed] = useState(false);
  const assets = useMemo(() => buildAssetMap([...(imageAssets ?? [])]), [imageAssets]);

  const model = useMemo(() => {
    if (!entry) return null;
    const description = describeEntry(entry, uiLanguage);
    const name = effectiveToolName(entry, description);
    const invocation = invocationOf(entry);
    const output = outputFilePath(entry, invocation);
    const images = imageSources(entry, name, output, assets);
    const mode = detailModeOf(entry, name);
    const detail = mode === 'result_reuse' || mode === 'context_receipt' || mode === 'patent_fetch' ? entry.result : entry.toolName === 'mcp' ? cleanResult(mcpPanelValues(entry, uiLanguage).translatedResult) : cleanResult(entry.result);
    const args = displayArguments(entry, name, invocation);
    const isImage = output !== null && isLocalImagePath(output);
    return {
      description,
      name,
      title: panelTitle(entry, description, uiLanguage),
      status: statusOf(entry, uiLanguage),
      facts: quickFacts(entry, name, invocation, uiLanguage),
      titles: sectionTitles(entry, description, uiLanguage),
      command: commandPreview(entry),
      args,
      error: errorSummary(entry.result, uiLanguage),
      mode,
      detail,
      showFollowUp: mode !== 'context_receipt' && entry.toolName !== 'tool_result_read',
      cards: followUpCards({ outputPath: output, artifacts: entry.artifacts, result: entry.result }, uiLanguage),
      images,
      output,
      isImage,
      showPreview: output !== null && entry.status === 'completed' && (!isImage || images.preview.length > 0),
    };
  }, [entry, uiLanguage, assets]);

  // Escape closes the panel.
  useEffect(() => {
    if (!entry) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      e.preventDefault();
      onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [entry, onClose]);

  // The raw section folds again for another call.
  useEffect(() => setRawOpen(false), [entry?.toolCallId, entry?.timestamp]);

  // The written file's text, once the call is done; a late read is dropped.
  const previewPath = model?.showPreview && !model.isImage ? model.output : null;
  const completed = entry?.status === 'completed';
  useEffect(() => {
    if (!previewPath || !completed) {
      setFile({ state: 'idle' });
      return;
    }
    let current = true;
    setFile({ state: 'loading' });
    readLocalFileContent<string>(previewPath, { sessionId, localBaseDir: sessionWorkspacePath, localBaseDirs }).then(
      (text) => current && setFile({ state: 'loaded', text: typeof text === 'string' ? text : JSON.stringify(text) }),
      (error) => current && setFile({ state: 'failed', text: errorMessageOf(error) }),
    );
    return () => {
      current = false;
    };
  }, [previewPath, completed, sessionId, sessionWorkspacePath, localBaseDirs]);

  if (!entry || !model) return null;
  const settings: ViewSettings = { language: uiLanguage, sessionId, sessionWorkspacePath, localBaseDirs };
  const argSettings: ViewSettings = { ...settings, label: (key) => argumentLabel(entry.toolName ?? '', key, uiLanguage) };
  const argEntries = Object.entries(model.args).map(([key, value]) => [key, entry.toolName === 'mcp' ? mcpArgumentValue(key, value) : value] as const);
  const statusColour = STATUS_COLOURS[model.status.state];
  const alias = model.description.aliasLabel ?? undefined;
  const openShare = (request: { sessionId: string; filePath: string; baseDir?: string; baseDirs?: string[]; defaultTitle: string }, surface: string) => {
    setShareUsed(true);
    share.openShareDialog({ shareType: 'html', sourceSurface: surface, ...request });
  };
  const context = { sessionId, localBaseDir: sessionWorkspacePath, localBaseDirs };

  return (
    <SidePanelDrawer onClose={onClose} paperStyle={{ width: '60vw', maxWidth: '92vw' }}>
      <div data-testid="tool-result-panel" className="flex h-full flex-col" style={{ background: 'var(--surface-bg)', color: 'var(--surface-text)' }}>
        {/* The tool's accent: the text colour of its colour classes. */}
        <div aria-hidden className={`shrink-0 ${TOOL_COLOUR_CLASSES[model.description.colour]}`} style={{ height: 3, border: 0, background: 'currentColor' }} />
        <header className="flex shrink-0 items-center gap-3 border-b px-4 py-3" style={{ borderColor: 'var(--surface-border)' }}>
          <span className={`flex h-8 w-8 items-center justify-center rounded-md border ${TOOL_COLOUR_CLASSES[model.description.colour]}`} title={alias}>
            <ToolIconView icon={model.description.icon} />
          </span>
          <div className="min-w-0 flex-1">
            <h2 className="m-0 truncate text-base font-semibold" title={alias}>
              {model.title}
            </h2>
            <span data-testid="tool-status" data-state={model.status.state} className={`inline-block rounded-full px-2 text-xs ${model.status.state === 'working' ? 'animate-pulse' : ''}`} style={{ background: `var(--${statusColour}-bg)`, color: `var(--${statusColour}-text)` }}>
              {model.status.label}
            </span>
          </div>
          <IconButton size="small" aria-label={t('关闭', 'Close', '閉じる')} onClick={onClose}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </header>
        <div className="flex min-h-0 flex-1 flex-col gap-4 overflow-auto p-4 text-sm">
          {model.description.panelMetaPills.length > 0 || model.facts.length > 0 ? (
            <div className="flex flex-wrap gap-2" data-testid="tool-facts">
              {model.description.panelMetaPills.map((pill) => (
                <span key={pill} className="rounded-full border px-2 text-xs" title={alias} style={{ borderColor: 'var(--surface-border)' }}>
                  {pill}
                </span>
              ))}
              {model.facts.map((fact) => (
                <span key={`${fact.label}:${fact.value}`} data-fact={fact.label} className="truncate rounded-md px-2 py-0.5 text-xs" title={`${fact.label}: ${fact.value}`} style={{ maxWidth: 260, background: 'var(--surface-bg-muted)', color: fact.tone === 'danger' ? 'var(--error-text)' : fact.tone === 'success' ? 'var(--success-text)' : fact.tone === 'info' ? 'var(--info-text)' : undefined }}>
                  {`${fact.label}: `}
                  <span className="inline-block max-w-[200px] truncate align-bottom">{fact.value}</span>
                </span>
              ))}
            </div>
          ) : null}
          {model.command || argEntries.length > 0 ? (
            <Section title={model.titles.input}>
              {model.command ? (
                <div className="rounded-md p-2" style={{ background: 'var(--surface-bg-muted)' }}>
                  <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
                    {t('命令预览', 'Command preview', 'コマンドのプレビュー')}
                  </div>
                  <code data-testid="command-preview" className="break-all text-xs">
                    {model.command}
                  </code>
                </div>
              ) : null}
              {argEntries.map(([key, value]) =>
                isPathField(key, value) ? (
                  <LocalFileCard key={key} path={value.trim()} title={cardMetadata(key, value, uiLanguage).title} kind={cardMetadata(key, value).kind} sessionId={sessionId} sessionWorkspacePath={sessionWorkspacePath} localBaseDirs={localBaseDirs} uiLanguage={uiLanguage} />
                ) : (
                  <div key={key} className="grid grid-cols-[minmax(8rem,30%)_1fr] gap-2">
                    <span className="text-xs font-medium" style={{ color: 'var(--surface-text-muted)' }}>
                      {argumentLabel(entry.toolName ?? '', key, uiLanguage)}
                    </span>
                    <div className="min-w-0">
                      <StructuredValue value={value} depth={1} settings={argSettings} />
                    </div>
                  </div>
                ),
              )}
            </Section>
          ) : null}
          <Section title={model.titles.result}>
            {entry.result === undefined || entry.result === null ? (
              entry.status === 'completed' ? (
                <div style={{ color: 'var(--surface-text-muted)' }}>{t('此工具没有返回可显示的结果。', 'This tool returned no displayable result.', 'このツールは表示できる結果を返しませんでした。')}</div>
              ) : (
                <div className="flex flex-col gap-2">
                  {[0, 1, 2].map((i) => (
                    <div key={i} className="h-3 animate-pulse rounded" style={{ background: 'var(--surface-bg-muted)', width: `${90 - i * 20}%` }} />
                  ))}
                  <div style={{ color: 'var(--surface-text-muted)' }}>{t('正在处理...', 'Working on it...', '処理しています...')}</div>
                </div>
              )
            ) : (
              <>
                {entry.status === 'failed' && model.error ? (
                  <div className="rounded-md p-2" style={{ background: 'var(--error-bg)', color: 'var(--error-text)' }}>
                    <div className="text-xs font-semibold">{t('错误摘要', 'Error summary', 'エラーの概要')}</div>
                    <div className="whitespace-pre-wrap">{model.error}</div>
                  </div>
                ) : null}
                {model.showFollowUp && (model.cards.length > 0 || model.images.followUp.length > 0) ? (
                  <div className="flex flex-col gap-2">
                    {model.cards.length > 0 ? (
                      <>
                        <div className="text-xs font-semibold">{t('后续访问', 'Follow-up access', '後から開く')}</div>
                        {model.cards.map((card) => (
                          <LocalFileCard key={card.id} path={card.path} title={card.title} kind={card.kind} sessionId={sessionId} sessionWorkspacePath={sessionWorkspacePath} localBaseDirs={localBaseDirs} uiLanguage={uiLanguage} onShare={(request) => openShare(request, 'tool_result')} />
                        ))}
                      </>
                    ) : null}
                    {model.images.followUp.length > 0 ? (
                      <>
                        <div className="text-xs font-semibold">{t('图像预览', 'Image preview', '画像のプレビュー')}</div>
                        <ImageGallery sources={model.images.followUp} size="compact" uiLanguage={uiLanguage} {...context} imageAssetMap={assets} />
                      </>
                    ) : null}
                  </div>
                ) : null}
                {hasValue(model.detail) ? (
                  <div data-testid="tool-detail" className="rounded-md border p-2" style={{ borderColor: 'var(--surface-border)' }}>
                    {model.mode === 'result_reuse' && isRecord(model.detail) ? (
                      <ResultReuseView result={model.detail} settings={settings} />
                    ) : model.mode === 'context_receipt' && isRecord(model.detail) ? (
                      <ContextReceiptView result={model.detail} settings={settings} />
                    ) : model.mode === 'patent_fetch' && isRecord(model.detail) ? (
                      <PatentFetchView result={model.detail} language={uiLanguage} />
                    ) : (
                      <StructuredValue value={model.detail} settings={settings} />
                    )}
                  </div>
                ) : null}
              </>
            )}
          </Section>
          {model.showPreview && model.output ? (
            <Section title={model.isImage ? t('生成的图像预览', 'Created image preview', '作成された画像のプレビュー') : t('生成的文件预览', 'Created file preview', '作成されたファイルのプレビュー')}>
              <div className="flex items-center gap-2 text-xs">
                <InsertDriveFileOutlinedIcon fontSize="small" />
                <span className="truncate font-medium" title={model.output}>
                  {lastSegment(model.output)}
                </span>
                {lastSegment(model.output).includes('.') ? (
                  <span className="rounded border px-1 uppercase" style={{ borderColor: 'var(--surface-border)' }}>
                    {lastSegment(model.output).split('.').pop()}
                  </span>
                ) : null}
                {sessionId && isHtmlPath(model.output) ? (
                  <Button size="small" onClick={() => openShare({ sessionId, filePath: model.output!, baseDir: sessionWorkspacePath ?? undefined, baseDirs: localBaseDirs ? [...localBaseDirs] : undefined, defaultTitle: lastSegment(model.output!).replace(/\.[^.]+$/, '') }, 'tool_result_preview')}>
                    {t('分享', 'Share', '共有')}
                  </Button>
                ) : null}
              </div>
              {model.isImage ? (
                <ImageGallery sources={model.images.preview} uiLanguage={uiLanguage} {...context} imageAssetMap={assets} />
              ) : file.state === 'loading' ? (
                <div style={{ color: 'var(--surface-text-muted)' }}>{t('正在加载文件...', 'Loading file...', 'ファイルを読み込み中...')}</div>
              ) : file.state === 'failed' ? (
                <div className="rounded-md p-2" style={{ background: 'var(--error-bg)', color: 'var(--error-text)' }}>
                  <div className="text-xs font-semibold">{t('无法加载文件', "Couldn't load file", 'ファイルを読み込めませんでした')}</div>
                  {file.text}
                </div>
              ) : file.state === 'loaded' ? (
                <div className="rounded-md border" style={{ borderColor: 'var(--surface-border)' }}>
                  <div className="flex items-center justify-between gap-2 border-b px-2 py-1 text-xs" style={{ borderColor: 'var(--surface-border)' }}>
                    <span className="truncate">{model.output}</span>
                    <Button size="small" onClick={() => openLocalPath(model.output!, context).catch((error) => console.warn('Failed to open local file:', errorMessageOf(error)))}>
                      {t('打开', 'Open', '開く')}
                    </Button>
                  </div>
                  <pre data-testid="file-preview" className="m-0 overflow-auto whitespace-pre-wrap p-2 text-xs" style={{ maxHeight: 360 }}>
                    {file.text}
                  </pre>
                </div>
              ) : null}
            </Section>
          ) : null}
          {entry.result !== undefined && entry.result !== null ? (
            <section className="rounded-md border" style={{ borderColor: 'var(--surface-border)' }}>
              <button type="button" aria-expanded={rawOpen} className="flex w-full items-center justify-between px-3 py-2 text-sm font-medium" onClick={() => setRawOpen((v) => !v)}>
                {t('原始结果 JSON', 'Raw result JSON', '元の結果 JSON')}
                <ExpandMoreIcon fontSize="small" style={{ transform: rawOpen ? 'rotate(180deg)' : undefined }} />
              </button>
              {rawOpen ? (
                <pre className="m-0 overflow-auto p-3 text-xs" style={{ maxHeight: '18rem' }}>
                  {rawJsonText(entry.result, uiLanguage)}
                </pre>
              ) : null}
            </section>
          ) : null}
        </div>
      </div>
      {shareUsed ? (
        <Suspense fallback={null}>
          <ShareDialog open={share.shareDialogOpen} target={share.shareTarget} uiLanguage={uiLanguage} onClose={share.closeShareDialog} onShared={share.handleShared} />
        </Suspense>
      ) : null}
    </SidePanelDrawer>
  );
}
