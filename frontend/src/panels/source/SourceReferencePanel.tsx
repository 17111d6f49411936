// One cited source explained: the core's registered detail, else the answer's own sources
// list; intermediate records move the user on to a citable source.
import CloseIcon from '@mui/icons-material/Close';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import MenuBookOutlinedIcon from '@mui/icons-material/MenuBookOutlined';
import WarningAmberIcon from '@mui/icons-material/WarningAmber';
import Button from '@mui/material/Button';
import IconButton from '@mui/material/IconButton';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { parseSourceEntries } from '../../app/answer/answerText';
import { invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { openExternalUrl } from '../../shared/externalLinks';
import { pickText3, type UiLanguage } from '../../shared/language';
import { buildSourceView, currentSourceId, redirectFor, type SourceDetail } from './sourceView';
import { SidePanelDrawer } from '../SidePanelDrawer';

export interface SelectedSource {
  sourceId: string;
  requestId: string;
  contextText: string;
}

export interface SourceReferencePanelProps {
  uiLanguage: UiLanguage;
  source: SelectedSource | null;
  sessionId: string | null;
  onNavigateSource?: (sourceId: string) => void;
  autoResolveIntermediate?: boolean;
  onClose: () => void;
}

function openSource(target: string): void {
  if (/^https?:\/\//i.test(target)) {
    void openExternalUrl(target);
    return;
  }
  if (!isDesktopRuntime()) return;
  invokeCommand('open_file_in_default_app', { path: target }).catch((error) => console.error('Failed to open source file:', error));
}

function Folding({ title, children }: { title: string; children: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <section className="rounded-lg border" style={{ borderColor: 'var(--surface-border)' }}>
      <button type="button" aria-expanded={open} className="flex w-full items-center justify-between px-3 py-2 text-sm font-medium" onClick={() => setOpen((v) => !v)}>
        {title}
        <ExpandMoreIcon fontSize="small" style={{ transform: open ? 'rotate(180deg)' : undefined }} />
      </button>
      {open ? <div className="px-3 pb-3">{children}</div> : null}
    </section>
  );
}

export default function SourceReferencePanel({ uiLanguage, source, sessionId, onNavigateSource, autoResolveIntermediate = true, onClose }: SourceReferencePanelProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const currentId = source ? currentSourceId(source.sourceId) : '';
  const [detail, setDetail] = useState<SourceDetail | null>(null);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notice, setNotice] = useState<{ from: string; to: string } | null>(null);
  const lastKey = useRef<string | null>(null);

  useEffect(() => {
    if (!source || currentId === '' || !isDesktopRuntime()) {
      setDetail(null);
      setLoading(false);
      setError(null);
      return;
    }
    let current = true;
    setLoading(true);
    setError(null);
    setDetail(null);
    invokeCommand<SourceDetail | null>('get_source_reference_detail', {
      sessionId: sessionId ?? null,
      sourceId: currentId,
      requestId: source.requestId || null,
      contextText: source.contextText,
    }).then(
      (answer) => current && setDetail(answer && typeof answer === 'object' ? answer : null),
      (failure) => current && setError(errorMessageOf(failure)),
    ).finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [source, currentId, sessionId]);

  // Closing the panel forgets the redirect.
  useEffect(() => {
    if (source) return;
    setNotice(null);
    lastKey.current = null;
  }, [source]);

  const inline = useMemo(() => (source ? parseSourceEntries(source.contextText).get(currentId) : undefined), [source, currentId]);
  const view = useMemo(() => buildSourceView(detail, inline, uiLanguage), [detail, inline, uiLanguage]);

  useEffect(() => {
    if (!autoResolveIntermediate || !onNavigateSource || !source) return;
    const next = redirectFor(detail, view, currentId, source.requestId ?? '', lastKey.current);
    if (!next) return;
    lastKey.current = next.key;
    setNotice({ from: currentId, to: next.target });
    onNavigateSource(next.target);
  }, [detail, view, currentId, source, autoResolveIntermediate, onNavigateSource]);

  if (!source) return null;
  const hasAny = detail !== null || inline !== undefined;
  const targetIsLink = view.target !== undefined && /^https?:\/\//i.test(view.target);
  const box = (title: string, content: ReactNode, extra?: ReactNode) => (
    <div className="flex flex-col gap-1 rounded-lg border p-3" style={{ borderColor: 'var(--surface-border)' }}>
      <div className="flex items-center justify-between gap-2 text-xs font-medium" style={{ color: 'var(--surface-text-muted)' }}>
        {title}
        {extra}
      </div>
      {content}
    </div>
  );

  return (
    <SidePanelDrawer onClose={onClose} paperStyle={{ width: 500, maxWidth: '90vw', borderTop: '3px solid var(--info-base)' }}>
      <div data-testid="source-panel" className="flex h-full flex-col" style={{ background: 'var(--surface-bg)', color: 'var(--surface-text)' }}>
        <header className="flex shrink-0 items-center gap-3 border-b px-4 py-3" style={{ borderColor: 'var(--surface-border)' }}>
          <span className="flex h-8 w-8 items-center justify-center rounded-md" style={{ background: 'var(--info-bg)', color: 'var(--info-text)' }}>
            <MenuBookOutlinedIcon fontSize="small" />
          </span>
          <div className="min-w-0 flex-1">
            <h2 className="m-0 text-base font-semibold">{`Source ${currentId}`}</h2>
            <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
              Evidence details
            </div>
          </div>
          <IconButton size="small" aria-label={t('关闭', 'Close', '閉じる')} onClick={onClose}>
            <CloseIcon fontSize="small" />
          </IconButton>
        </header>
        <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-auto p-4 text-sm">
          <div className="rounded-lg p-3 text-xs" style={{ background: 'var(--info-bg)', color: 'var(--info-text)' }}>
            Click an inline [Sxx] marker to inspect the supporting source for that claim.
          </div>
          {loading ? <div style={{ color: 'var(--surface-text-muted)' }}>{t('正在加载来源详情...', 'Loading source details...', '出典の詳細を読み込み中...')}</div> : null}
          {error !== null ? (
            <div role="alert" className="rounded-lg p-3" style={{ background: 'var(--warning-bg)', color: 'var(--warning-text)' }}>
              {`Failed to load evidence details: ${error}`}
            </div>
          ) : null}
          {hasAny ? (
            <>
              {notice && notice.to === currentId ? (
                <div className="rounded-lg p-3" style={{ background: 'var(--success-bg)', color: 'var(--success-text)' }}>
                  {`Redirected to citable source ${notice.to} from ${notice.from}.`}
                </div>
              ) : null}
              {view.showCore ? (
                <section className="flex flex-col gap-3">
                  <h3 className="m-0 text-xs font-semibold uppercase" style={{ color: 'var(--surface-text-muted)' }}>
                    Core evidence
                  </h3>
                  {view.title ? <div className="text-base font-semibold">{view.title}</div> : null}
                  {view.target
                    ? box(
                        targetIsLink ? t('来源链接', 'Source link', '出典リンク') : t('来源文件', 'Source file', '出典ファイル'),
                        <code className="break-all text-xs">{view.target}</code>,
                        <Button size="small" onClick={() => openSource(view.target!)}>
                          Open source
                        </Button>,
                      )
                    : null}
                  {view.summary ? (
                    <div className="flex flex-col gap-1">
                      <div className="text-xs font-medium" style={{ color: 'var(--surface-text-muted)' }}>
                        Evidence summary
                      </div>
                      <div className="whitespace-pre-wrap border-l-4 pl-3" style={{ borderColor: 'var(--info-border)' }}>
                        {view.summary}
                      </div>
                    </div>
                  ) : null}
                  {view.locator ? box('Locator', <div className="break-words">{view.locator}</div>) : null}
                </section>
              ) : null}
              {view.intermediate && (view.relatedIds.length === 0 || !autoResolveIntermediate) ? (
                <div className="flex flex-col gap-2 rounded-lg p-3" style={{ background: 'var(--info-bg)', color: 'var(--info-text)' }}>
                  <div className="font-semibold">This is a system intermediate record</div>
                  <div>
                    {view.relatedIds.length === 0
                      ? t('此条目用于追踪工具处理过程，不应作为最终证据引用。本会话中没有找到可替代的来源。', 'This item exists for tracing tool processing and should not be cited as final evidence. No replacement source was found in this session.', 'この項目はツール処理の追跡用で、最終的な根拠として引用すべきではありません。このセッションには代わりの出典が見つかりませんでした。')
                      : t('此条目用于追踪工具处理过程，不应作为最终证据引用。请改为打开真实来源。', 'This item exists for tracing tool processing and should not be cited as final evidence. Open a real source instead.', 'この項目はツール処理の追跡用で、最終的な根拠として引用すべきではありません。代わりに実際の出典を開いてください。')}
                  </div>
                  {view.relatedIds.length > 0 ? (
                    <div>
                      <Button size="small" variant="outlined" disabled={!onNavigateSource} onClick={() => onNavigateSource?.(currentSourceId(view.relatedIds[0]))}>
                        {`View source ${currentSourceId(view.relatedIds[0])}`}
                      </Button>
                    </div>
                  ) : null}
                </div>
              ) : null}
              {view.advanced.length > 0 ? (
                <Folding key={`advanced-${currentId}`} title={t('高级详情', 'Advanced details', '詳細情報')}>
                  <dl className="m-0 grid grid-cols-2 gap-2">
                    {view.advanced.map((row) => (
                      <div key={row.label} className="rounded-md p-2" style={{ background: 'var(--surface-bg-muted)' }}>
                        <dt className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
                          {row.label}
                        </dt>
                        <dd className="m-0 break-words">{row.value}</dd>
                      </div>
                    ))}
                  </dl>
                </Folding>
              ) : null}
              {view.raw ? (
                <Folding key={`raw-${currentId}`} title={t('原始条目', 'Raw entry', '元の項目')}>
                  <pre className="m-0 whitespace-pre-wrap text-xs">{view.raw}</pre>
                </Folding>
              ) : null}
            </>
          ) : loading ? null : (
            <div className="flex gap-2 rounded-lg p-3" style={{ background: 'var(--warning-bg)', color: 'var(--warning-text)' }}>
              <WarningAmberIcon fontSize="small" />
              <div className="flex flex-col gap-1">
                <div className="font-semibold">No matching source entry found</div>
                <div>{`This answer does not include a \`${currentId}\` entry in the \`Sources\` list.`}</div>
                <div>{`Look near the end of the answer for a line like \`- [${currentId}] ...\`.`}</div>
              </div>
            </div>
          )}
        </div>
      </div>
    </SidePanelDrawer>
  );
}
