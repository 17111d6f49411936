// Citation markers in a rendered answer: the registry of the answer's sources, the tree
// transformation that turns marker groups into marker links and attaches matching links and
// code spans to their source, and the URL filter applied to every link and image.
import type { Link, LinkReference, Parent, PhrasingContent, Root, RootContent, Text } from 'mdast';
import { looksLikeFileReference } from '../../model/imageRefs';
import { listedSourceIds, normalizeSourceId, parseSourceEntries, splitAtSourceMarkers, stripTrailingSourceMarkers } from '../answerText';

export interface RegisteredSource {
  url: string | null;
  labels: Set<string>;
  tokens: Set<string>;
}

export type SourceRegistry = Map<string, RegisteredSource>;

export const SOURCE_HREF_PREFIX = '#source-';

/** Quotes and backticks removed from the ends, blanks collapsed, trimmed, upper-cased. */
export function normalizeSourceLabel(text: string): string {
  return (text ?? '')
    .trim()
    .replace(/^["'`“”‘’]+|["'`“”‘’]+$/g, '')
    .replace(/\s+/g, ' ')
    .trim()
    .toUpperCase();
}

const TOKEN = /^[A-Z0-9][A-Z0-9./:-]*[A-Z0-9]$/;

/** Identifier-like words (patent numbers, DOIs, dotted ids) of a text, normalised. */
export function structuredTokens(text: string): Set<string> {
  const tokens = new Set<string>();
  for (const word of normalizeSourceLabel(text).split(' ')) {
    if (word.length >= 5 && TOKEN.test(word) && /[0-9./:-]/.test(word)) tokens.add(word);
  }
  return tokens;
}

/** Scheme and host lower-cased, trailing slashes of the path removed; null when unparsable. */
export function normalizeSourceUrl(text: string | null | undefined): string | null {
  if (!text) return null;
  try {
    const url = new URL(text.trim());
    const path = url.pathname.length > 1 ? url.pathname.replace(/\/+$/, '') || '/' : url.pathname;
    const authority = url.host ? `//${url.username ? `${url.username}${url.password ? `:${url.password}` : ''}@` : ''}${url.host.toLowerCase()}` : '';
    return `${url.protocol.toLowerCase()}${authority}${path}${url.search}${url.hash}`;
  } catch {
    return null;
  }
}

export function buildSourceRegistry(context: string): SourceRegistry {
  const registry: SourceRegistry = new Map();
  const listed = new Set(listedSourceIds(context));
  for (const entry of parseSourceEntries(context).values()) {
    const labels = new Set([normalizeSourceLabel(entry.sourceId ?? ''), normalizeSourceLabel(entry.title ?? '')].filter((l) => l !== ''));
    const tokens = new Set([...structuredTokens(entry.sourceId ?? ''), ...structuredTokens(entry.title ?? ''), ...structuredTokens(entry.raw)]);
    const url = normalizeSourceUrl(entry.url);
    if (listed.has(entry.id) || url || labels.size > 0 || tokens.size > 0) registry.set(entry.id, { url, labels, tokens });
  }
  return registry;
}

export function sourceIdFromHref(href: string | null | undefined): string | null {
  const text = href ?? '';
  if (text.slice(0, SOURCE_HREF_PREFIX.length).toLowerCase() !== SOURCE_HREF_PREFIX) return null;
  return normalizeSourceId(text.slice(SOURCE_HREF_PREFIX.length));
}

function linkMatches(registry: SourceRegistry, url: string | null, text: string, ids: readonly string[]): boolean {
  const normalizedUrl = normalizeSourceUrl(url);
  const label = normalizeSourceLabel(text);
  const tokens = structuredTokens(text);
  return ids.every((id) => {
    const entry = registry.get(id);
    if (!entry) return false;
    if (normalizedUrl && entry.url === normalizedUrl) return true;
    if (label !== '' && entry.labels.has(label)) return true;
    return [...tokens].some((t) => entry.tokens.has(t));
  });
}

const textNode = (value: string): Text => ({ type: 'text', value });
const markerLink = (id: string): Link => ({ type: 'link', url: `${SOURCE_HREF_PREFIX}${id}`, children: [textNode(`[${id}]`)] });
const sourceLink = (id: string, text: string): Link => ({ type: 'link', url: `${SOURCE_HREF_PREFIX}${id}`, children: [textNode(text)] });

function markerLinks(ids: readonly string[]): PhrasingContent[] {
  const out: PhrasingContent[] = [];
  ids.forEach((id, i) => {
    if (i > 0) out.push(textNode(' '));
    out.push(markerLink(id));
  });
  return out;
}

function soleEntryOf(registry: SourceRegistry, text: string): string | null {
  const label = normalizeSourceLabel(text);
  const tokens = structuredTokens(text);
  const singleToken = tokens.size === 1 && label === [...tokens][0] ? label : null;
  const hits = [...registry].filter(([, entry]) => entry.labels.has(label) || (singleToken !== null && entry.tokens.has(singleToken)));
  return hits.length === 1 ? hits[0][0] : null;
}

function rewriteText(node: Text): RootContent[] {
  const segments = splitAtSourceMarkers(node.value);
  if (!segments.some((s) => s.kind === 'markers')) return [node];
  return segments.flatMap((s) => (s.kind === 'text' ? [textNode(s.value)] : markerLinks(s.value)));
}

function rewriteInlineCode(registry: SourceRegistry, value: string, node: RootContent): RootContent[] {
  const trimmed = value.trim();
  const { text, ids } = stripTrailingSourceMarkers(trimmed);
  if (ids.length > 0) {
    if (ids.length === 1 && linkMatches(registry, null, text, ids)) return [sourceLink(ids[0], text), textNode(' '), markerLink(ids[0])];
    return [node];
  }
  const id = soleEntryOf(registry, trimmed);
  return id ? [sourceLink(id, value)] : [node];
}

function rewriteLink(registry: SourceRegistry, node: Link | LinkReference): RootContent[] {
  const last = node.children[node.children.length - 1];
  if (!last || last.type !== 'text') return [node];
  // The prefix keeps a text made only of markers from counting as "nothing left".
  const stripped = stripTrailingSourceMarkers(`x${last.value}`);
  const markerIds = stripped.ids;
  if (markerIds.length === 0) return [node];
  const remaining = stripped.text.slice(1);
  const children = remaining.trim() === '' ? node.children.slice(0, -1) : [...node.children.slice(0, -1), textNode(remaining)];
  if (children.length === 0) return [node];
  const url = node.type === 'link' ? node.url : null;
  const linkText = children.map((c) => ('value' in c ? String(c.value) : '')).join('');
  if (!linkMatches(registry, url, linkText, markerIds)) return [node];
  return [{ ...node, children } as RootContent, textNode(' '), ...markerLinks(markerIds)];
}

function mergeTexts(nodes: RootContent[]): RootContent[] {
  const out: RootContent[] = [];
  for (const node of nodes) {
    const previous = out[out.length - 1];
    if (node.type === 'text' && previous?.type === 'text') out[out.length - 1] = textNode(previous.value + node.value);
    else out.push(node);
  }
  return out;
}

function rewriteChildren(registry: SourceRegistry, parent: Parent): void {
  const next: RootContent[] = [];
  for (const child of parent.children as RootContent[]) {
    if (child.type === 'text') next.push(...rewriteText(child));
    else if (child.type === 'inlineCode') next.push(...rewriteInlineCode(registry, child.value, child));
    else if (child.type === 'link' || child.type === 'linkReference') {
      // A link keeps its own children as written unless its trailing markers match it.
      next.push(...rewriteLink(registry, child));
    } else {
      if ('children' in child) rewriteChildren(registry, child as Parent);
      next.push(child);
    }
  }
  parent.children = mergeTexts(next) as Parent['children'];
}

/** Remark plugin: marker groups become marker links; matching links and code spans point at their source. */
export function sourceReferencePlugin(options: { context?: string } = {}) {
  const registry = buildSourceRegistry(options.context ?? '');
  return (tree: Root) => {
    rewriteChildren(registry, tree);
  };
}

// ---- URL filter --------------------------------------------------------------------------------

const SAFE_SCHEMES = new Set(['http', 'https', 'irc', 'ircs', 'mailto', 'xmpp']);

/** Keeps file references, relative addresses and the safe schemes; empties every other URL. */
export function filterAnswerUrl(url: string): string {
  if (looksLikeFileReference(url)) return url;
  const trimmed = url.replace(/^[\s\u0000-\u001f]+|[\s\u0000-\u001f]+$/g, '');
  const colon = trimmed.indexOf(':');
  if (colon < 0) return url;
  const firstBreak = [trimmed.indexOf('/'), trimmed.indexOf('?'), trimmed.indexOf('#')].filter((i) => i >= 0);
  if (firstBreak.length > 0 && Math.min(...firstBreak) < colon) return url;
  return SAFE_SCHEMES.has(trimmed.slice(0, colon).toLowerCase()) ? url : '';
}
