// The outputs drawer: every session's deliverable files, grouped by session, with thumbnails,
// a type filter, a search box and a file menu (preview, reveal, open session, share); and
// "My Shares", the user's published HTML pages on the share records list.
import ArticleOutlinedIcon from '@mui/icons-material/ArticleOutlined';
import ClearIcon from '@mui/icons-material/Clear';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import ImageOutlinedIcon from '@mui/icons-material/ImageOutlined';
import InsertDriveFileOutlinedIcon from '@mui/icons-material/InsertDriveFileOutlined';
import LanguageIcon from '@mui/icons-material/Language';
import MoreHorizIcon from '@mui/icons-material/MoreHoriz';
import PictureAsPdfOutlinedIcon from '@mui/icons-material/PictureAsPdfOutlined';
import RefreshIcon from '@mui/icons-material/Refresh';
import SlideshowOutlinedIcon from '@mui/icons-material/SlideshowOutlined';
import TableChartOutlinedIcon from '@mui/icons-material/TableChartOutlined';
import FolderZipOutlinedIcon from '@mui/icons-material/FolderZipOutlined';
import Alert from '@mui/material/Alert';
import CircularProgress from '@mui/material/CircularProgress';
import Menu from '@mui/material/Menu';
import MenuItem from '@mui/material/MenuItem';
import Snackbar from '@mui/material/Snackbar';
import { useCallback, useDeferredValue, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { RemoteImagePlaceholder } from '../../app/answer/localFiles/LocalFiles';
import { imagePreviewKey, loadImagePreview, loadRemoteImagePreview, peekImagePreview, remoteImagePreviewKey } from '../../app/answer/localFiles/localPaths';
import type { RemoteHtmlImage } from '../../app/answer/localFiles/remoteHtmlImages';
import { isPatentFigureUrl } from '../../app/model/imageRefs';
import { formatStorageSize } from '../../app/clients/controlPlane';
import { ShareDialog } from '../../app/share/ShareDialog';
import { defaultShareTitle, isHtmlSharePath } from '../../app/share/shareClient';
import { invokeCommand } from '../../shared/commands';
import { describeError, errorMessageOf } from '../../shared/errors';
import { pickText3, countOf, type UiLanguage } from '../../shared/language';
import { openDocumentPreview } from '../../shared/previewClient';
import { SidebarDrawerShell } from '../SidebarDrawerShell';
import { ShareRecordsList, useShareRecords, type ShareDrawerTexts } from '../shares/ShareRecords';
import {
  OUTPUT_CATEGORY_LABELS,
  OUTPUT_CATEGORY_ORDER,
  buildOutputsView,
  htmlThumbnailSrcdoc,
  loadHtmlThumbnail,
  loadOfficeThumbnail,
  peekHtmlThumbnail,
  peekOfficeThumbnail,
  thumbnailKind,
  visibleGroupFiles,
  type HtmlThumbnailParts,
  type OutputCategory,
  type SessionOutputFile,
} from './outputsModel';

export interface SidebarOutputsDrawerProps {
  uiLanguage: UiLanguage;
  open: boolean;
  visible?: boolean;
  onClose: () => void;
  onSelectSession?: (sessionId: string) => void;
  onChanged?: () => void;
}

function logOutputsFailure(action: string, error: unknown): void {
  console.warn(`[outputs] ${action} failed`, error);
}

const FILE_ICONS: Record<string, { icon: ReactNode; color: string }> = {
  html: { icon: <LanguageIcon fontSize="small" />, color: '#0ea5e9' },
  pdf: { icon: <PictureAsPdfOutlinedIcon fontSize="small" />, color: '#dc2626' },
  word: { icon: <ArticleOutlinedIcon fontSize="small" />, color: '#2563eb' },
  excel: { icon: <TableChartOutlinedIcon fontSize="small" />, color: '#16a34a' },
  ppt: { icon: <SlideshowOutlinedIcon fontSize="small" />, color: '#ea580c' },
  image: { icon: <ImageOutlinedIcon fontSize="small" />, color: '#9333ea' },
  zip: { icon: <FolderZipOutlinedIcon fontSize="small" />, color: '#a16207' },
  text: { icon: <InsertDriveFileOutlinedIcon fontSize="small" />, color: '#475569' },
};
const fileIcon = (fileType: string) => FILE_ICONS[fileType] ?? { icon: <InsertDriveFileOutlinedIcon fontSize="small" />, color: '#64748b' };

function IconTile({ fileType }: { fileType: string }) {
  const { icon, color } = fileIcon(fileType);
  return (
    <div className="flex h-full w-full items-center justify-center" style={{ background: 'var(--surface-bg-muted, #f1f5f9)', color }} data-testid="thumbnail-icon" data-file-type={fileType}>
      {icon}
    </div>
  );
}

const FRAME_WIDTH = 1366;
const FRAME_HEIGHT = 768;

/** The pictures of an HTML thumbnail fetched so far (the page's cache, patent figures) and the rest on "Show image". */
function useThumbnailPictures(parts: HtmlThumbnailParts | undefined) {
  const [shown, setShown] = useState<ReadonlyMap<number, string>>(new Map());
  const [failed, setFailed] = useState<string | null>(null);
  const fetchPictures = useCallback((images: readonly RemoteHtmlImage[]) => {
    for (const image of images) {
      loadRemoteImagePreview(image.url).then(
        (preview) => preview?.dataUrl && setShown((before) => new Map(before).set(image.index, preview.dataUrl)),
        (error: unknown) => setFailed(errorMessageOf(error)),
      );
    }
  }, []);
  useEffect(() => {
    const known = new Map<number, string>();
    for (const image of parts?.images ?? []) {
      const stored = peekImagePreview(remoteImagePreviewKey(image.url))?.dataUrl;
      if (stored) known.set(image.index, stored);
    }
    setShown(known);
    setFailed(null);
    fetchPictures((parts?.images ?? []).filter((image) => !known.has(image.index) && isPatentFigureUrl(image.url)));
  }, [parts, fetchPictures]);
  const waiting = (parts?.images ?? []).filter((image) => !shown.has(image.index) && !isPatentFigureUrl(image.url));
  return { shown, waiting, failed, show: () => fetchPictures(waiting) };
}

function HtmlThumbnailArea({ file, language, children }: { file: SessionOutputFile; language: UiLanguage; children: (thumbnail: ReactNode) => ReactNode }) {
  const [parts, setParts] = useState<HtmlThumbnailParts | undefined>(() => peekHtmlThumbnail(file, language));
  const [scale, setScale] = useState(0.2);
  const box = useRef<HTMLDivElement | null>(null);
  useEffect(() => {
    let alive = true;
    loadHtmlThumbnail(file, language).then(
      (value) => alive && setParts(value),
      () => alive && setParts(undefined),
    );
    return () => {
      alive = false;
    };
  }, [file, language]);
  const pictures = useThumbnailPictures(parts);
  const doc = useMemo(() => (parts ? htmlThumbnailSrcdoc(parts, pictures.shown) : undefined), [parts, pictures.shown]);
  useEffect(() => {
    const element = box.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const measure = () => {
      const { width, height } = element.getBoundingClientRect();
      if (width > 0 && height > 0) setScale(Math.max(width / FRAME_WIDTH, height / FRAME_HEIGHT));
    };
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, [doc]);
  const thumbnail =
    doc === undefined ? (
      <IconTile fileType="html" />
    ) : (
      <div ref={box} className="relative h-full w-full overflow-hidden bg-white">
        <iframe
          title={file.fileName}
          srcDoc={doc}
          sandbox=""
          tabIndex={-1}
          data-testid="html-thumbnail"
          style={{
            position: 'absolute',
            left: '50%',
            top: '50%',
            width: FRAME_WIDTH,
            height: FRAME_HEIGHT,
            border: 0,
            pointerEvents: 'none',
            transform: `translate(-50%, -50%) scale(${scale})`,
          }}
        />
      </div>
    );
  // The frame is too small to click in: its waiting pictures get the placeholder over the card.
  const first = pictures.waiting[0];
  return (
    <div className="relative">
      {children(thumbnail)}
      {first ? (
        <span className="absolute bottom-1 left-1 bg-white" title={pictures.failed ?? undefined} data-thumbnail-remote-images={pictures.waiting.length}>
          <RemoteImagePlaceholder
            host={pictures.waiting.length > 1 ? `${first.host} +${pictures.waiting.length - 1}` : first.host}
            name={file.fileName}
            uiLanguage={language}
            onShow={pictures.show}
          />
        </span>
      ) : null}
    </div>
  );
}

function ImageThumbnail({ src, fileType }: { src: string | undefined; fileType: string }) {
  if (!src) return <IconTile fileType={fileType} />;
  return <img src={src} alt="" className="h-full w-full object-cover" data-testid="image-thumbnail" />;
}

function LocalImageThumbnail({ file }: { file: SessionOutputFile }) {
  const path = file.previewPath || file.absolutePath;
  const context = useMemo(() => ({ sessionId: file.sessionId }), [file.sessionId]);
  const [src, setSrc] = useState<string | undefined>(() => peekImagePreview(imagePreviewKey(path, context))?.dataUrl);
  useEffect(() => {
    let alive = true;
    loadImagePreview(path, context).then(
      (preview) => alive && setSrc(preview.dataUrl),
      () => alive && setSrc(undefined),
    );
    return () => {
      alive = false;
    };
  }, [path, context]);
  return <ImageThumbnail src={src} fileType={file.fileType} />;
}

function OfficeThumbnail({ file }: { file: SessionOutputFile }) {
  const [src, setSrc] = useState<string | undefined>(() => peekOfficeThumbnail(file));
  useEffect(() => {
    let alive = true;
    loadOfficeThumbnail(file).then(
      (value) => alive && setSrc(value),
      () => alive && setSrc(undefined),
    );
    return () => {
      alive = false;
    };
  }, [file]);
  return <ImageThumbnail src={src} fileType={file.fileType} />;
}

function Thumbnail({ file }: { file: SessionOutputFile }) {
  switch (thumbnailKind(file)) {
    case 'image':
      return <LocalImageThumbnail file={file} />;
    case 'office':
      return <OfficeThumbnail file={file} />;
    default:
      return <IconTile fileType={file.fileType} />;
  }
}

interface FileCardProps {
  language: UiLanguage;
  file: SessionOutputFile;
  mode: 'grid' | 'list';
  onOpen: (file: SessionOutputFile) => void;
  onMenu: (anchor: HTMLElement, file: SessionOutputFile) => void;
}

function FileCard({ language, file, mode, onOpen, onMenu }: FileCardProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const grid = mode === 'grid';
  const openButton = (thumbnail: ReactNode) => (
    <button
      type="button"
      title={file.absolutePath}
      onClick={() => onOpen(file)}
      className="block shrink-0 overflow-hidden"
      style={grid ? { width: '100%', aspectRatio: '16 / 9' } : { width: 160, height: 104 }}
      aria-label={t(`打开 ${file.fileName}`, `Open ${file.fileName}`, `${file.fileName} を開く`)}
    >
      {thumbnail}
    </button>
  );
  return (
    <div className={`overflow-hidden rounded-lg border ${grid ? '' : 'flex'}`} style={{ borderColor: 'var(--surface-border)' }} data-testid="output-card" data-path={file.absolutePath}>
      {thumbnailKind(file) === 'html' ? (
        <HtmlThumbnailArea file={file} language={language}>
          {openButton}
        </HtmlThumbnailArea>
      ) : (
        openButton(<Thumbnail file={file} />)
      )}
      <div className="flex min-w-0 flex-1 items-center gap-2 px-3 py-2">
        <span style={{ color: fileIcon(file.fileType).color }}>{fileIcon(file.fileType).icon}</span>
        <div className="min-w-0 flex-1">
          <button type="button" title={file.absolutePath} onClick={() => onOpen(file)} className="block max-w-full truncate text-left text-sm font-medium">
            {file.fileName}
          </button>
          <div className="truncate text-xs" style={{ color: 'var(--surface-text-muted)' }}>
            {formatStorageSize(file.fileSize)} | {file.relativePath}
          </div>
        </div>
        <button type="button" aria-label={t('更多操作', 'More actions', 'その他の操作')} title={t('更多操作', 'More actions', 'その他の操作')} onClick={(event) => onMenu(event.currentTarget, file)}>
          <MoreHorizIcon fontSize="small" />
        </button>
      </div>
    </div>
  );
}

const isHtmlOutput = (file: SessionOutputFile) => file.fileType === 'html' || isHtmlSharePath(file.absolutePath);

/** The notices of the drawer's share records, in the page's language. */
export function outputShareTexts(language: UiLanguage): ShareDrawerTexts {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  return {
    sourceSurface: 'outputs_drawer',
    shareType: 'html',
    loadError: t('加载分享资源失败', 'Failed to load shared resources', '共有リソースを読み込めませんでした'),
    noLinkToCopy: t('没有可复制的链接', 'No link to copy', 'コピーできるリンクがありません'),
    copied: t('已复制分享详情', 'Share details copied', '共有の詳細をコピーしました'),
    copyFailed: t('复制失败', 'Copy failed', 'コピーできませんでした'),
    noLinkToShow: t('没有可显示的链接', 'No link to show', '表示できるリンクがありません'),
    openFailed: t('打开链接失败', 'Failed to open link', 'リンクを開けませんでした'),
    updated: t('设置已更新', 'Settings updated', '設定を更新しました'),
    unpublished: t('已取消发布分享', 'Share unpublished', '共有を非公開にしました'),
    deleted: t('分享已删除', 'Share deleted', '共有を削除しました'),
    deleteFailed: t('删除失败', 'Delete failed', '削除できませんでした'),
    deleteRefusedDefault: t('删除分享资源失败', 'Failed to delete shared resource', '共有リソースを削除できませんでした'),
  };
}

/** The English notices (the tests' reference). */
export const OUTPUT_SHARE_TEXTS: ShareDrawerTexts = outputShareTexts('en');

const NOTICE_MS = 1800;

type OutputsSurface = 'local' | 'published';

export default function SidebarOutputsDrawer({ uiLanguage, open, visible, onClose, onSelectSession, onChanged }: SidebarOutputsDrawerProps) {
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const shown = visible ?? open;
  const [files, setFiles] = useState<SessionOutputFile[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const deferredSearch = useDeferredValue(search);
  const [category, setCategory] = useState<OutputCategory>('all');
  const [mode, setMode] = useState<'grid' | 'list'>('grid');
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [categoryAnchor, setCategoryAnchor] = useState<HTMLElement | null>(null);
  const [menu, setMenu] = useState<{ anchor: HTMLElement; file: SessionOutputFile } | null>(null);
  const [shareFile, setShareFile] = useState<SessionOutputFile | null>(null);
  const [surface, setSurface] = useState<OutputsSurface>('local');
  const [notice, setNotice] = useState<{ key: number; text: string; severity: 'success' | 'error' } | null>(null);
  const sequence = useRef(0);
  const noticeKey = useRef(0);
  const content = useRef<HTMLDivElement | null>(null);

  const load = useCallback(
    (force: boolean) => {
      const ticket = ++sequence.current;
      setLoading(true);
      setError(null);
      invokeCommand<SessionOutputFile[]>('list_session_output_files', { force }).then(
        (answer) => {
          if (ticket !== sequence.current) return;
          setFiles(Array.isArray(answer) ? answer : []);
          setLoading(false);
          if (force) onChanged?.();
        },
        (failure: unknown) => {
          if (ticket !== sequence.current) return;
          setError(describeError(failure, uiLanguage));
          setLoading(false);
        },
      );
    },
    [onChanged, uiLanguage],
  );

  useEffect(() => {
    if (open) load(false);
    // The list loads once per opening; a rescan is the user's own request.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open]);

  const notify = useCallback((text: string, severity: 'success' | 'error') => setNotice({ key: ++noticeKey.current, text, severity }), []);
  const shareTexts = useMemo(() => outputShareTexts(uiLanguage), [uiLanguage]);
  const shares = useShareRecords({ texts: shareTexts, language: uiLanguage, notify, keyword: deferredSearch, onChanged });
  const loadShares = shares.load;
  const resetShareDialogs = shares.resetDialogs;
  const published = surface === 'published';

  // The share list follows the search text: `loadShares` changes with the keyword.
  useEffect(() => {
    if (open && published) void loadShares(1);
  }, [open, published, loadShares]);

  useEffect(() => {
    if (!shown) resetShareDialogs();
  }, [shown, resetShareDialogs]);

  useEffect(() => {
    content.current?.scrollTo?.({ top: 0 });
  }, [category, deferredSearch, surface]);

  const view = useMemo(() => buildOutputsView(files, deferredSearch, category), [files, deferredSearch, category]);

  const openFile = (file: SessionOutputFile) => {
    openDocumentPreview({ path: file.absolutePath, sessionId: file.sessionId }).catch((failure) => logOutputsFailure('open', failure));
  };
  const selectSession = (sessionId: string) => {
    if (!onSelectSession) return;
    onSelectSession(sessionId);
    onClose();
  };
  const menuAction = (action: (file: SessionOutputFile) => void) => () => {
    const file = menu?.file;
    setMenu(null);
    if (file) action(file);
  };
  const toggleGroup = (sessionId: string) =>
    setExpanded((current) => {
      const next = new Set(current);
      if (next.has(sessionId)) next.delete(sessionId);
      else next.add(sessionId);
      return next;
    });

  const shareWebPage = () => {
    setSearch('');
    setSurface('local');
    setCategory('web');
    setCategoryAnchor(null);
  };
  const totalText = (n: number) => t(`共 ${n} 项`, `Total ${countOf(n, 'item')}`, `合計 ${n} 件`);
  const categoryLabel = (key: OutputCategory) => t(...OUTPUT_CATEGORY_LABELS[key]);
  const refreshing = published ? shares.list.loading : loading && files.length > 0;

  return (
    <SidebarDrawerShell open={shown} title={t('产出', 'Outputs', '成果物')} subtitle={totalText(published ? shares.list.total : view.total)} onClose={onClose} closeLabel={t('关闭', 'Close', '閉じる')}>
      <div className="flex h-full flex-col">
        <div className="flex flex-wrap items-center gap-2 border-b px-4 py-2" style={{ borderColor: 'var(--surface-border)' }}>
          <div role="group" aria-label={t('产出来源', 'Output source', '成果物の種類')} className="flex overflow-hidden rounded-md border" style={{ borderColor: 'var(--surface-border)' }}>
            <button
              type="button"
              className="flex items-center gap-1 px-2 py-1 text-sm"
              aria-pressed={!published}
              aria-haspopup={published ? undefined : 'menu'}
              onClick={(event) => (published ? setSurface('local') : setCategoryAnchor(event.currentTarget))}
            >
              {categoryLabel(category)}
              <ExpandMoreIcon fontSize="small" />
            </button>
            <button type="button" className="border-l px-2 py-1 text-sm" style={{ borderColor: 'var(--surface-border)' }} aria-pressed={published} onClick={() => setSurface('published')}>
              {t('我的分享', 'My Shares', '自分の共有')}
            </button>
          </div>
          <Menu anchorEl={categoryAnchor} open={categoryAnchor !== null} onClose={() => setCategoryAnchor(null)} slotProps={{ list: { 'aria-label': t('产出类型', 'Output type', '成果物の種類') } }}>
            {OUTPUT_CATEGORY_ORDER.map((key) => (
              <MenuItem
                key={key}
                selected={key === category}
                onClick={() => {
                  setCategory(key);
                  setSurface('local');
                  setCategoryAnchor(null);
                }}
              >
                {categoryLabel(key)} ({view.counts[key]})
              </MenuItem>
            ))}
          </Menu>
          <div className="flex min-w-[160px] flex-1 items-center gap-1 rounded-md border px-2" style={{ borderColor: 'var(--surface-border)' }}>
            <input className="min-w-0 flex-1 bg-transparent py-1 text-sm outline-none" placeholder={t('搜索', 'Search', '検索')} aria-label={t('搜索', 'Search', '検索')} value={search} onChange={(event) => setSearch(event.target.value)} />
            {search !== '' ? (
              <button type="button" aria-label={t('清除搜索', 'Clear search', '検索をクリア')} title={t('清除搜索', 'Clear search', '検索をクリア')} onClick={() => setSearch('')}>
                <ClearIcon fontSize="small" />
              </button>
            ) : null}
          </div>
          {published ? null : (
            <div role="group" aria-label={t('视图模式', 'View mode', '表示モード')} className="flex gap-1 text-xs">
              <button type="button" aria-pressed={mode === 'grid'} onClick={() => setMode('grid')}>
                {t('网格视图', 'Grid view', 'グリッド表示')}
              </button>
              <button type="button" aria-pressed={mode === 'list'} onClick={() => setMode('list')}>
                {t('列表视图', 'List view', 'リスト表示')}
              </button>
            </div>
          )}
          <button
            type="button"
            aria-label={published ? t('刷新已发布页面', 'Refresh published pages', '公開ページを更新') : t('重新扫描产出', 'Rescan outputs', '成果物を再スキャン')}
            title={published ? t('刷新已发布页面', 'Refresh published pages', '公開ページを更新') : t('重新扫描产出', 'Rescan outputs', '成果物を再スキャン')}
            onClick={() => (published ? void loadShares(1) : load(true))}
          >
            {refreshing ? <CircularProgress size={16} /> : <RefreshIcon fontSize="small" />}
          </button>
        </div>
        <div ref={content} className="min-h-0 flex-1 overflow-auto p-4" data-testid="outputs-content">
          {published ? (
            <ShareRecordsList
              {...shares.list}
              uiLanguage={uiLanguage}
              mutatingCode={shares.mutatingCode}
              emptyStateDescription={t('前往“网页”，选择一个 HTML 产出来创建访问链接。', 'Go to Web Pages, then choose an HTML output to create an access link.', '「ウェブページ」で HTML の成果物を選ぶと、アクセス用のリンクを作成できます。')}
              emptyStateActionLabel={t('分享网页', 'Share a web page', 'ウェブページを共有')}
              onEmptyStateAction={shareWebPage}
              onLoadMore={(n) => void loadShares(n)}
              actions={shares.actions}
            />
          ) : null}
          {!published && error ? (
            <div role="alert" className="mb-3 rounded-md border px-3 py-2 text-sm" style={{ color: 'var(--error-text)', borderColor: 'var(--error-text)' }}>
              {error}
            </div>
          ) : null}
          {published ? null : loading && files.length === 0 ? (
            <div className="flex items-center gap-2 text-sm" role="status">
              <CircularProgress size={16} />
              {t('正在加载产出...', 'Loading outputs...', '成果物を読み込み中...')}
            </div>
          ) : view.groups.length === 0 ? (
            error ? null : (
              <div className="rounded-md border border-dashed p-6 text-center text-sm" style={{ borderColor: 'var(--surface-border)', color: 'var(--surface-text-muted)' }}>
                {t('没有找到匹配的产出', 'No matching outputs found', '一致する成果物はありません')}
              </div>
            )
          ) : (
            view.groups.map((group) => {
              const isExpanded = expanded.has(group.sessionId);
              const { shown: groupFiles, hidden } = visibleGroupFiles(group, isExpanded);
              return (
                <section key={group.sessionId} className="mb-5" data-testid="output-group" data-output-session={group.sessionId}>
                  <header className="mb-2 flex items-center gap-2 text-sm">
                    <button type="button" className="truncate font-semibold" disabled={!onSelectSession} onClick={() => selectSession(group.sessionId)}>
                      {group.sessionTitle}
                    </button>
                    <span style={{ color: 'var(--surface-text-muted)' }}>
                      {groupFiles.length}/{group.files.length}
                    </span>
                  </header>
                  <div className={mode === 'grid' ? 'grid gap-3' : 'flex flex-col gap-2'} style={mode === 'grid' ? { gridTemplateColumns: 'repeat(auto-fill, minmax(220px, 1fr))' } : undefined}>
                    {groupFiles.map((file) => (
                      <FileCard key={file.absolutePath} language={uiLanguage} file={file} mode={mode} onOpen={openFile} onMenu={(anchor, target) => setMenu({ anchor, file: target })} />
                    ))}
                  </div>
                  {hidden > 0 || isExpanded ? (
                    <button type="button" className="mt-2 text-xs" style={{ color: 'var(--brand-base)' }} onClick={() => toggleGroup(group.sessionId)}>
                      {isExpanded ? t('收起', 'Show less', '折りたたむ') : t(`查看全部（另有 ${hidden} 项）`, `View all (${hidden} more)`, `すべて表示（ほか ${hidden} 件）`)}
                    </button>
                  ) : null}
                </section>
              );
            })
          )}
        </div>
      </div>
      <Menu anchorEl={menu?.anchor ?? null} open={menu !== null} onClose={() => setMenu(null)}>
        <MenuItem onClick={menuAction(openFile)}>{t('打开文件', 'Open file', 'ファイルを開く')}</MenuItem>
        <MenuItem onClick={menuAction((file) => invokeCommand('reveal_path_in_file_manager', { path: file.absolutePath }).catch((failure) => logOutputsFailure('reveal', failure)))}>{t('在文件夹中显示', 'Reveal file', 'フォルダーで表示')}</MenuItem>
        {onSelectSession ? <MenuItem onClick={menuAction((file) => selectSession(file.sessionId))}>{t('打开会话', 'Open session', 'セッションを開く')}</MenuItem> : null}
        {menu && isHtmlOutput(menu.file) ? <MenuItem onClick={menuAction((file) => setShareFile(file))}>{t('分享', 'Share', '共有')}</MenuItem> : null}
      </Menu>
      <ShareDialog
        open={shareFile !== null}
        target={shareFile ? { shareType: 'html', sessionId: shareFile.sessionId, filePath: shareFile.absolutePath, defaultTitle: defaultShareTitle(shareFile.fileName), sourceSurface: 'outputs_drawer' } : null}
        uiLanguage={uiLanguage}
        onClose={() => setShareFile(null)}
        onShared={() => {
          onChanged?.();
          if (published) void loadShares(1);
        }}
      />
      {shown ? shares.dialogs : null}
      <Snackbar key={notice?.key} open={notice !== null} anchorOrigin={{ vertical: 'top', horizontal: 'right' }} autoHideDuration={NOTICE_MS} onClose={(_event, reason) => reason !== 'clickaway' && setNotice(null)}>
        <Alert variant="filled" severity={notice?.severity ?? 'success'} data-testid="outputs-notice">
          {notice?.text}
        </Alert>
      </Snackbar>
    </SidebarDrawerShell>
  );
}
