// The outputs drawer's view model: the files of every session counted by category, filtered by
// the search text, grouped by session and sorted newest first; and the thumbnail sources with
// their page-wide caches (one core read per key at a time, failed office reads not repeated).
import { readLocalFileContent, readOutputThumbnail } from '../../app/answer/localFiles/localPaths';
import { parseInertHtml, prepareParsedHtml, revealRemoteImage, type RemoteHtmlImage } from '../../app/answer/localFiles/remoteHtmlImages';
import type { UiLanguage } from '../../shared/language';

export interface SessionOutputFile {
  sessionId: string;
  sessionTitle: string;
  fileName: string;
  relativePath: string;
  absolutePath: string;
  fileSize: number;
  fileType: string;
  updatedAt: number;
  source?: string;
  previewPath?: string;
  /** Office packages only: whether the core found an embedded picture to answer. */
  hasThumbnail?: boolean;
}

export type OutputCategory = 'all' | 'document' | 'spreadsheet' | 'slide' | 'web' | 'image';

export const OUTPUT_CATEGORY_ORDER: readonly OutputCategory[] = ['all', 'document', 'spreadsheet', 'slide', 'image', 'web'];

export const OUTPUT_CATEGORY_LABELS: Record<OutputCategory, readonly [zh: string, en: string, ja: string]> = {
  all: ['全部类型', 'All Types', 'すべての種類'],
  document: ['文档', 'Docs', 'ドキュメント'],
  spreadsheet: ['表格', 'Sheets', 'スプレッドシート'],
  slide: ['幻灯片', 'Slides', 'スライド'],
  web: ['网页', 'Web Pages', 'ウェブページ'],
  image: ['图片', 'Images', '画像'],
};

const CATEGORY_OF_TYPE: Record<string, OutputCategory> = {
  pdf: 'document',
  word: 'document',
  excel: 'spreadsheet',
  ppt: 'slide',
  html: 'web',
  image: 'image',
};

export const outputCategoryOf = (fileType: string): OutputCategory | null => CATEGORY_OF_TYPE[fileType] ?? null;

export interface OutputGroup {
  sessionId: string;
  sessionTitle: string;
  updatedAt: number;
  files: SessionOutputFile[];
}

export interface OutputsView {
  counts: Record<OutputCategory, number>;
  groups: OutputGroup[];
  total: number;
  matching: number;
}

const byName = (a: string, b: string) => a.localeCompare(b);

export function buildOutputsView(files: readonly SessionOutputFile[], search: string, category: OutputCategory): OutputsView {
  const counts: Record<OutputCategory, number> = { all: files.length, document: 0, spreadsheet: 0, slide: 0, web: 0, image: 0 };
  const query = search.trim().toLocaleLowerCase();
  const groups = new Map<string, OutputGroup>();
  let matching = 0;
  for (const file of files) {
    const own = outputCategoryOf(file.fileType);
    if (own) counts[own] += 1;
    if (category !== 'all' && own !== category) continue;
    if (
      query !== '' &&
      !file.fileName.toLocaleLowerCase().includes(query) &&
      !file.sessionTitle.toLocaleLowerCase().includes(query) &&
      !file.relativePath.toLocaleLowerCase().includes(query)
    )
      continue;
    matching += 1;
    const group = groups.get(file.sessionId);
    if (group) {
      group.files.push(file);
      if (file.updatedAt > group.updatedAt) group.updatedAt = file.updatedAt;
    } else {
      groups.set(file.sessionId, { sessionId: file.sessionId, sessionTitle: file.sessionTitle, updatedAt: file.updatedAt, files: [file] });
    }
  }
  const sorted = [...groups.values()];
  for (const group of sorted) group.files.sort((a, b) => b.updatedAt - a.updatedAt || byName(a.fileName, b.fileName));
  sorted.sort((a, b) => b.updatedAt - a.updatedAt || byName(a.sessionTitle, b.sessionTitle));
  return { counts, groups: sorted, total: files.length, matching };
}

export const GROUP_PREVIEW_COUNT = 3;

/** The files a group shows and the count it hides. */
export function visibleGroupFiles(group: OutputGroup, expanded: boolean): { shown: SessionOutputFile[]; hidden: number } {
  if (expanded) return { shown: group.files, hidden: 0 };
  return { shown: group.files.slice(0, GROUP_PREVIEW_COUNT), hidden: Math.max(0, group.files.length - GROUP_PREVIEW_COUNT) };
}

// ---- thumbnails --------------------------------------------------------------------------

export type ThumbnailKind = 'html' | 'image' | 'office' | 'icon';

function extensionOf(file: Pick<SessionOutputFile, 'fileName' | 'absolutePath'>): string {
  const name = file.fileName || file.absolutePath;
  const cut = name.lastIndexOf('.');
  return cut < 0 ? '' : name.slice(cut + 1).toLowerCase();
}

const OFFICE_EXTENSIONS: Record<string, string> = { word: 'docx', excel: 'xlsx', ppt: 'pptx' };

/**
 * How a card draws its file. The core answers an Office thumbnail only from a picture the
 * package carries, which its listing reports; a package without one (the program's own DOCX
 * exports among them) shows its icon and is never asked for a picture it cannot give.
 */
