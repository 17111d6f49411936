// The "@" mention picker of the composer: the token at the caret, its suggestions and the
// text that applying a row writes.

export type MentionScope = 'all' | 'skill' | 'mcp';

export interface MentionToken {
  tokenStart: number;
  tokenEnd: number;
  rawQuery: string;
  query: string;
  scope: MentionScope;
}

export interface MentionCatalogEntry {
  kind: 'skill' | 'mcp';
  name: string;
  alias: string | null;
  description: string;
  source: string;
  status: string;
  disabled: boolean;
}

export type MentionRow = { type: 'scope'; scope: 'skill' | 'mcp' } | { type: 'candidate'; entry: MentionCatalogEntry };

export const MENTION_QUERY_LIMIT = 120;
export const MENTION_BLUR_CLOSE_MS = 120;

const TRIGGERS = new Set(['@', '＠']);
const BOUNDARIES = new Set(['(', ')', '[', ']', '{', '}', '"', "'", '`', '.', ',', '!', '?']);
const isBoundary = (ch: string | undefined) => ch === undefined || /\s/.test(ch) || BOUNDARIES.has(ch);

/** The mention token that ends at the caret, or none. */
export function findMentionToken(text: string, caret: number): MentionToken | null {
  const end = Math.max(0, Math.min(text.length, Number.isFinite(caret) ? caret : text.length));
  let i = end - 1;
  while (i >= 0 && !isBoundary(text[i]) && !TRIGGERS.has(text[i]!)) i--;
  const start = i >= 0 && TRIGGERS.has(text[i]!) ? i : i + 1;
  if (!TRIGGERS.has(text[start] ?? '')) return null;
  const rawQuery = text.slice(start + 1, end);
  if (rawQuery.length > MENTION_QUERY_LIMIT || /[/\\\s@＠]/.test(rawQuery)) return null;
  const lower = rawQuery.toLowerCase();
  let scope: MentionScope = 'all';
  let query = rawQuery;
  if (lower.startsWith('skill:')) {
    scope = 'skill';
    query = rawQuery.slice('skill:'.length);
  } else if (lower.startsWith('mcp:')) {
    scope = 'mcp';
    query = rawQuery.slice('mcp:'.length);
  }
  return { tokenStart: start, tokenEnd: end, rawQuery, query, scope };
}

export function mentionRows(token: MentionToken | null, catalog: readonly MentionCatalogEntry[]): MentionRow[] {
  if (!token) return [];
  if (token.scope === 'all') return [{ type: 'scope', scope: 'skill' }, { type: 'scope', scope: 'mcp' }];
  const needle = token.query.trim().toLowerCase();
  return catalog
    .filter((entry) => entry.kind === token.scope)
    .filter((entry) => needle === '' || [entry.name, entry.alias ?? '', entry.description, entry.source].join(' ').toLowerCase().includes(needle))
    .map((entry) => ({ type: 'candidate', entry }));
}

/** The text and caret after a row replaced the token. */
export function applyMentionRow(text: string, token: MentionToken, row: MentionRow): { text: string; caret: number } {
  const insert = row.type === 'scope' ? `@${row.scope}:` : `@${row.entry.kind}:${row.entry.name} `;
  return { text: text.slice(0, token.tokenStart) + insert + text.slice(token.tokenEnd), caret: token.tokenStart + insert.length };
}

/** The highlight after a key: arrows wrap; out of range is pulled back to the last row. */
export function moveHighlight(index: number, rowCount: number, step: 1 | -1): number {
  if (rowCount <= 0) return 0;
  return (((index + step) % rowCount) + rowCount) % rowCount;
}

export const clampHighlight = (index: number, rowCount: number) => (rowCount <= 0 ? 0 : Math.min(index, rowCount - 1));

/** The catalog rows of the skill and MCP tool lists. */
export function buildMentionCatalog(
  skills: readonly { name: string; alias?: string | null; description?: string | null; source?: string | null; status?: string | null }[],
  tools: readonly { name: string; description?: string | null; server_name?: string | null; source?: string | null; status?: string | null; can_use?: boolean | null }[],
): MentionCatalogEntry[] {
  const skillRows: MentionCatalogEntry[] = skills.map((s) => ({
    kind: 'skill',
    name: s.name,
    alias: s.alias?.trim() || null,
    description: s.description ?? '',
    source: s.source ?? '',
    status: s.status ?? '',
    disabled: s.status === 'disabled',
  }));
  const toolRows: MentionCatalogEntry[] = tools.map((t) => ({
    kind: 'mcp',
    name: t.name,
    alias: null,
    description: t.description ?? '',
    source: t.source ?? t.server_name ?? '',
    status: t.status ?? '',
    disabled: t.can_use === false,
  }));
  return [...skillRows, ...toolRows];
}
