// Image references in a conversation: finding them in texts and tool results, resolving
// them against the session's image assets, the de-duplicated preview sources of a message,
// and the rewrite of Markdown that turns image references into image links.
import { joinLines } from '../../shared/lines';
import { isRecord } from './chatRecords';
import { extensionOf, imageTypeByExtension, imageTypeByMime } from './imageTypes';
import type { ChatMessage, MessageAttachment, SessionImageAsset, ToolInvocation, ToolResultAttachment } from './types';

export interface ImagePreviewSource {
  id: string;
  sourceType: 'local' | 'remote';
  pathOrUrl: string;
  imageRef?: string;
  mimeType?: string;
  label: string;
  origin: string;
  previewable: boolean;
}

export interface AssetEntry {
  imageRef: string;
  sourceType: string;
  originalSource: string;
  latestSignedUrl: string | null;
  mime: string | null;
  originKind: string;
  preferredTransport: string;
  previewSource: { sourceType: string; pathOrUrl: string; mime: string | null };
}

export type AssetMap = ReadonlyMap<string, AssetEntry>;

type Raw = Record<string, unknown>;
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const firstText = (...values: unknown[]) => {
  for (const v of values) if (typeof v === 'string' && v.trim() !== '') return v.trim();
  return '';
};
const pick = (o: Raw, ...keys: string[]) => {
  for (const k of keys) if (o[k] !== undefined && o[k] !== null) return o[k];
  return undefined;
};

// ---- classification ----------------------------------------------------------------------

// Every http(s) address begins with its scheme (after what the URL parser strips); testing
// that first spares a thrown parse error for each line of ordinary text.
const HTTP_SCHEME = /^[\u0000-\u0020]*https?:/i;

function httpUrl(text: string): URL | null {
  if (!HTTP_SCHEME.test(text)) return null;
  try {
    const url = new URL(text.trim());
    return url.protocol === 'http:' || url.protocol === 'https:' ? url : null;
  } catch {
    return null;
  }
}

const isImageMime = (mime: string | null | undefined) => imageTypeByMime(mime) !== undefined;
const hasImageExtension = (path: string) => imageTypeByExtension(extensionOf(path)) !== undefined;

export function isRemoteImageUrl(text: string, mime?: string | null): boolean {
  const url = httpUrl(text);
  if (!url) return false;
  return isImageMime(mime) || hasImageExtension(url.pathname);
}

/** The host a remote picture comes from, lower case; "" for text that is no http(s) address. */
export function remoteImageHost(text: string): string {
  return httpUrl(text)?.hostname.toLowerCase() ?? '';
}

// The patent site's figure storage (the core's patent page rules name the same hosts): its
// pictures are fetched through the core without waiting for a click.
const PATENT_FIGURE_HOST = 'patentimages.storage.googleapis.com';
const PATENT_CONTENT_HOST = 'storage.googleapis.com';