export function thumbnailKind(file: Pick<SessionOutputFile, 'fileType' | 'fileName' | 'absolutePath' | 'hasThumbnail'>): ThumbnailKind {
  if (file.fileType === 'html') return 'html';
  if (file.fileType === 'image') return 'image';
  const office = OFFICE_EXTENSIONS[file.fileType];
  if (office && extensionOf(file) === office && file.hasThumbnail === true) return 'office';
  return 'icon';
}

const THUMBNAIL_STYLE =
  '*,*::before,*::after{animation:none!important;transition:none!important}' +
  'html,body{background:#fff!important;margin:0!important;overflow:hidden!important}' +
  'img,svg,canvas,table{max-width:100%!important}';

/** An HTML output prepared for a thumbnail: no active part, remote pictures as placeholders. */
export interface HtmlThumbnailParts {
  html: string;
  images: RemoteHtmlImage[];
}

/**
 * An HTML output made safe to draw as a thumbnail: no active elements, no base, a calm style,
 * and each remote picture as the placeholder of the chat view (filled in only once fetched by
 * the core on the user's click). The frame takes the page's policy, which refuses any base and
 * any file: address, so the output's relative references have nothing to reach.
 */
export function htmlThumbnailParts(html: string, language: UiLanguage = 'en'): HtmlThumbnailParts {
  const doc = parseInertHtml(html);
  for (const old of [...doc.querySelectorAll('base')]) old.remove();
  const style = doc.createElement('style');
  style.textContent = THUMBNAIL_STYLE;
  doc.head.append(style);
  // Only absolute http(s) pictures are remote ones.
  return prepareParsedHtml(doc, language);
}

/** The thumbnail's srcdoc: the parts with the pictures fetched so far. */
export function htmlThumbnailSrcdoc(parts: HtmlThumbnailParts, shown: ReadonlyMap<number, string> = new Map()): string {
  if (shown.size === 0) return parts.html;
  const doc = parseInertHtml(parts.html);
  for (const [index, dataUrl] of shown) revealRemoteImage(doc, index, dataUrl);
  return '<!DOCTYPE html>' + doc.documentElement.outerHTML;
}

/** An HTML output as a thumbnail's srcdoc, no picture fetched. */
export function htmlThumbnailDocument(html: string, language: UiLanguage = 'en'): string {
  return htmlThumbnailSrcdoc(htmlThumbnailParts(html, language));
}

// One page-wide cache per kind of thumbnail: what was read, and reads under way.
interface ThumbnailCache<T> {
  stored: Map<string, T>;
  pending: Map<string, Promise<T>>;
}
const newCache = <T,>(): ThumbnailCache<T> => ({ stored: new Map(), pending: new Map() });
const officeThumbnails = newCache<string>();
const htmlThumbnails = newCache<HtmlThumbnailParts>();
const failedOffice = new Set<string>();

const thumbnailKey = (parts: readonly unknown[]) => parts.map(String).join('::');

function shared<T>(cache: ThumbnailCache<T>, key: string, read: () => Promise<T>, keepFailure: boolean): Promise<T> {
  const stored = cache.stored.get(key);
  if (stored !== undefined) return Promise.resolve(stored);
  if (keepFailure && failedOffice.has(key)) return Promise.reject(new Error('thumbnail unavailable'));
  const pending = cache.pending.get(key);
  if (pending) return pending;
  const run = read()
    .then(
      (value) => {
        cache.stored.set(key, value);
        return value;
      },
      (error: unknown) => {
        if (keepFailure) failedOffice.add(key);
        throw error;
      },
    )
    .finally(() => cache.pending.delete(key));
  cache.pending.set(key, run);
  return run;
}

function contentText(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value && typeof value === 'object' && typeof (value as { content?: unknown }).content === 'string') return (value as { content: string }).content;
  throw new Error('read_file_content returned no text');
}

const htmlThumbnailKey = (file: SessionOutputFile, language: UiLanguage) => thumbnailKey(['html', file.sessionId, file.absolutePath, file.updatedAt, file.fileSize, language]);

export function loadHtmlThumbnail(file: SessionOutputFile, language: UiLanguage = 'en'): Promise<HtmlThumbnailParts> {
  return shared(
    htmlThumbnails,
    htmlThumbnailKey(file, language),
    async () => htmlThumbnailParts(contentText(await readLocalFileContent(file.absolutePath, { sessionId: file.sessionId })), language),
    false,
  );
}

export function peekHtmlThumbnail(file: SessionOutputFile, language: UiLanguage = 'en'): HtmlThumbnailParts | undefined {
  return htmlThumbnails.stored.get(htmlThumbnailKey(file, language));
}

export function loadOfficeThumbnail(file: SessionOutputFile): Promise<string> {
  const key = thumbnailKey(['office', file.sessionId, file.absolutePath, file.updatedAt, file.fileSize]);
  return shared(officeThumbnails, key, async () => {
    const preview = await readOutputThumbnail(file.absolutePath, file.sessionId);
    if (!preview || typeof preview.dataUrl !== 'string' || preview.dataUrl === '') throw new Error('thumbnail without image');
    return preview.dataUrl;
  }, true);
}

export function peekOfficeThumbnail(file: SessionOutputFile): string | undefined {
  return officeThumbnails.stored.get(thumbnailKey(['office', file.sessionId, file.absolutePath, file.updatedAt, file.fileSize]));
}

/** Test hook: empties the thumbnail caches. */
export function resetOutputThumbnailCache(): void {
  for (const cache of [officeThumbnails, htmlThumbnails]) {
    cache.stored.clear();
    cache.pending.clear();
  }
  failedOffice.clear();
}

