// How the preview page reads a document: the descriptor names the bytes by their scheme
// address; the page fetches them from the core with its window token, within a time limit.
import type { DocumentPreviewDescriptor } from '../shared/previewClient';

export const PREVIEW_READ_TIMEOUT_MS = 30_000;
export const PREVIEW_REFRESH_EVENT = 'document-preview-refresh';

const SCHEME_HOST = 'document-preview.localhost';

/**
 * The loopback path of a descriptor's `resourceUrl`: "http://document-preview.localhost/<rest>"
 * becomes "/scheme/document-preview/<rest>" (query kept). Anything else is refused: the page
 * reads only what the core serves.
 */
export function schemePathOf(resourceUrl: string): string {
  let url: URL;
  try {
    url = new URL(resourceUrl);
  } catch {
    throw new Error(`Invalid document content address: ${resourceUrl}`);
  }
  if ((url.protocol !== 'http:' && url.protocol !== 'https:') || url.hostname !== SCHEME_HOST || url.port !== '') {
    throw new Error(`Invalid document content address: ${resourceUrl}`);
  }
  return `/scheme/document-preview${url.pathname}${url.search}`;
}

export interface PreviewReadOptions {
  timeoutMs?: number;
  /** Timer seam for tests; the window's timers by default. */
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (id: unknown) => void;
}

/** The whole body of the descriptor's content, as bytes. Request and body share one time limit. */
export async function readPreviewBytes(descriptor: Pick<DocumentPreviewDescriptor, 'resourceUrl'>, options: PreviewReadOptions = {}): Promise<Uint8Array> {
  const shell = typeof window === 'undefined' ? undefined : window.__HALVET_SHELL__;
  if (!shell) throw new Error('Document preview is only available in the desktop app.');
  const path = schemePathOf(descriptor.resourceUrl);
  const setTimer = options.setTimer ?? ((fn, ms) => window.setTimeout(fn, ms));
  const clearTimer = options.clearTimer ?? ((id) => window.clearTimeout(id as number));
  const controller = new AbortController();
  let timedOut = false;
  let expire!: (error: Error) => void;
  const expired = new Promise<never>((_, reject) => (expire = reject));
  const timer = setTimer(() => {
    timedOut = true;
    controller.abort();
    expire(new Error('Timed out while reading document content'));
  }, options.timeoutMs ?? PREVIEW_READ_TIMEOUT_MS);
  expired.catch(() => undefined);
  try {
    const read = (async () => {
      const response = await shell.fetchScheme(path, controller.signal);
      if (!response.ok) throw new Error(`Failed to read document content (HTTP ${response.status})`);
      return new Uint8Array(await response.arrayBuffer());
    })();
    return await Promise.race([read, expired]);
  } catch (error) {
    if (timedOut) throw new Error('Timed out while reading document content');
    throw error;
  } finally {
    clearTimer(timer);
  }
}

/** The content as UTF-8 text; malformed sequences become replacement characters. */
export async function readPreviewText(descriptor: Pick<DocumentPreviewDescriptor, 'resourceUrl'>, options?: PreviewReadOptions): Promise<string> {
  const bytes = await readPreviewBytes(descriptor, options);
  try {
    return new TextDecoder('utf-8', { fatal: false }).decode(bytes);
  } catch (error) {
    throw new Error(`Failed to read document text: ${error instanceof Error ? error.message : String(error)}`);
  }
}

/** Size text over B, KB, MB, GB; whole numbers from 10 up and in bytes, else one decimal. */
export function formatByteSize(value: number): string {
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let size = value;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  const text = size >= 10 || unit === 0 ? String(Math.round(size)) : size.toFixed(1);
  return `${text} ${units[unit]}`;
}

/** A renderer's error line: its prefix and the error's text form ("Error: …" for page errors). */
export function previewFailureText(prefix: string, error: unknown): string {
  return prefix + String(error);
}

/** The available inner size of an element: client size minus padding, never below 0. */
export function availableSize(element: HTMLElement): { width: number; height: number } {
  const style = window.getComputedStyle(element);
  const px = (v: string) => Number.parseFloat(v) || 0;
  return {
    width: Math.max(0, element.clientWidth - px(style.paddingLeft) - px(style.paddingRight)),
    height: Math.max(0, element.clientHeight - px(style.paddingTop) - px(style.paddingBottom)),
  };
}

/**
 * Calls `fn` once now and then at most once per animation frame after any size change of
 * `element` or resize of the window; returns the function that stops watching.
 */
export function watchSize(element: HTMLElement, fn: () => void): () => void {
  let frame: number | null = null;
  const schedule = () => {
    if (frame !== null) return;
    frame = window.requestAnimationFrame(() => {
      frame = null;
      fn();
    });
  };
  const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(schedule);
  observer?.observe(element);
  window.addEventListener('resize', schedule);
  fn();
  return () => {
    observer?.disconnect();
    window.removeEventListener('resize', schedule);
    if (frame !== null) window.cancelAnimationFrame(frame);
  };
}