export function isPatentFigureUrl(text: string): boolean {
  const url = httpUrl(text);
  if (!url) return false;
  const host = url.hostname.toLowerCase().replace(/\.$/, '');
  return host === PATENT_FIGURE_HOST || (host === PATENT_CONTENT_HOST && /^\/patentimages\//i.test(url.pathname));
}

export function isLocalImagePath(path: string, mime?: string | null): boolean {
  if (path.trim() === '' || isRemoteImageUrl(path, mime)) return false;
  return isImageMime(mime) || hasImageExtension(path);
}

const SESSION_HANDLE = /^@(?:session|package|skill|script_dir)(?:\/|$)/i;
const NAMED_HANDLE = /^@(?:folder|upload|tool|skillfs):[^/\s]+(?:\/|$)/i;

export function looksLikeFileReference(text: string): boolean {
  const t = text.trim();
  if (t === '') return false;
  if (SESSION_HANDLE.test(t) || NAMED_HANDLE.test(t)) return true;
  if (/^(?:session|file):\/\//i.test(t)) return true;
  if (/^[a-z]:[\\/]/i.test(t)) return true;
  if (t.startsWith('/') || t.startsWith('~/') || t.startsWith('./') || t.startsWith('../')) return true;
  if (t.startsWith('#') || isRemoteImageUrl(t)) return false;
  if (/^[a-z][a-z0-9+.-]*:/i.test(t)) return false;
  return t.includes('/') || t.includes('\\') || hasImageExtension(t);
}

const QUOTED_WORD = String.raw`("[^"]+"|'[^']+'|[^\s;&|<>]+)`;
const BASH_OUTPUT_PATTERNS = [
  new RegExp(String.raw`>>\s*${QUOTED_WORD}`),
  new RegExp(String.raw`(?<!>)>(?!>)\s*${QUOTED_WORD}`),
  new RegExp(String.raw`\btee\s+(?:-a\s+|--append\s+)?${QUOTED_WORD}`),
  new RegExp(String.raw`(?:^|\s)-o\s*${QUOTED_WORD}`),
  new RegExp(String.raw`--output(?:=|\s+)${QUOTED_WORD}`),
  /\bsave\b[\s\S]*?("[^"]+"|'[^']+')/i,
];

const unquote = (word: string) => word.replace(/^(["'])([\s\S]*)\1$/, '$2');

function generalOutputPath(result: unknown): string | null {
  if (!isRecord(result)) return null;
  return firstText(result.output_file, result.output_path, result.file_path, result.saved_to, result.path) || null;
}

/** The file a tool call wrote, when its arguments or result say so. */
export function toolOutputFilePath(toolName: string, args: unknown, result: unknown): string | null {
  const a = isRecord(args) ? args : {};
  const r = isRecord(result) ? result : {};
  if (toolName === 'bash') {
    const command = str(a.command);
    for (const pattern of BASH_OUTPUT_PATTERNS) {
      const match = pattern.exec(command);
      if (match) return unquote(match[1]);
    }
    return generalOutputPath(result);
  }
  if (toolName === 'files') {
    const action = firstText(a.action, a.action_hint);
    if (action === 'begin_write' || action === 'abort_write') return null;
    if (action === 'append' && a.write_id !== undefined && a.write_id !== null && a.write_id !== '') return null;
    if (action === 'write' || action === 'append' || action === 'materialize') {
      return firstText(r.file_path, r.output_path, r.saved_to, r.path) || null;
    }
    return null;
  }
  if (toolName === 'skills') {
    const action = firstText(a.action, r.action, r.tool_action);
    if (action === 'read_resource') return null;
  }
  return generalOutputPath(result);
}

// ---- making sources --------------------------------------------------------------------------

const lastSegment = (path: string) => {
  const url = httpUrl(path);
  const p = url ? url.pathname : path;
  return p.split(/[\\/]/).filter((s) => s !== '').pop() ?? p;
};

export interface SourceOptions {
  origin: string;
  mime?: string | null;
  label?: string | null;
  owner?: Raw;
  imageRef?: string | null;
  previewable?: boolean;
  id?: string;
}

export function makePreviewSource(path: string, rawType: string | null | undefined, options: SourceOptions): ImagePreviewSource | null {
  if (path.trim() === '') return null;
  const mimeType = isImageMime(options.mime) ? imageTypeByMime(options.mime)!.mime : imageTypeByExtension(extensionOf(path))?.mime;
  const raw = (rawType ?? '').trim().toLowerCase();
  let sourceType: 'local' | 'remote' | null = null;
  if (raw === 'local') sourceType = isLocalImagePath(path, mimeType) ? 'local' : null;
  else if (raw === 'remote' || raw === 'url' || raw === 'http' || raw === 'https') sourceType = isRemoteImageUrl(path, mimeType) ? 'remote' : null;
  else sourceType = isLocalImagePath(path, mimeType) ? 'local' : isRemoteImageUrl(path, mimeType) ? 'remote' : null;
  if (!sourceType) return null;
  const owner = options.owner ?? {};
  const label =
    firstText(options.label, owner.label, owner.name, owner.title, owner.patent_number, owner.patentNumber) || lastSegment(path);
  const source: ImagePreviewSource = {
    id: options.id ?? `${sourceType}:${path}`,
    sourceType,
    pathOrUrl: path,
    label,
    origin: options.origin,
    previewable: options.previewable ?? true,
  };
  if (options.imageRef) source.imageRef = options.imageRef;
  if (mimeType) source.mimeType = mimeType;
  return source;
}

/** The asset map of a session's image assets (camelCase or snake_case records). */
export function buildAssetMap(assets: readonly (SessionImageAsset | Raw)[]): Map<string, AssetEntry> {
  const map = new Map<string, AssetEntry>();
  for (const raw of assets) {
    if (!isRecord(raw)) continue;
    const o = raw as Raw;
    const imageRef = firstText(o.imageRef, o.image_ref);
    const preview = pick(o, 'previewSource', 'preview_source');
    if (!imageRef || !isRecord(preview)) continue;
    const previewType = firstText(preview.sourceType, preview.source_type);
    const previewPath = firstText(preview.pathOrUrl, preview.path_or_url);
    const sourceType = firstText(o.sourceType, o.source_type) || previewType;
    const latestSignedUrl = firstText(o.latestSignedUrl, o.latest_signed_url) || null;
    const originalSource = firstText(o.originalSource, o.original_source) || latestSignedUrl || previewPath;
    if (!sourceType || !originalSource) continue;
    const mime = firstText(o.mime) || null;
    map.set(imageRef, {
      imageRef,
      sourceType,
      originalSource,
      latestSignedUrl,
      mime,
      originKind: firstText(o.originKind, o.origin_kind),
      preferredTransport: firstText(o.preferredTransport, o.preferred_transport) || 'direct',
      previewSource: { sourceType: previewType || sourceType, pathOrUrl: previewPath || originalSource, mime: firstText(preview.mime) || mime },
    });
  }
  return map;
}

export function sourceFromAsset(asset: AssetEntry, origin = 'session_image_asset', label?: string | null): ImagePreviewSource | null {
  const path = asset.previewSource.pathOrUrl || asset.latestSignedUrl || asset.originalSource;
  return makePreviewSource(path, asset.previewSource.sourceType || asset.sourceType, {
    origin,
    mime: asset.previewSource.mime || asset.mime,
    label,
    imageRef: asset.imageRef,
    previewable: true,
  });
}

export function sourceFromAttachment(attachment: Pick<MessageAttachment, 'path' | 'name' | 'id' | 'mimeType'>, origin = 'attachment'): ImagePreviewSource | null {
  const path = attachment.path ?? '';
  const label = firstText(attachment.name) || lastSegment(path);
  if (isLocalImagePath(path, attachment.mimeType)) {
    return makePreviewSource(path, 'local', { origin, mime: attachment.mimeType, label, id: attachment.id || `local:${path}` });
  }
  if (isRemoteImageUrl(path, attachment.mimeType)) {
    return makePreviewSource(path, 'remote', { origin, mime: attachment.mimeType, label, id: attachment.id || `remote:${path}` });
  }
  return null;
}

// ---- resolving a reference --------------------------------------------------------------------

const isMarkdownImageOrigin = (origin: string) => origin === 'markdown_image' || origin.endsWith('_markdown_image');
const HANDLE = /^@[\w.-]+(?::[\w.-]+)?(?:\/|$)/;

/** Resolves "." and ".." (and takes the path of an http address); optionally drops leading "..". */
function normalizePath(path: string, dropLeadingUp: boolean): string {
  const url = httpUrl(path);
  const p = url ? url.pathname : path;
  const out: string[] = [];
  for (const part of p.split('/')) {
    if (part === '.' || (part === '' && out.length > 0)) continue;
    if (part === '..' && out.length > 0 && out[out.length - 1] !== '..' && out[out.length - 1] !== '') out.pop();
    else out.push(part);
  }
  while (dropLeadingUp && out[0] === '..') out.shift();
  return out.join('/');
}

const slashes = (p: string) => p.replace(/\\/g, '/').replace(/^\.\//, '');

function pathsOf(asset: AssetEntry): string[] {
  return [asset.previewSource.pathOrUrl, asset.originalSource, asset.latestSignedUrl ?? ''].filter((p) => p !== '');
}

/** Steps 1 and 2: an image ref of the map, or a path that names exactly one asset. */
function resolveAgainstMap(text: string, origin: string, assets: AssetMap, label?: string | null): ImagePreviewSource | null {
  const byRef = assets.get(text);
  if (byRef) return sourceFromAsset(byRef, origin, label);
  if (assets.size === 0) return null;
  const exact: AssetEntry[] = [];
  const suffix: AssetEntry[] = [];
  const basename: AssetEntry[] = [];
  const norm = slashes(text);
  const remote = isRemoteImageUrl(text);
  const suffixForms = norm.includes('/') && !remote ? [...new Set([norm, normalizePath(norm, false), normalizePath(norm, true)])].filter((f) => f !== '') : [];
  const basenameAllowed = isMarkdownImageOrigin(origin) && (!norm.includes('/') || HANDLE.test(text)) && !httpUrl(text);
  const base = lastSegment(norm);
  for (const asset of assets.values()) {
    const paths = pathsOf(asset);
    if (paths.includes(text)) exact.push(asset);
    if (suffixForms.length > 0) {
      const candidates = paths.flatMap((p) => [slashes(p), normalizePath(slashes(p), false)]);
      if (candidates.some((c) => suffixForms.some((f) => c === f || c.endsWith(`/${f}`)))) suffix.push(asset);
    }
    if (basenameAllowed && paths.some((p) => lastSegment(slashes(p)) === base)) basename.push(asset);
  }
  for (const group of [exact, suffix, basename]) {
    const refs = new Set(group.map((a) => a.imageRef));
    if (refs.size === 1) return sourceFromAsset(group[0], origin, label);
  }
  return null;
}

export function resolveImageReference(text: string, origin: string, assets: AssetMap, label?: string | null): ImagePreviewSource | null {
  const ref = text.trim();
  if (ref === '') return null;
  const fromMap = resolveAgainstMap(ref, origin, assets, firstText(label) || undefined);
  if (fromMap) return fromMap;
  if (isMarkdownImageOrigin(origin) && looksLikeFileReference(ref)) {
    const mime = imageTypeByExtension(extensionOf(ref))?.mime;
    return {
      id: `local:${ref}`,
      sourceType: 'local',
      pathOrUrl: ref,
      label: firstText(label) || lastSegment(ref),
      origin,
      previewable: true,
      ...(mime ? { mimeType: mime } : {}),
    };
  }
  return sourceFromAttachment({ path: ref, name: firstText(label) }, origin);
}

// ---- collecting sources -----------------------------------------------------------------------

/** Keeps the first of equal sources (same type and path) and skips blank paths. */
export function dedupeSources(sources: Iterable<ImagePreviewSource | null | undefined>): ImagePreviewSource[] {
  const seen = new Set<string>();
  const out: ImagePreviewSource[] = [];
  for (const s of sources) {
    if (!s || s.pathOrUrl.trim() === '') continue;
    const key = `${s.sourceType}:${s.pathOrUrl}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push(s);
  }
  return out;
}

export function extractImagePreviewSourcesFromArtifacts(artifacts: readonly ToolResultAttachment[] | undefined, assets: AssetMap): ImagePreviewSource[] {
  const out: (ImagePreviewSource | null)[] = [];
  for (const artifact of artifacts ?? []) {
    if (artifact.kind !== 'image') continue;
    const origin = firstText(artifact.origin) || 'tool_result_attachment';
    const label = firstText(artifact.label) || undefined;
    const byRef = artifact.imageRef ? assets.get(artifact.imageRef) : undefined;
    if (byRef) {
      out.push(sourceFromAsset(byRef, origin, label));
      continue;
    }
    const previewPath = firstText(artifact.previewSource?.pathOrUrl);
    const path = firstText(artifact.pathOrUrl);
    const resolved = (previewPath && resolveAgainstMap(previewPath, origin, assets, label)) || (path && resolveAgainstMap(path, origin, assets, label)) || null;
    if (resolved) {
      out.push(resolved);
      continue;
    }
    const target = previewPath || path;
    const rawType = firstText(artifact.previewSource?.sourceType, artifact.sourceType) || (httpUrl(target) ? 'remote' : 'local');
    out.push(
      makePreviewSource(target, rawType, {
        origin,
        mime: firstText(artifact.previewSource?.mime, artifact.mime) || null,
        label,
        imageRef: artifact.imageRef,
        previewable: artifact.previewable !== false,
      }),
    );
  }
  return dedupeSources(out);
}

const URL_FIELDS = ['image_url', 'imageUrl', 'first_image_url', 'firstImageUrl'];
const URL_LIST_FIELDS = ['image_urls', 'imageUrls', 'images'];
const OWN_FIELDS = new Set([
  ...URL_FIELDS,
  ...URL_LIST_FIELDS,
  'image_ref', 'imageRef', 'preview_source', 'previewSource', 'source_type', 'sourceType', 'path_or_url', 'pathOrUrl', 'mime',
]);

/** An object's own source and the remote images it names. */
function objectSources(o: Raw, origin: string, assets: AssetMap): (ImagePreviewSource | null)[] {
  const out: (ImagePreviewSource | null)[] = [];
  const imageRef = firstText(o.image_ref, o.imageRef) || undefined;
  const preview = pick(o, 'preview_source', 'previewSource');
  const p = isRecord(preview) ? preview : {};
  const path = firstText(p.path_or_url, p.pathOrUrl, o.path_or_url, o.pathOrUrl);
  const mime = firstText(p.mime, o.mime) || null;
  const previewable = o.previewable !== false;
  if (path) {
    out.push(makePreviewSource(path, firstText(p.source_type, p.sourceType, o.source_type, o.sourceType), { origin, mime, owner: o, imageRef, previewable }));
  } else if (imageRef && assets.has(imageRef)) {
    out.push(sourceFromAsset(assets.get(imageRef)!, origin));
  }
  const remote = (url: string) => makePreviewSource(url, 'remote', { origin, mime, owner: o, imageRef, previewable });
  for (const key of URL_FIELDS) if (typeof o[key] === 'string') out.push(remote(o[key] as string));
  for (const key of URL_LIST_FIELDS) {
    const list = o[key];
    if (Array.isArray(list)) for (const item of list) if (typeof item === 'string') out.push(remote(item));
  }
  return out;
}

const WALK_DEPTH = 6;

function walk(value: unknown, origin: string, assets: AssetMap, depth: number, seen: Set<object>, out: (ImagePreviewSource | null)[]): void {
  if (depth > WALK_DEPTH || typeof value !== 'object' || value === null || seen.has(value)) return;
  seen.add(value);
  if (Array.isArray(value)) {
    for (const item of value) walk(item, origin, assets, depth + 1, seen, out);
    return;
  }
  const o = value as Raw;
  out.push(...objectSources(o, origin, assets));
  for (const key of URL_LIST_FIELDS) {
    const list = o[key];
    if (Array.isArray(list)) for (const item of list) if (typeof item === 'object') walk(item, origin, assets, depth + 1, seen, out);
  }
  for (const [key, child] of Object.entries(o)) {
    if (!OWN_FIELDS.has(key)) walk(child, origin, assets, depth + 1, seen, out);
  }
}

const isPatentFetch = (name: string) => name === 'patent_fetch' || name === 'lumetra_fetch' || name.endsWith('__lumetra_fetch');

export function extractImagePreviewSourcesFromToolContext(
  toolName: string,
  args: unknown,
  result: unknown,
  outputFilePath: string | null | undefined,
  assets: AssetMap,
): ImagePreviewSource[] {
  const out: (ImagePreviewSource | null)[] = [];
  if (outputFilePath && isLocalImagePath(outputFilePath)) out.push(makePreviewSource(outputFilePath, 'local', { origin: 'output_file' }));
  if (!isRecord(result)) return dedupeSources(out);
  const a = isRecord(args) ? args : {};
  if (toolName === 'files' && result.type === 'image') {
    const path = str(result.path);
    if (isLocalImagePath(path, str(result.mime) || null)) out.push(makePreviewSource(path, 'local', { origin: 'files_image', mime: str(result.mime) || null, owner: result }));
  } else if (isPatentFetch(toolName)) {
    const entries = Array.isArray(result.results) ? result.results : Array.isArray(result.items) ? result.items : [];
    for (const entry of entries) {
      if (!isRecord(entry)) continue;
      const label = firstText(entry.patent_number, entry.title);
      const urls = [entry.first_image_url, ...(Array.isArray(entry.image_urls) ? entry.image_urls : [])];
      for (const url of urls) {
        if (typeof url === 'string') out.push(makePreviewSource(url, 'remote', { origin: 'patent_fetch', mime: 'image/png', label }));
      }
    }
  } else if (toolName === 'images') {
    const analyze = str(a.action).trim() === 'analyze';
    for (const entry of Array.isArray(result.items) ? result.items : []) {
      if (!isRecord(entry)) continue;
      const ref = firstText(entry.image_ref, entry.imageRef);
      if (analyze && ref && assets.has(ref)) continue;
      out.push(...objectSources(entry, 'images', assets));
    }
  } else {
    walk(result, toolName || 'tool_result', assets, 0, new Set(), out);
  }
  return dedupeSources(out);
}

/** The sources of a message's tool invocations (the `user` tool left out by the chat view). */
export function sourcesFromToolInvocations(invocations: readonly ToolInvocation[] | undefined, assets: AssetMap, skipTools: readonly string[] = ['user']): ImagePreviewSource[] {
  const out: ImagePreviewSource[] = [];
  for (const call of invocations ?? []) {
    if (skipTools.includes(call.toolName)) continue;
    out.push(...extractImagePreviewSourcesFromArtifacts(call.artifacts, assets));
    const outputPath = toolOutputFilePath(call.toolName, call.args, call.result);
    out.push(...extractImagePreviewSourcesFromToolContext(call.toolName, call.args, call.result, outputPath, assets));
  }
  return dedupeSources(out);
}

// ---- Markdown -------------------------------------------------------------------------------------

const FENCE = /^\s*(`{3,}|~{3,})/;

export function stripFencedCode(text: string): string {
  const out: string[] = [];
  let open: string | null = null;
  for (const line of text.split('\n')) {
    const m = FENCE.exec(line);
    if (m) {
      if (open === null) open = m[1];
      else if (m[1][0] === open[0] && m[1].length >= open.length) open = null;
      continue;
    }
    if (open === null) out.push(line);
  }
  return joinLines(out);
}

const IMAGE_LINK = /!\[((?:\\.|[^\]\\])*)\]\(\s*(<[^>]*>|[^)\s]+)((?:\s+(?:"[^"]*"|'[^']*'))?)\s*\)/g;
const unwrapAngle = (d: string) => (d.startsWith('<') && d.endsWith('>') ? d.slice(1, -1) : d);

export function extractMarkdownImageSources(text: string, assets: AssetMap, origin = 'message_markdown_image'): ImagePreviewSource[] {
  const out: (ImagePreviewSource | null)[] = [];
  for (const m of stripFencedCode(text).matchAll(IMAGE_LINK)) out.push(resolveImageReference(unwrapAngle(m[2]), origin, assets));
  return dedupeSources(out);
}

export function extractTextReferenceSources(text: string, assets: AssetMap, origin = 'message_text'): ImagePreviewSource[] {
  const body = stripFencedCode(text);
  const refs: string[] = [];
  for (const m of body.matchAll(/(?<!!)\[(?:\\.|[^\]\\])*\]\(\s*(<[^>]*>|[^)\s]+)[^)]*\)/g)) refs.push(unwrapAngle(m[1]));
  for (const m of body.matchAll(/`([^`\n]+)`/g)) refs.push(m[1]);
  for (const line of body.split('\n')) {
    const word = line.replace(/^\s*(?:[-*+]\s+|\d+\.\s+)/, '').trim();
    if (word !== '' && !/\s/.test(word)) refs.push(word);
  }
  return dedupeSources(refs.map((r) => resolveImageReference(r, origin, assets)));
}

/** The preview strip of an assistant message: its tools' images not already shown in the answer. */
export function assistantPreviewStrip(message: ChatMessage, assets: AssetMap): ImagePreviewSource[] {
  const shown = extractMarkdownImageSources(message.content ?? '', assets);
  const sameAsShown = (s: ImagePreviewSource) =>
    shown.some((x) => (x.sourceType === s.sourceType && x.pathOrUrl === s.pathOrUrl) || (s.imageRef !== undefined && x.imageRef === s.imageRef));
  const all = dedupeSources([
    ...extractImagePreviewSourcesFromArtifacts(message.artifacts, assets),
    ...sourcesFromToolInvocations(message.toolInvocations, assets),
  ]);
  return all.filter((s) => !sameAsShown(s));
}

export function userAttachmentSources(message: ChatMessage): ImagePreviewSource[] {
  return dedupeSources((message.attachments ?? []).map((a) => sourceFromAttachment(a, 'chat_attachment')));
}

// ---- Markdown rewrite -----------------------------------------------------------------------------

const EMPHASIS = ['***', '___', '**', '__', '~~', '*', '_'];

function unwrapReference(text: string): string {
  let t = text.trim();
  for (let i = 0; i < 6; i++) {
    const code = /^`([^`]+)`$/.exec(t);
    if (code) {
      t = code[1].trim();
      continue;
    }
    const marker = EMPHASIS.find((m) => t.length > 2 * m.length && t.startsWith(m) && t.endsWith(m));
    if (!marker) break;
    t = t.slice(marker.length, -marker.length).trim();
  }
  return t;
}

export function isBareImageReference(text: string): boolean {
  const t = text.trim();
  if (t === '' || /^(?:!\[|>|- |\* |\+ |\d+[.)]\s)/.test(t)) return false;
  // With a blank inside, only an address or a path as the first word qualifies; most lines
  // of prose end here, before the extension and address checks.
  const blank = t.search(/\s/);
  const first = blank < 0 ? t : t.slice(0, blank);
  const pathFirst = /^(?:@|\/|\.\/|\.\.\/|[a-z]:)/i.test(first) || first.includes('/') || first.includes('\\');
  const http = /^https?:\/\//i.test(t);
  if (blank >= 0 && !pathFirst && !http) return false;
  if (!(t.startsWith('@image:') || hasImageExtension(t) || isRemoteImageUrl(t))) return false;
  if (blank < 0) return true;
  if (http && isRemoteImageUrl(t)) return true;
  return pathFirst;
}

export function imageLink(destination: string): string {
  const name = lastSegment(destination);
  const dot = name.lastIndexOf('.');
  const alt = (dot > 0 ? name.slice(0, dot) : name) || 'image';
  const escaped = alt.replace(/[\\[\]]/g, (c) => `\\${c}`);
  const dest = /[\s()<>]/.test(destination) ? `<${destination}>` : destination;
  return `![${escaped}](${dest})`;
}

function resolvedDestination(destination: string, assets: AssetMap): string {
  const source = resolveAgainstMap(destination, 'markdown_image', assets);
  return source ? source.pathOrUrl : destination;
}

/** Turns image references into image links and resolves image destinations against the assets. */
export function normalizeMarkdownImages(text: string, assets: AssetMap): string {
  return joinLines(normalizeMarkdownImageLines(text.split('\n'), assets));
}

/** `normalizeMarkdownImages` over lines that hold no line break. */
export function normalizeMarkdownImageLines(lines: readonly string[], assets: AssetMap): string[] {
  let open: string | null = null;
  return lines.map((line) => {
    const fence = FENCE.exec(line);
    if (fence) {
      if (open === null) open = fence[1];
      else if (fence[1][0] === open[0] && fence[1].length >= open.length) open = null;
      return line;
    }
    if (open !== null || /^(?: {4}|\t)/.test(line)) return line;
    // Both rewrites below need an image link's "![".
    if (!line.includes('![')) {
      const bare = unwrapReference(line);
      return bare !== '' && isBareImageReference(bare) ? imageLink(resolvedDestination(bare, assets)) : line;
    }
    const withLinks = line.replace(/!\[((?:\\.|[^\]\\])*)\](?![([])/g, (whole, inner: string) => {
      const ref = unwrapReference(inner);
      return isBareImageReference(ref) ? imageLink(ref) : whole;
    });
    const resolved = withLinks.replace(IMAGE_LINK, (whole, alt: string, dest: string, title: string) => {
      const target = resolvedDestination(unwrapAngle(dest), assets);
      if (target === unwrapAngle(dest)) return whole;
      const written = /[\s()<>]/.test(target) ? `<${target}>` : target;
      return `![${alt}](${written}${title})`;
    });
    const whole = unwrapReference(resolved);
    if (whole !== '' && whole === unwrapReference(line) && isBareImageReference(whole)) {
      return imageLink(resolvedDestination(whole, assets));
    }
    return resolved;
  });
}

export function prepareMarkdownWithImageAssets(text: string, assets?: readonly (SessionImageAsset | Raw)[]): string {
  const map = assets ? buildAssetMap(assets) : new Map<string, AssetEntry>();
  return normalizeMarkdownImages(text.trim(), map).trim();
}
