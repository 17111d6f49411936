// Remote pictures of an HTML document shown in a frame (the document preview, the outputs
// drawer's thumbnails). Before the frame gets the text, every active part is taken out and
// each remote <img> becomes the chat view's placeholder (its host and "Show image") beside the
// picture element, kept hidden and without an address. The page that owns the frame fills a
// picture in only after the core fetched it (fetch_remote_image_preview) as a data: URL.
import { pickText3, type UiLanguage } from '../../../shared/language';
import { isPatentFigureUrl, remoteImageHost } from '../../model/imageRefs';
import { loadRemoteImagePreview, peekImagePreview, remoteImagePreviewKey } from './localPaths';

export interface RemoteHtmlImage {
  index: number;
  url: string;
  host: string;
}

export interface PreparedHtmlDocument {
  html: string;
  images: RemoteHtmlImage[];
}

export const REMOTE_IMAGE_INDEX = 'data-remote-image-index';
const PLACEHOLDER_SELECTOR = '[data-remote-image-placeholder]';
const SHOW_SELECTOR = '[data-show-remote-image]';

export function showImageText(language: UiLanguage): string {
  return pickText3(language, '显示图片', 'Show image', '画像を表示');
}

// Elements that run, embed or navigate; none has a place in a document that is only looked at.
// A <noscript> stays: the frame runs no script, so its content is what the page shows, and
// the parse here (scripting off too) gives its pictures as elements like any other.
const ACTIVE_ELEMENTS = 'script, iframe, frame, frameset, object, embed, applet, portal, meta[http-equiv], link[rel~="import" i], link[rel~="prefetch" i], link[rel~="preload" i]';
const URL_ATTRIBUTES = ['href', 'src', 'action', 'formaction', 'xlink:href', 'data', 'poster', 'background'];

function removeActiveParts(doc: Document): void {
  for (const element of [...doc.querySelectorAll(ACTIVE_ELEMENTS)]) element.remove();
  for (const element of [...doc.querySelectorAll('*')]) {
    for (const attribute of [...element.attributes]) {
      const name = attribute.name.toLowerCase();
      if (name.startsWith('on') || name.startsWith(DISARMED)) element.removeAttribute(attribute.name);
      else if (URL_ATTRIBUTES.includes(name) && /^\s*(?:javascript|vbscript):/i.test(attribute.value)) element.removeAttribute(attribute.name);
    }
  }
}

/** The absolute http(s) address `target` names against `base`, or null for anything else. */
function remoteAddress(target: string, base: string | undefined): string | null {
  const trimmed = target.trim();
  if (trimmed === '' || /^(?:data|blob):/i.test(trimmed)) return null;
  try {
    const url = base ? new URL(trimmed, base) : trimmed.startsWith('//') ? new URL(`https:${trimmed}`) : new URL(trimmed);
    return url.protocol === 'http:' || url.protocol === 'https:' ? url.toString() : null;
  } catch {
    return null;
  }
}

/** The first address of a srcset, or "". */
function firstCandidate(srcset: string | null): string {
  return (srcset ?? '').trim().split(/\s+/)[0]?.replace(/,$/, '') ?? '';
}

// Drawn inside the frame, where the page's style sheets do not reach: inline styles only.
const PLACEHOLDER_STYLE =
  'display:inline-flex;align-items:center;gap:6px;padding:4px 8px;border:1px dashed #94a3b8;border-radius:4px;' +
  'font:14px/1.4 system-ui,sans-serif;color:#334155;background:#f8fafc';
const BUTTON_STYLE = 'font:inherit;color:inherit;text-decoration:underline;background:none;border:0;padding:0;cursor:pointer';
const HIDDEN = 'display:none !important';

function placeholderFor(doc: Document, image: RemoteHtmlImage, name: string, language: UiLanguage): HTMLElement {
  const holder = doc.createElement('span');
  holder.setAttribute('data-remote-image-placeholder', image.host);
  holder.setAttribute(REMOTE_IMAGE_INDEX, String(image.index));
  holder.setAttribute('style', PLACEHOLDER_STYLE);
  const host = doc.createElement('span');
  host.textContent = image.host;
  if (name) host.setAttribute('title', name);
  const button = doc.createElement('button');
  button.setAttribute('type', 'button');
  button.setAttribute('data-show-remote-image', '');
  button.setAttribute(REMOTE_IMAGE_INDEX, String(image.index));
  button.setAttribute('style', BUTTON_STYLE);
  button.textContent = showImageText(language);
  holder.append(host, button);
  return holder;
}

// A start tag with its attributes (quoted values may hold ">"), and one attribute of it.
const START_TAG = /<[A-Za-z][^\s/>]*(?:\s*\/?\s*[^\s/>"'=]+(?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)*\s*\/?>/g;
const TAG_ATTRIBUTE = /([\s/]+)([^\s/>"'=]+)((?:\s*=\s*(?:"[^"]*"|'[^']*'|[^\s"'>]+))?)/g;
const DISARMED = 'data-halvet-disarmed-';

/**
 * The text with every event attribute of a start tag renamed before any parse: the browser
 * reports each event attribute it parses as a policy violation, even in a document that runs
 * nothing. The renamed attributes go with the other active parts.
 */
function disarmEventAttributes(html: string): string {
  return html.replace(START_TAG, (tag) => {
    const nameEnd = tag.search(/[\s/>]/);
    return tag.slice(0, nameEnd) + tag.slice(nameEnd).replace(TAG_ATTRIBUTE, (all, gap: string, name: string, value: string) => (/^on/i.test(name) ? `${gap}${DISARMED}${name}${value}` : all));
  });
}

