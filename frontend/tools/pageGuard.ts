// Build check of the pages against the content security policy the program serves them
// with: no inline script or event handler, and no script, style sheet or font from
// outside the program's own origin.
import type { Plugin } from 'vite';

const EXTERNAL = /^\s*(?:[a-z][a-z0-9+.-]*:|\/\/)/i;
const ALLOWED_SCHEMES = /^\s*data:/i;

function isExternal(address: string): boolean {
  return EXTERNAL.test(address) && !ALLOWED_SCHEMES.test(address);
}

function attribute(tag: string, name: string): string | undefined {
  const match = new RegExp(`\\s${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i').exec(tag);
  return match ? (match[1] ?? match[2] ?? match[3]) : undefined;
}

/** What in one built file breaks the policy; empty when nothing does. */
export function findPageViolations(fileName: string, text: string): string[] {
  const found: string[] = [];
  if (fileName.endsWith('.html')) {
    for (const match of text.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
      const src = attribute(match[0].slice(0, match[0].indexOf('>') + 1), 'src');
      if (src === undefined) {
        found.push(`${fileName}: inline script`);
      } else if (isExternal(src)) {
        found.push(`${fileName}: script from outside: ${src}`);
      }
    }
    for (const match of text.matchAll(/<[a-z][^>]*\son[a-z]+\s*=/gi)) {
      found.push(`${fileName}: inline event handler in ${match[0].slice(0, 40)}`);
    }
    for (const match of text.matchAll(/<link\b[^>]*>/gi)) {
      const href = attribute(match[0], 'href');
      if (href !== undefined && isExternal(href)) found.push(`${fileName}: link to outside: ${href}`);
    }
  }
  if (fileName.endsWith('.css') || fileName.endsWith('.html')) {
    for (const match of text.matchAll(/url\(\s*(["']?)([^"')]*)\1\s*\)/gi)) {
      if (isExternal(match[2])) found.push(`${fileName}: resource from outside: ${match[2]}`);
    }
    for (const match of text.matchAll(/@import\s+(["'])([^"']*)\1/gi)) {
      if (isExternal(match[2])) found.push(`${fileName}: style sheet from outside: ${match[2]}`);
    }
  }
  return found;
}

export function pageGuard(): Plugin {
  return {
    name: 'halvet-page-guard',
    apply: 'build',
    enforce: 'post',
    generateBundle(_options, bundle) {
      const found: string[] = [];
      for (const output of Object.values(bundle)) {
        if (output.type !== 'asset') continue;
        const text = typeof output.source === 'string' ? output.source : new TextDecoder().decode(output.source);
        found.push(...findPageViolations(output.fileName, text));
      }
      if (found.length > 0) this.error(`the pages break the content security policy:\n${found.join('\n')}`);
    },
  };
}
