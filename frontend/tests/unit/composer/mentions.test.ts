// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { applyMentionRow, buildMentionCatalog, findMentionToken, mentionRows, moveHighlight } from '../../../src/app/composer/mentions';

describe('mention token at the caret', () => {
  it.each([
    ['see @skill:nov', { scope: 'skill', query: 'nov', tokenStart: 4 }],
    ['mail a@b', { scope: 'all', query: 'b', tokenStart: 6 }],
    ['(@mc', { scope: 'all', query: 'mc', tokenStart: 1 }],
    ['@', { scope: 'all', query: '' }],
    ['x ＠MCP:fetch', { scope: 'mcp', query: 'fetch' }],
    ['@path/to', null],
    ['@a\\b', null],
    ['@a@b', { query: 'b' }],
    ['no trigger', null],
    ['@ spaced', null],
    [`@${'q'.repeat(121)}`, null],
  ])('%j', (text, expected) => {
    const token = findMentionToken(text, text.length);
    if (expected === null) expect(token).toBeNull();
    else expect(token).toMatchObject(expected);
  });

  it('a query of exactly 120 characters is still a token', () => {
    expect(findMentionToken(`@${'q'.repeat(120)}`, 121)?.query).toHaveLength(120);
  });
});

describe('suggestions and applying rows', () => {
  const catalog = buildMentionCatalog(
    [
      { name: 'novelty-screen', alias: ' Novelty ', description: 'Pre-screen claims', source: 'official', status: 'active' },
      { name: 'old-skill', description: 'Legacy', source: 'user', status: 'disabled' },
    ],
    [{ name: 'fetch_url', description: 'Fetch a page', server_name: 'web', status: 'ready', can_use: false }],
  );

  it('the trigger alone offers two scope rows; the skill row opens the candidates', () => {
    const token = findMentionToken('@', 1)!;
    const rows = mentionRows(token, catalog);
    expect(rows).toEqual([{ type: 'scope', scope: 'skill' }, { type: 'scope', scope: 'mcp' }]);
    const applied = applyMentionRow('@', token, rows[0]!);
    expect(applied).toEqual({ text: '@skill:', caret: 7 });
    const next = mentionRows(findMentionToken(applied.text, applied.caret), catalog);
    expect(next.map((r) => r.type === 'candidate' && r.entry.name)).toEqual(['novelty-screen', 'old-skill']);
  });

  it('candidates match name, alias, description and source; applying writes the name and a blank', () => {
    const token = findMentionToken('use @skill:legacy now', 'use @skill:legacy'.length)!;
    const rows = mentionRows(token, catalog);
    expect(rows).toHaveLength(1);
    const row = rows[0]!;
    expect(row.type === 'candidate' && row.entry.disabled).toBe(true);
    expect(applyMentionRow('use @skill:legacy now', token, row)).toEqual({ text: 'use @skill:old-skill  now', caret: 'use @skill:old-skill '.length });
    expect(mentionRows(findMentionToken('@mcp:web', 8), catalog)).toHaveLength(1);
  });

  it('the highlight wraps both ways', () => {
    expect(moveHighlight(1, 2, 1)).toBe(0);
    expect(moveHighlight(0, 2, -1)).toBe(1);
  });
});
