// Opening addresses outside the program: web, mail and phone links go to the system's
// default handler; one kind of search-service link is rewritten first.
import { errorMessageOf } from './errors';
import { SEARCH_WEB_HOST } from './siteSettings';

const FIGURES = /^#\/fulltext'figures(?=[/?]|$)/i;
const PREFIX_REWRITES: [RegExp, string][] = [
  [/^#\/fullText'figures\/\?/i, '#/fullText?'],
  [/^#\/fullText'figures\?/i, '#/fullText?'],
  [/^#\/fullText'figures\//i, '#/fullText/'],
  [/^#\/fullText'figures/i, '#/fullText'],
];

/** The figures page of a patent on the search service becomes its full-text page. */
export function rewriteSearchServiceLink(address: string, searchHost = SEARCH_WEB_HOST): string {
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return address;
  }
  if (url.hostname.toLowerCase() !== searchHost.toLowerCase() || !FIGURES.test(url.hash)) return address;
  const query = url.hash.includes('?') ? url.hash.slice(url.hash.indexOf('?') + 1) : '';
  const params = new URLSearchParams(query);
  const patentId = (params.get('patentId') || params.get('patentid') || '').trim();
  const hash = patentId !== ''
    ? `#/fullText?patentId=${encodeURIComponent(patentId)}`
    : PREFIX_REWRITES.reduce<string | null>((done, [from, to]) => done ?? (from.test(url.hash) ? url.hash.replace(from, to) : null), null) ?? url.hash;
  const at = address.indexOf('#');
  return (at < 0 ? address : address.slice(0, at)) + hash;
}

/** Opens an address with the system's default handler (else a new tab without opener). */
export async function openExternalUrl(address: string): Promise<void> {
  const trimmed = address.trim();
  if (trimmed === '' || typeof window === 'undefined') return;
  const target = rewriteSearchServiceLink(trimmed);
  const shell = window.__HALVET_SHELL__;
  if (shell) {
    try {
      await shell.shell('shell', 'open', { path: target });
      return;
    } catch (error) {
      console.error('Failed to open URL in external browser:', errorMessageOf(error));
    }
  }
  window.open(target, '_blank', 'noopener,noreferrer');
}
