// Local file references in answers and tool output: which texts name a local file, how a
// reference becomes the argument object of a core file command, the file commands
// themselves, and the page-wide image preview cache (one core read per key at a time) for local
// pictures and for the remote pictures the core fetches.
import { invokeCommand, isDesktopRuntime } from '../../../shared/commands';
import { looksLikeFileReference, resolveImageReference, type AssetMap } from '../../model/imageRefs';

export interface LocalPathArgs {
  path: string;
  sessionId?: string;
  baseDir?: string;
  baseDirs?: string[];
  baseRefs?: string[];
}

export interface LocalPathContext {
  sessionId?: string | null;
  localBaseDir?: string | null;
  localBaseDirs?: readonly string[] | null;
  localBaseRefs?: readonly string[] | null;
  imageAssetMap?: AssetMap | null;
}

export interface ImagePreview {
  dataUrl: string;
  [key: string]: unknown;
}

// ---- reference tests -----------------------------------------------------------------------

/** A `file://` URL as a native path; any other text only trimmed; an unparsable URL gives "". */
export function fileUrlToPath(text: string): string {
  const trimmed = (text ?? '').trim();
  if (!/^file:\/\//i.test(trimmed)) return trimmed;
  let url: URL;
  try {
    url = new URL(trimmed);
  } catch {
    return '';
  }
  let path: string;
  try {
    path = decodeURIComponent(url.pathname);
  } catch {
    path = url.pathname;
  }
  const host = url.hostname;
  if (host !== '' && host.toLowerCase() !== 'localhost') return `//${host}${path}`;
  if (/^\/[A-Za-z]:\//.test(path)) return path.slice(1).replace(/\//g, '\\');
  return path;
}

const isBareName = (text: string) =>
  text !== '' && text !== '.' && text !== '..' && !/[\\/]/.test(text) && !/^[A-Za-z]:/.test(text) && !/^[a-z][a-z0-9+.-]*:/i.test(text);

const trimmedList = (values: readonly (string | null | undefined)[] | null | undefined) =>
  (values ?? []).map((v) => (v ?? '').trim()).filter((v) => v !== '');

function localAssetPath(text: string, assets: AssetMap | null | undefined): string | null {
  if (!assets || assets.size === 0) return null;
  const source = resolveImageReference(text, 'local_path', assets);
  return source && source.sourceType === 'local' && source.imageRef ? source.pathOrUrl : null;
}

function bareNameJoin(text: string, refs: readonly string[]): string | null {
  if (!isBareName(text) || refs.length !== 1) return null;
  return `${refs[0].replace(/[\\/]+$/, '')}/${text}`;
}

function sessionHandleJoin(text: string, baseDir: string): string | null {
  if (baseDir === '') return null;
  if (text === '@session' || text === '@session/') return baseDir;
  if (!text.startsWith('@session/')) return null;
  const rest = text.slice('@session/'.length);
  const separator = baseDir.includes('\\') && !baseDir.includes('/') ? '\\' : '/';
  const relative = separator === '\\' ? rest.replace(/\//g, '\\') : rest;
  return `${baseDir.replace(/[\\/]+$/, '')}${separator}${relative}`;
}

/** The reference the core resolves: file URL, image asset, bare name next to one folder, session handle. */
export function resolveLocalPath(text: string, context: LocalPathContext = {}): string {
  const path = fileUrlToPath(text);
  const asset = localAssetPath(path, context.imageAssetMap);
  if (asset) return asset;
  const joined = bareNameJoin(path, trimmedList(context.localBaseRefs)) ?? path;
  return sessionHandleJoin(joined, (context.localBaseDir ?? '').trim()) ?? joined;
}

export function buildLocalPathArgs(reference: string, context: LocalPathContext = {}): LocalPathArgs {
  const args: LocalPathArgs = { path: resolveLocalPath(reference, context) };
  const sessionId = (context.sessionId ?? '').trim();
  if (sessionId !== '') args.sessionId = sessionId;
  const baseDir = (context.localBaseDir ?? '').trim();
  if (baseDir !== '') args.baseDir = baseDir;
  const baseDirs = [...new Set(trimmedList(context.localBaseDirs))].filter((d) => d !== baseDir);
  if (baseDirs.length > 0) args.baseDirs = baseDirs;
  const baseRefs = [...new Set(trimmedList(context.localBaseRefs))];
  if (baseRefs.length > 0) args.baseRefs = baseRefs;
  return args;
}

const HANDLE = /^@[^\s/\\:]+(?::[^\s/\\]+)?(?:\/|$)/;
const NAME_WITH_EXTENSION = /(?:^|[\\/])[^\\/\s]*[^\\/.\s]\.[A-Za-z0-9]{1,16}$/;

export function looksLikeLocalPath(text: string): boolean {
  const t = fileUrlToPath(text);
  if (t === '') return false;
  if (HANDLE.test(t) || /^[A-Za-z]:[\\/]/.test(t)) return true;
  if (t.startsWith('/') || t.startsWith('~/') || t.startsWith('./') || t.startsWith('../')) return true;
  if (t.endsWith('/') || t.endsWith('\\')) return true;
  return /[\\/]/.test(t) && NAME_WITH_EXTENSION.test(t);
}

export function isOpenableLocalPath(text: string, context: LocalPathContext = {}): boolean {
  const path = fileUrlToPath(text);
  if (path === '') return false;
  if (localAssetPath(path, context.imageAssetMap)) return true;
  if (bareNameJoin(path, trimmedList(context.localBaseRefs))) return true;
  if (sessionHandleJoin(path, (context.localBaseDir ?? '').trim())) return true;
  return looksLikeLocalPath(path);
}

export function isLocalLinkCandidate(text: string, context: LocalPathContext = {}): boolean {
  return looksLikeFileReference(text) && isOpenableLocalPath(text, context);
}

const PATH_HANDLE = /^@(?:session|folder:[^\s/\\]+|upload:[^\s/\\]+|tool:[^\s/\\]+|package|skill|skillfs:[^\s/\\]+|script_dir)(?:\/|$)/i;

/** True for an inline code span that is a path: one line, a file reference and path-shaped. */
export function isInlineCodePath(text: string): boolean {
  const t = (text ?? '').trim();
  if (t === '' || /[\r\n]/.test(t) || !looksLikeFileReference(t)) return false;
  if (PATH_HANDLE.test(t) || /^file:\/\//i.test(t) || /^[A-Za-z]:[\\/]/.test(t)) return true;
  if (t.startsWith('/') || t.startsWith('~/') || t.startsWith('./') || t.startsWith('../')) return true;
  if (t.endsWith('/') || t.endsWith('\\')) return true;
  return NAME_WITH_EXTENSION.test(t);
}

const FENCED_BLOCK = /^[ \t]{0,3}(`{3,}|~{3,})[^\n]*\n[\s\S]*?(?:^[ \t]{0,3}\1[ \t]*$|(?![\s\S]))/gm;

/** Folder references (ending in a separator) among the link destinations and code spans of a text. */
export function collectDirectoryRefs(text: string): string[] {
  const body = (text ?? '').replace(FENCED_BLOCK, '');
  const candidates: { at: number; value: string }[] = [];
  for (const m of body.matchAll(/(!?)\[[^\]]*\]\(\s*(<[^>]*>|[^)\s]+)[^)]*\)/g)) {
    if (m[1] === '!') continue;
    const destination = m[2].startsWith('<') ? m[2].slice(1, -1) : m[2];
    candidates.push({ at: m.index!, value: destination });
  }
  for (const m of body.matchAll(/(`+)([^`]+?)\1/g)) candidates.push({ at: m.index!, value: m[2].trim() });
  candidates.sort((a, b) => a.at - b.at);
  const refs: string[] = [];
  for (const { value } of candidates) {
    if (!looksLikeFileReference(value) || !/[\\/]$/.test(value)) continue;
    const ref = value.replace(/\\/g, '/');
    if (!refs.includes(ref)) refs.push(ref);
  }
  return refs;
}

function sessionSegments(segments: string[]): string | null {
  const decoded: string[] = [];
  for (const raw of segments) {
    let segment: string;
    try {
      segment = decodeURIComponent(raw);
    } catch {
      return null;
    }
    if (segment === '' || segment === '.' || segment === '..' || /[\\/]/.test(segment)) return null;
    decoded.push(segment);
  }
  return decoded.length > 0 ? `@session/${decoded.join('/')}` : null;
}

function mappedCandidate(destination: string, sessionId: string): string | null {
  const trimmed = destination.trim();
  // The raw path, not the URL parser's: the parser would resolve ".." segments away.
  const web = /^https?:\/\/[^/?#]*(\/[^?#]*)?/i.exec(trimmed);
  if (web) {
    const segments = (web[1] ?? '').split('/').slice(1);
    if (segments[0]?.toLowerCase() !== 'artifacts' || segments[1]?.toLowerCase() !== 'session') return null;
    return sessionSegments(segments.slice(2).filter((s, i, all) => !(s === '' && i === all.length - 1)));
  }
  const session = /^session:(?:\/\/)?([^/?#]*)(\/[^?#]*)?/i.exec(trimmed);
  if (!session) return null;
  const host = session[1];
  const rest = (session[2] ?? '').split('/').filter((s, i) => !(i === 0 && s === ''));
  const segments = host !== '' && host === sessionId ? rest : [host, ...rest].filter((s, i) => !(i === 0 && s === ''));
  if (!/^(?:outputs|output|reports)$/i.test(segments[0] ?? '')) return null;
  return sessionSegments(segments);
}

/** The local file a Markdown link points at, or null when the link is not local. */
export function resolveLocalLinkTarget(destination: string, linkText: string, context: LocalPathContext = {}): string | null {
  const href = (destination ?? '').trim();
  const mapped = mappedCandidate(href, (context.sessionId ?? '').trim());
  if (mapped && isLocalLinkCandidate(mapped, context)) return mapped;
  // A `session:` link is local only through the mapping above.
  if (href !== '' && !/^session:/i.test(href) && isLocalLinkCandidate(href, context)) return href;
  const text = (linkText ?? '').trim();
  const destinationAllowsText = href === '' || /^[A-Za-z]:[\\/]/.test(href) || !/^[a-z][a-z0-9+.-]*:/i.test(href);
  if (text !== '' && !href.startsWith('#') && destinationAllowsText && isLocalLinkCandidate(text, context)) return text;
  return null;
}

// ---- core file commands -------------------------------------------------------------------

export async function openLocalPath(reference: string, context: LocalPathContext = {}): Promise<void> {
  if (!isDesktopRuntime()) return;
  await invokeCommand('open_file_in_default_app', { ...buildLocalPathArgs(reference, context) });
}

export async function revealLocalPath(reference: string, context: LocalPathContext = {}): Promise<void> {
  if (!isDesktopRuntime()) return;
  await invokeCommand('reveal_path_in_file_manager', { ...buildLocalPathArgs(reference, context) });
}

export function readLocalFileContent<T = unknown>(reference: string, context: LocalPathContext = {}): Promise<T> {
  return invokeCommand<T>('read_file_content', { ...buildLocalPathArgs(reference, context) });
}

export function readLocalImagePreview(reference: string, context: LocalPathContext = {}): Promise<ImagePreview> {
  return invokeCommand<ImagePreview>('read_local_image_preview', { ...buildLocalPathArgs(reference, context) });
}

export function readOutputThumbnail(path: string, sessionId: string): Promise<ImagePreview> {
  return invokeCommand<ImagePreview>('read_session_output_thumbnail_preview', { path, sessionId });
}

// ---- image preview cache ------------------------------------------------------------------

const pendingPreviews = new Map<string, Promise<ImagePreview>>();
const storedPreviews = new Map<string, ImagePreview>();

export function imagePreviewKey(reference: string, context: LocalPathContext = {}): string {
  return [
    (context.sessionId ?? '').trim(),
    (context.localBaseDir ?? '').trim(),
    trimmedList(context.localBaseDirs).join('|'),
    trimmedList(context.localBaseRefs).join('|'),
    resolveLocalPath(reference, context),
  ].join('::');
}

export function peekImagePreview(key: string): ImagePreview | undefined {
  return storedPreviews.get(key);
}

/** One core read per key at a time; a success is kept for the page's life, a failure is not. */
function sharedPreview(key: string, read: () => Promise<ImagePreview>): Promise<ImagePreview> {
  const pending = pendingPreviews.get(key);
  if (pending) return pending;
  const started = read()
    .then(
      (preview) => {
        storedPreviews.set(key, preview);
        return preview;
      },
      (error: unknown) => {
        storedPreviews.delete(key);
        throw error;
      },
    )
    .finally(() => pendingPreviews.delete(key));
  pendingPreviews.set(key, started);
  return started;
}

/** Reads a local image through the core once per key; callers asking meanwhile share the read. */
export function loadImagePreview(reference: string, context: LocalPathContext = {}): Promise<ImagePreview> {
  return sharedPreview(imagePreviewKey(reference, context), () => readLocalImagePreview(reference, context));
}

export function remoteImagePreviewKey(url: string): string {
  return `remote::${url.trim()}`;
}

/**
 * A remote picture fetched by the core (its address guard, size cap and decoders) as a data:
 * URL: the pages' content policy lets them load no outside picture themselves.
 */
export function loadRemoteImagePreview(url: string): Promise<ImagePreview> {
  return sharedPreview(remoteImagePreviewKey(url), () => invokeCommand<ImagePreview>('fetch_remote_image_preview', { url: url.trim() }));
}

/** Test hook: empties the preview cache. */
export function resetImagePreviewCache(): void {
  pendingPreviews.clear();
  storedPreviews.clear();
}