/** Parses HTML text into a document that runs and loads nothing (its event attributes disarmed). */
export function parseInertHtml(html: string): Document {
  return new DOMParser().parseFromString(disarmEventAttributes(html), 'text/html');
}

/**
 * The document as a frame may show it: scripts, frames, embeds, refreshes, event attributes and
 * script addresses removed, and each remote picture (resolved against `base`) replaced by its
 * placeholder, the picture element kept hidden with no address. Parsing here runs and loads
 * nothing. The result is serialised text for a srcdoc.
 */
export function prepareHtmlWithRemoteImages(html: string, language: UiLanguage, base?: string): PreparedHtmlDocument {
  return prepareParsedHtml(parseInertHtml(html), language, base);
}

/** As prepareHtmlWithRemoteImages, on a document parsed by parseInertHtml (changed in place). */
export function prepareParsedHtml(doc: Document, language: UiLanguage, base?: string): PreparedHtmlDocument {
  removeActiveParts(doc);
  const images: RemoteHtmlImage[] = [];
  // Sources of a <picture> are dropped; the <img> inside it stands for the picture.
  for (const source of [...doc.querySelectorAll('picture > source')]) source.remove();
  for (const element of [...doc.querySelectorAll('img')]) {
    const url = remoteAddress(element.getAttribute('src') || firstCandidate(element.getAttribute('srcset')), base);
    if (!url) continue;
    const image: RemoteHtmlImage = { index: images.length, url, host: remoteImageHost(url) };
    images.push(image);
    const name = element.getAttribute('alt') || element.getAttribute('title') || '';
    element.removeAttribute('src');
    element.removeAttribute('srcset');
    element.setAttribute(REMOTE_IMAGE_INDEX, String(image.index));
    element.setAttribute('data-remote-image-style', element.getAttribute('style') ?? '');
    element.setAttribute('style', HIDDEN);
    element.before(placeholderFor(doc, image, name, language));
  }
  return { html: '<!DOCTYPE html>' + doc.documentElement.outerHTML, images };
}

/** Puts a fetched picture in place of its placeholder in a shown document. */
export function revealRemoteImage(doc: Document, index: number, dataUrl: string): void {
  const picture = doc.querySelector<HTMLImageElement>(`img[${REMOTE_IMAGE_INDEX}="${index}"]`);
  if (!picture || !/^data:image\//i.test(dataUrl)) return;
  picture.setAttribute('src', dataUrl);
  const style = picture.getAttribute('data-remote-image-style') ?? '';
  if (style) picture.setAttribute('style', style);
  else picture.removeAttribute('style');
  doc.querySelector(`${PLACEHOLDER_SELECTOR}[${REMOTE_IMAGE_INDEX}="${index}"]`)?.remove();
}

/** Shows a failed fetch on its placeholder: the reason as its title, the button gone. */
function markFailed(doc: Document, index: number, reason: string): void {
  const holder = doc.querySelector(`${PLACEHOLDER_SELECTOR}[${REMOTE_IMAGE_INDEX}="${index}"]`);
  if (!holder) return;
  holder.setAttribute('data-image-fallback', '');
  holder.setAttribute('title', reason);
  holder.querySelector(SHOW_SELECTOR)?.remove();
}

/** Fetches one picture through the core and puts it in the document; a failure marks its placeholder. */
export function fetchAndReveal(doc: Document, image: RemoteHtmlImage): Promise<void> {
  return loadRemoteImagePreview(image.url).then(
    (preview) => (preview?.dataUrl ? revealRemoteImage(doc, image.index, preview.dataUrl) : markFailed(doc, image.index, '')),
    (error: unknown) => markFailed(doc, image.index, error instanceof Error ? error.message : String(error)),
  );
}

/**
 * Fills in, in a freshly shown document, the pictures that need no click: those fetched before
 * (the page's preview cache) and patent figures.
 */
export function revealKnownImages(doc: Document, images: readonly RemoteHtmlImage[]): void {
  for (const image of images) {
    const stored = peekImagePreview(remoteImagePreviewKey(image.url));
    if (stored?.dataUrl) revealRemoteImage(doc, image.index, stored.dataUrl);
    else if (isPatentFigureUrl(image.url)) void fetchAndReveal(doc, image);
  }
}

/** The pictures still waiting for a click in a shown document. */
export function waitingImages(doc: Document, images: readonly RemoteHtmlImage[]): RemoteHtmlImage[] {
  return images.filter((image) => doc.querySelector(`${PLACEHOLDER_SELECTOR}[${REMOTE_IMAGE_INDEX}="${image.index}"]`) !== null);
}

/**
 * Wires a shown document's "Show image" buttons: a click fetches that picture through the core.
 * The document's own text runs nothing; this listener belongs to the page that owns the frame.
 * Returns the function that unwires it.
 */
export function wireRemoteImageButtons(doc: Document, images: readonly RemoteHtmlImage[]): () => void {
  const onClick = (event: Event) => {
    const button = (event.target as Element | null)?.closest?.(SHOW_SELECTOR);
    if (!button) return;
    event.preventDefault();
    const image = images[Number(button.getAttribute(REMOTE_IMAGE_INDEX))];
    if (!image) return;
    button.setAttribute('disabled', '');
    void fetchAndReveal(doc, image);
  };
  doc.addEventListener('click', onClick);
  return () => doc.removeEventListener('click', onClick);
}
