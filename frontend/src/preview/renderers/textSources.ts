// Preparing text documents for display: Markdown front matter and relative references of
// downloaded documents, link targets on click, and the base of a downloaded HTML page.

const FENCE_LINE = /^[\t ]*(`{3,}|~{3,})/;
const DELIMITER = /^---[ \t]*$/;
const FRONT_MATTER_KEY = /^[A-Za-z_][A-Za-z0-9_.-]*\s*:/;

/** Removes a leading front-matter block (a "---" block with at least one "key:" line). */
export function stripFrontMatter(text: string): string {
  const bom = text.startsWith('\uFEFF') ? '\uFEFF' : '';
  const body = text.slice(bom.length);
  const firstBreak = body.search(/\r?\n/);
  if (firstBreak < 0 || !DELIMITER.test(body.slice(0, firstBreak))) return text;
  const lines: string[] = [];
  let at = firstBreak + (body[firstBreak] === '\r' ? 2 : 1);
  while (at <= body.length) {
    const rest = body.slice(at);
    const match = /\r?\n/.exec(rest);
    const line = match ? rest.slice(0, match.index) : rest;
    const next = match ? at + match.index + match[0].length : body.length;
    if (DELIMITER.test(line)) {
      const meaningful = lines.some((inner) => {
        const trimmed = inner.trim();
        return trimmed !== '' && !trimmed.startsWith('#') && FRONT_MATTER_KEY.test(trimmed);
      });
      return meaningful ? bom + body.slice(next) : text;
    }
    lines.push(line);
    if (!match) break;
    at = next;
  }
  return text;
}

const SCHEME = /^[A-Za-z][A-Za-z0-9+.-]*:/;

/** A reference resolved against `base`; left alone when empty, an anchor, protocol-relative, absolute or unresolvable. */
export function rebaseReference(target: string, base: string): string {
  const trimmed = target.trim();
  if (trimmed === '' || trimmed.startsWith('#') || trimmed.startsWith('//') || SCHEME.test(trimmed)) return target;
  try {
    return new URL(trimmed, base).toString();
  } catch {
    return target;
  }
}

// ![alt](target "title") with an optional <target>; src="…" and href='…' in raw HTML.
const IMAGE = /(!\[[^\]]*\]\(\s*)(<[^>]*>|[^\s)]+)((?:\s+(?:"[^"]*"|'[^']*'|\([^)]*\)))?\s*\))/g;
const ATTRIBUTE = /(\b(?:src|href)\s*=\s*)("([^"]*)"|'([^']*)')/gi;

function rebaseLine(line: string, base: string): string {
  const images = line.replace(IMAGE, (_all, head: string, target: string, tail: string) => {
    const angled = target.startsWith('<') && target.endsWith('>');
    const inner = angled ? target.slice(1, -1) : target;
    const rebased = rebaseReference(inner, base);
    return head + (angled ? `<${rebased}>` : rebased) + tail;
  });
  return images.replace(ATTRIBUTE, (_all, head: string, _quoted: string, double: string | undefined, single: string | undefined) => {
    const quote = double !== undefined ? '"' : "'";
    return `${head}${quote}${rebaseReference(double ?? single ?? '', base)}${quote}`;
  });
}

/** Rebases image targets and src/href values against `base`, outside fenced code blocks. */
export function rebaseMarkdownReferences(text: string, base: string): string {
  let fence: { char: string; length: number } | null = null;
  return text
    .split('\n')
    .map((line) => {
      const match = FENCE_LINE.exec(line);
      if (match) {
        const run = match[1];
        if (fence === null) fence = { char: run[0], length: run.length };
        else if (run[0] === fence.char && run.length >= fence.length) fence = null;
        return line;
      }
      return fence === null ? rebaseLine(line, base) : line;
    })
    .join('\n');
}

/** The Markdown as shown: front matter removed, references rebased for a downloaded document. */
export function prepareMarkdownSource(text: string, sourceUrl: string | undefined): string {
  const stripped = stripFrontMatter(text);
  return sourceUrl ? rebaseMarkdownReferences(stripped, sourceUrl) : stripped;
}

const OPENED_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

/**
 * What a clicked Markdown link opens: an address for the user's browser or mail or phone
 * application, 'anchor' for an in-page jump the page handles itself, or null for nothing.
 */
export function markdownLinkTarget(href: string, sourceUrl: string | undefined): string | 'anchor' | null {
  const trimmed = href.trim();
  if (trimmed === '' || trimmed.startsWith('#')) return 'anchor';
  let resolved: URL;
  try {
    if (sourceUrl) resolved = new URL(trimmed, sourceUrl);
    else if (trimmed.startsWith('//')) resolved = new URL(`https:${trimmed}`);
    else resolved = new URL(trimmed);
  } catch {
    return null;
  }
  return OPENED_SCHEMES.has(resolved.protocol) ? resolved.toString() : null;
}

const HEAD_OPEN = /<head(?=[\s>/])[^>]*>/i;

function escapeAttribute(value: string): string {
  return value.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

/** A downloaded page with its base: right after the first head tag, else in front of the text. */
export function withBaseElement(html: string, sourceUrl: string | undefined): string {
  if (!sourceUrl) return html;
  const base = `<base href="${escapeAttribute(sourceUrl)}">`;
  const match = HEAD_OPEN.exec(html);
  if (!match) return base + html;
  const end = match.index + match[0].length;
  return html.slice(0, end) + base + html.slice(end);
}
