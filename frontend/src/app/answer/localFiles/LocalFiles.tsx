// Clickable local files and images: the path chip, the Markdown image, the image gallery with
// its full-screen preview, the file card and the file chip.
import { useEffect, useMemo, useState } from 'react';
import FolderOutlinedIcon from '@mui/icons-material/FolderOutlined';
import ImageOutlinedIcon from '@mui/icons-material/ImageOutlined';
import InsertDriveFileOutlinedIcon from '@mui/icons-material/InsertDriveFileOutlined';
import IosShareIcon from '@mui/icons-material/IosShare';
import OpenInNewIcon from '@mui/icons-material/OpenInNew';
import WarningAmberIcon from '@mui/icons-material/WarningAmber';
import Dialog from '@mui/material/Dialog';
import { errorMessageOf } from '../../../shared/errors';
import { openExternalUrl } from '../../../shared/externalLinks';
import { pickText3, type UiLanguage } from '../../../shared/language';
import { dedupeSources, isPatentFigureUrl, remoteImageHost, resolveImageReference, type AssetMap, type ImagePreviewSource } from '../../model/imageRefs';
import {
  imagePreviewKey,
  loadImagePreview,
  loadRemoteImagePreview,
  openLocalPath,
  peekImagePreview,
  remoteImagePreviewKey,
  revealLocalPath,
  type LocalPathContext,
} from './localPaths';

// Icons sized to the text around them (drawn as SVG, so no emoji font is needed).
const INLINE_ICON = { fontSize: '1.1em', verticalAlign: '-0.15em' } as const;

const lastSegment = (path: string) => path.replace(/\\/g, '/').replace(/\/+$/, '').split('/').pop() ?? '';

export function LocalPathChip({ reference, context, children }: { reference: string; context: LocalPathContext; children?: React.ReactNode }) {
  const isFolder = /[\\/]$/.test(reference.trim());
  const open = async () => {
    try {
      await openLocalPath(reference, context);
    } catch (openError) {
      console.warn('Failed to open local path:', errorMessageOf(openError));
      try {
        await revealLocalPath(reference, context);
      } catch (revealError) {
        console.warn('Failed to reveal local path:', errorMessageOf(revealError));
      }
    }
  };
  return (
    <button
      type="button"
      data-local-path={reference}
      className="inline rounded border px-1 font-mono text-[0.9em]"
      title={isFolder ? 'Click to open folder' : 'Click to open file'}
      onClick={() => void open()}
    >
      {isFolder ? <FolderOutlinedIcon aria-hidden="true" sx={{ ...INLINE_ICON, mr: 0.5 }} /> : <InsertDriveFileOutlinedIcon aria-hidden="true" sx={{ ...INLINE_ICON, mr: 0.5 }} />}
      {children ?? reference}
    </button>
  );
}

type PreviewState =
  | { kind: 'idle' }
  | { kind: 'loading' }
  | { kind: 'ready'; url: string }
  | { kind: 'failed'; message: string }
  // A remote picture not fetched yet: it waits for the user's click.
  | { kind: 'remote'; host: string };

interface ImagePreviewHandle {
  state: PreviewState;
  // Fetches a waiting remote picture through the core.
  show: () => void;
}

/**
 * The image of a source. A local file is read through the shared preview cache. A remote
 * picture waits for the user's click (patent figures do not) and is then fetched by the core:
 * the page itself loads no outside address, so text the model read cannot make it call out.
 */
function useImagePreview(source: ImagePreviewSource | null, context: LocalPathContext): ImagePreviewHandle {
  const remote = source?.sourceType === 'remote';
  const key = !source ? null : remote ? remoteImagePreviewKey(source.pathOrUrl) : imagePreviewKey(source.pathOrUrl, context);
  const [clicked, setClicked] = useState<string | null>(null);
  const wanted = !!source && (!remote || clicked === key || isPatentFigureUrl(source.pathOrUrl));
  const initial = (): PreviewState => {
    if (!source) return { kind: 'idle' };
    const stored = key ? peekImagePreview(key) : undefined;
    if (stored?.dataUrl) return { kind: 'ready', url: stored.dataUrl };
    return wanted ? { kind: 'loading' } : { kind: 'remote', host: remoteImageHost(source.pathOrUrl) };
  };
  const [state, setState] = useState<PreviewState>(initial);
  useEffect(() => {
    const start = initial();
    setState(start);
    if (start.kind !== 'loading' || !source) return;
    let current = true;
    const load = remote ? loadRemoteImagePreview(source.pathOrUrl) : loadImagePreview(source.pathOrUrl, context);
    load.then(
      (preview) => current && setState(preview?.dataUrl ? { kind: 'ready', url: preview.dataUrl } : { kind: 'failed', message: '' }),
      (error: unknown) => current && setState({ kind: 'failed', message: errorMessageOf(error) }),
    );
    return () => {
      current = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, wanted]);
  return { state, show: () => setClicked(key) };
}

/** The stand-in of a remote picture before the click: where it comes from, and the button. */
function RemoteImagePlaceholder({ host, name, uiLanguage, onShow, compact = false }: {
  host: string;
  name: string;
  uiLanguage: UiLanguage;
  onShow: () => void;
  compact?: boolean;
}) {
  return (
    <span
      data-remote-image-placeholder={host}
      className={`inline-flex items-center gap-1 rounded border border-dashed px-2 py-1 text-sm ${compact ? 'flex-col' : ''}`}
    >
      <ImageOutlinedIcon aria-hidden="true" sx={INLINE_ICON} />
      <span className="truncate" title={name}>
        {host}
      </span>
      <button type="button" className="underline" data-show-remote-image="" onClick={onShow}>
        {pickText3(uiLanguage, '显示图片', 'Show image', '画像を表示')}
      </button>
    </span>
  );
}

function openSource(source: ImagePreviewSource, context: LocalPathContext): void {
  const run = source.sourceType === 'local' ? openLocalPath(source.pathOrUrl, context) : openExternalUrl(source.pathOrUrl);
  run.catch((error: unknown) => console.warn('Failed to open image:', errorMessageOf(error)));
}

export interface MarkdownImageProps extends LocalPathContext {
  src?: string;
  alt?: string;
  title?: string;
  displayMode?: 'inline' | 'thumbnail';
  uiLanguage?: UiLanguage;
}

export function MarkdownImage({ src = '', alt, title, displayMode = 'inline', uiLanguage = 'en', ...context }: MarkdownImageProps) {
  const assets: AssetMap = context.imageAssetMap ?? new Map();
  const label = alt || title || '';
  const trimmed = src.trim();
  const source = useMemo(() => {
    const resolved = resolveImageReference(src, 'markdown_image', assets, label || undefined);
    if (resolved || !/^https?:/i.test(trimmed)) return resolved;
    // An address without a picture's extension is still a remote picture to the page.
    const remote: ImagePreviewSource = {
      id: `remote:${trimmed}`,
      sourceType: 'remote',
      pathOrUrl: trimmed,
      label: label || lastSegment(trimmed),
      origin: 'markdown_image',
      previewable: true,
    };
    return remote;
  }, [src, trimmed, assets, label]);
  const direct = !source && /^(?:data:image\/|blob:)/i.test(trimmed) ? trimmed : null;
  const { state: preview, show } = useImagePreview(source, context);
  const name = alt || title || source?.label || lastSegment(src) || 'image';
  const url = direct ?? (preview.kind === 'ready' ? preview.url : null);
  const openOriginal = () => (source ? openSource(source, context) : undefined);
  if (url) {
    if (displayMode === 'thumbnail') {
      return (
        <span className="inline-flex flex-col items-center">
          <button type="button" title="Open original image" onClick={openOriginal} className="h-28 w-28 overflow-hidden rounded border">
            <img src={url} alt={name} className="h-full w-full object-cover" />
          </button>
          <button type="button" className="text-xs underline" onClick={openOriginal}>
            {pickText3(uiLanguage, '打开原图', 'Open original', '元の画像を開く')}
          </button>
        </span>
      );
    }
    return <img src={url} alt={name} title={title} className="max-h-[30rem] max-w-full rounded border" />;
  }
  if (preview.kind === 'remote') {
    return <RemoteImagePlaceholder host={preview.host} name={name} uiLanguage={uiLanguage} onShow={show} compact={displayMode === 'thumbnail'} />;
  }
  if (preview.kind === 'loading') {
    return (
      <span className="inline-flex items-center gap-1 text-sm" role="status">
        <span className="animate-spin" aria-hidden="true">◌</span>
        {displayMode === 'thumbnail' ? pickText3(uiLanguage, '加载中', 'Loading', '読み込み中') : name}
      </span>
    );
  }
  if (src.trim() === '') return null;
  const failed = preview.kind === 'failed';
  return (
    <span
      data-image-fallback=""
      className="inline-flex items-center gap-1 rounded border border-dashed px-2 py-1 text-sm"
      title={(failed && preview.message) || src || name}
    >
      {failed ? <WarningAmberIcon aria-hidden="true" sx={INLINE_ICON} /> : <ImageOutlinedIcon aria-hidden="true" sx={INLINE_ICON} />}
      {name}
      {displayMode === 'thumbnail' && source ? (
        <button type="button" className="underline" onClick={openOriginal}>
          {pickText3(uiLanguage, '打开', 'Open', '開く')}
        </button>
      ) : null}
    </span>
  );
}

function ImageTile({ source, size, context, uiLanguage, onEnlarge, onRemove }: {
  source: ImagePreviewSource;
  size: number;
  context: LocalPathContext;
  uiLanguage: UiLanguage;
  onEnlarge: (url: string) => void;
  onRemove?: (id: string) => void;
}) {
  const { state: preview, show } = useImagePreview(source, context);
  const label = source.label || lastSegment(source.pathOrUrl);
  return (
    <div className="relative flex flex-col" style={{ width: size }} data-gallery-tile={source.pathOrUrl}>
      <div className="flex items-center justify-center overflow-hidden rounded border" style={{ width: size, height: size }}>
        {preview.kind === 'ready' ? (
          <button type="button" title={pickText3(uiLanguage, '点击放大', 'Click to enlarge', 'クリックで拡大')} onClick={() => onEnlarge(preview.url)} className="h-full w-full">
            <img src={preview.url} alt={label} className="h-full w-full object-cover" />
          </button>
        ) : preview.kind === 'remote' ? (
          <RemoteImagePlaceholder host={preview.host} name={label} uiLanguage={uiLanguage} onShow={show} compact />
        ) : preview.kind === 'loading' ? (
          <span role="status">{pickText3(uiLanguage, '加载中', 'Loading', '読み込み中')}</span>
        ) : preview.kind === 'failed' && preview.message === '' ? (
          <span>
            <WarningAmberIcon aria-hidden="true" sx={{ ...INLINE_ICON, mr: 0.5 }} />
            {pickText3(uiLanguage, '预览不可用', 'Preview unavailable', 'プレビューを表示できません')}
          </span>
        ) : (
          <span>
            <ImageOutlinedIcon aria-hidden="true" sx={{ ...INLINE_ICON, mr: 0.5 }} />
            {pickText3(uiLanguage, '无预览', 'No preview', 'プレビューなし')}
          </span>
        )}
      </div>
      {onRemove ? (
        <button type="button" title={pickText3(uiLanguage, '移除图片', 'Remove image', '画像を削除')} className="absolute right-1 top-1 rounded-full border bg-white px-1" onClick={() => onRemove(source.id)}>
          ×
        </button>
      ) : null}
      <span className="truncate text-xs">{label}</span>
      <button type="button" className="text-left text-xs underline" title={source.pathOrUrl} onClick={() => openSource(source, context)}>
        {pickText3(uiLanguage, '打开原图', 'Open original', '元の画像を開く')}
      </button>
      {preview.kind === 'failed' && preview.message ? <span className="text-xs text-red-600">{preview.message}</span> : null}
    </div>
  );
}

export interface ImageGalleryProps extends LocalPathContext {
  sources: readonly ImagePreviewSource[];
  uiLanguage?: UiLanguage;
  size?: 'regular' | 'compact';
  onRemove?: (id: string) => void;
}

export function ImageGallery({ sources, uiLanguage = 'en', size = 'regular', onRemove, ...context }: ImageGalleryProps) {
  const unique = useMemo(() => dedupeSources(sources), [sources]);
  const [enlarged, setEnlarged] = useState<{ url: string; label: string } | null>(null);
  if (unique.length === 0) return null;
  return (
    <div className="my-2 flex flex-wrap gap-2" data-image-gallery="">
      {unique.map((source) => (
        <ImageTile
          key={`${source.sourceType}:${source.pathOrUrl}`}
          source={source}
          size={size === 'compact' ? 112 : 160}
          context={context}
          uiLanguage={uiLanguage}
          onEnlarge={(url) => setEnlarged({ url, label: source.label || lastSegment(source.pathOrUrl) })}
          onRemove={onRemove}
        />
      ))}
      <Dialog open={enlarged !== null} onClose={() => setEnlarged(null)} maxWidth={false}>
        {enlarged ? (
          <div className="flex flex-col items-center p-2">
            <img src={enlarged.url} alt={enlarged.label} style={{ maxHeight: '82vh', maxWidth: '92vw' }} />
            <span className="text-sm">{enlarged.label}</span>
            <button type="button" title={pickText3(uiLanguage, '关闭预览', 'Close preview', 'プレビューを閉じる')} onClick={() => setEnlarged(null)} className="rounded-full border px-2">
              ×
            </button>
          </div>
        ) : null}
      </Dialog>
    </div>
  );
}

export interface ShareRequest {
  sessionId: string;
  filePath: string;
  baseDir?: string;
  baseDirs?: string[];
  defaultTitle: string;
}

const isHtmlPath = (path: string) => /\.html?$/i.test(path.replace(/[?#].*$/, ''));

export function LocalFileCard({ path, title, kind = 'file', sessionId, sessionWorkspacePath, localBaseDirs, uiLanguage = 'en', onShare }: {
  path: string;
  title: string;
  kind?: 'file' | 'directory';
  sessionId?: string | null;
  sessionWorkspacePath?: string | null;
  localBaseDirs?: readonly string[];
  uiLanguage?: UiLanguage;
  onShare?: (request: ShareRequest) => void;
}) {
  const context: LocalPathContext = { sessionId, localBaseDir: sessionWorkspacePath, localBaseDirs };
  const name = lastSegment(path);
  const open = () => openLocalPath(path, context).catch((error: unknown) => console.warn('Failed to open local file:', errorMessageOf(error)));
  const canShare = kind === 'file' && !!sessionId && isHtmlPath(path) && onShare !== undefined;
  return (
    <div role="group" className="my-1 flex cursor-pointer items-center gap-2 rounded border p-2" onClick={() => void open()} data-local-file-card={path}>
      {kind === 'directory' ? <FolderOutlinedIcon aria-hidden="true" fontSize="small" /> : <InsertDriveFileOutlinedIcon aria-hidden="true" fontSize="small" />}
      <div className="min-w-0 flex-1">
        <div className="truncate text-sm font-medium">{title}</div>
        <div className="truncate text-xs">{name}</div>
        <div className="truncate text-xs opacity-70">{path}</div>
      </div>
      <button type="button" className="flex rounded p-1 hover:bg-slate-100" aria-label={pickText3(uiLanguage, '打开文件', 'Open file', 'ファイルを開く')} title={pickText3(uiLanguage, '打开', 'Open', '開く')} onClick={(e) => (e.stopPropagation(), void open())}>
        <OpenInNewIcon aria-hidden="true" fontSize="small" />
      </button>
      {canShare ? (
        <button
          type="button"
          className="flex rounded p-1 hover:bg-slate-100"
          aria-label={pickText3(uiLanguage, '分享网页', 'Share web page', 'ウェブページを共有')}
          title={pickText3(uiLanguage, '分享', 'Share', '共有')}
          onClick={(e) => {
            e.stopPropagation();
            onShare!({
              sessionId: sessionId!,
              filePath: path,
              ...(sessionWorkspacePath ? { baseDir: sessionWorkspacePath } : {}),
              ...(localBaseDirs && localBaseDirs.length > 0 ? { baseDirs: [...localBaseDirs] } : {}),
              defaultTitle: name.replace(/\.html?$/i, ''),
            });
          }}
        >
          <IosShareIcon aria-hidden="true" fontSize="small" />
        </button>
      ) : null}
    </div>
  );
}

export function FileChip({ path, ...context }: { path: string } & LocalPathContext) {
  const name = path.split('/').pop() ?? path;
  const extension = name.includes('.') ? name.slice(name.lastIndexOf('.') + 1).toUpperCase() : '';
  return (
    <button
      type="button"
      className="inline-flex max-w-full items-center gap-1 truncate rounded border px-2 text-xs"
      onClick={() => void openLocalPath(path, context).catch((error: unknown) => console.warn('Failed to open local file:', errorMessageOf(error)))}
    >
      <InsertDriveFileOutlinedIcon aria-hidden="true" sx={INLINE_ICON} />
      <span className="truncate">{name}</span>
      {extension ? <span className="opacity-60">{extension}</span> : null}
      <OpenInNewIcon aria-hidden="true" sx={INLINE_ICON} />
    </button>
  );
}
