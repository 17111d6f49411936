import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import type { ProgressItem } from '../../../src/app/model/types';
import ToolResultPanel, { rawJsonText } from '../../../src/panels/toolResult/ToolResultPanel';
import { describeEntry, fileSizeText, invocationOf, outputFilePath, quickFacts, sectionTitles, statusOf } from '../../../src/panels/toolResult/toolResultModel';
import { ContextReceiptView, patentFetchSummary, StructuredValue } from '../../../src/panels/toolResult/valueViews/ValueViews';
import { cleanResult, discoverPathCards, filesCommandPreview } from '../../../src/panels/toolResult/valueViews/values';
import { installFakeBridge } from '../../support/fakeBridge';

// Generous waits: the views render on a machine shared with native builds.
const SLOW = { timeout: 10_000 };

const call = (over: Partial<ProgressItem>): ProgressItem => ({ type: 'tool', toolName: 'files', toolCallId: 'c1', timestamp: 1, status: 'completed', args: {}, ...over });

describe('tool result model', () => {
  it.each([
    { status: 'completed', result: { status: ' Partial ' }, label: 'Partial' },
    { status: 'running', result: { status: 'error' }, label: 'Result Failed' },
    { status: 'failed', result: { status: 'error' }, label: 'Failed' },
    { status: 'running', result: { status: 'partial' }, label: 'Working...' },
    { status: 'completed', result: {}, label: 'Done' },
  ])('$status with result status $result.status reads $label', ({ status, result, label }) => {
    expect(statusOf(call({ status, result })).label).toBe(label);
  });

  it.each([
    { action: 'read', path: null },
    { action: 'write', path: '/home/ana/out/report.md' },
    { action: 'append', path: '/home/ana/out/report.md' },
  ])('a files $action previews $path', ({ action, path }) => {
    const entry = call({ args: { action, path: '/home/ana/out/report.md' } });
    expect(outputFilePath(entry, invocationOf(entry))).toBe(path);
  });

  const facts = (entry: ProgressItem) => quickFacts(entry, entry.toolName ?? '', invocationOf(entry), 'en').map((f) => `${f.label}: ${f.value}`);

  it('shows a matched count of 0 and then no total; keeps five of seven facts', () => {
    expect(facts(call({ toolName: 'web_search', result: { matched_total: 0, total: 40 } }))).toEqual(['Matched: 0']);
    const seven = call({ toolName: 'web_search', step: 3, args: { query: 'q', keywords: 'k', url: 'https://example.com/x', action: 'find' }, result: { matched_total: 2, success_count: 1, downloaded: 1 } });
    expect(facts(seven)).toEqual(['Query: q', 'Keywords: k', 'Host: example.com', 'Action: find', 'Matched: 2']);
  });

  it.each([
    [1536, '1.5 KB'],
    [10240, '10 KB'],
    [500, '500 B'],
  ])('file size %d reads %s', (bytes, text) => {
    expect(fileSizeText(bytes)).toBe(text);
  });

  it.each([
    ['install', 'Installation result'],
    ['disable', 'Status update result'],
    ['list_servers', 'Server list'],
    ['something', 'MCP result'],
  ])('the mcp tool titles its %s result %s', (action, title) => {
    const entry = call({ toolName: 'mcp', args: { action }, result: {} });
    expect(sectionTitles(entry, describeEntry(entry, 'en'))).toEqual({ input: 'MCP request', result: title });
  });

  it('a scheduler call without a time shows no Run at or Delay fact', () => {
    expect(facts(call({ toolName: 'scheduler', args: { trigger_mode: 'after_minutes', after_minutes: 0 }, result: { status: 'created' } }))).toEqual(['Trigger: Delay trigger', 'Status: Created']);
  });
});

describe('value views', () => {
  it('takes path fields out of the detail value and keeps plain texts', () => {
    const result = { report_path: '@session/notes.md', note: '@session/notes.md', path_handles: [{ handle: 'h' }], nested: { file_path: '/tmp/a.txt' }, count: 2 };
    expect(cleanResult(result)).toEqual({ note: '@session/notes.md', count: 2 });
    expect(discoverPathCards(result).map((c) => [c.title, c.path])).toEqual([
      ['File', '@session/notes.md'],
      ['File', '/tmp/a.txt'],
    ]);
  });

  it('keeps one card per folder, the one of smaller priority', () => {
    const cards = discoverPathCards({ path: 'C:\\work\\out\\', bundle_dir: 'C:/work/out' });
    expect(cards.map((c) => [c.sourceKey, c.title, c.kind])).toEqual([['bundle_dir', 'Search Result Folder', 'directory']]);
  });

  it.each([
    [{ action: 'read', path: 'notes/my file.md' }, 'files read --path-ref "notes/my file.md"'],
    [{ action: 'read', path: 'a/b_c.d:1@x%+=,-' }, 'files read --path-ref a/b_c.d:1@x%+=,-'],
    [{ action: 'write', path_ref: '@session/x', path: 'ignored', content: 'hello', lines: 3, recursive: false }, 'files write --path-ref @session/x --lines 3 --recursive false --content "<5 chars>"'],
    [{ action: 'grep', pattern: 'a"$`\\', content_redacted: true }, 'files grep --pattern "a\\"\\$\\`\\\\" --content "<redacted>"'],
    [{ path: 'x' }, null],
  ])('command preview of %j', (args, line) => {
    expect(filesCommandPreview(args)).toBe(line);
  });

  it('shows eight of nine fields, numbered chips and numbered lists', () => {
    const nine = Object.fromEntries(Array.from({ length: 9 }, (_, i) => [`field_${i}`, i]));
    render(<StructuredValue value={{ ...nine }} settings={{ language: 'en' }} />);
    expect(screen.getByText('Field 7')).toBeTruthy();
    expect(screen.queryByText('Field 8')).toBeNull();
    fireEvent.click(screen.getByText('Show 1 more field'));
    expect(screen.getByText('Field 8')).toBeTruthy();
    const chips = render(<StructuredValue value={['a', 'b', 'c']} settings={{ language: 'en' }} />);
    expect(chips.container.querySelector('[data-value="chips"]')?.textContent).toBe('1. a2. b3. c');
    const list = render(<StructuredValue value={[{ k: 1 }]} settings={{ language: 'en' }} />);
    expect(list.container.querySelector('[data-value="list"]')).toBeTruthy();
  });

  it('a nested record card, the same object on top a table', () => {
    const record = { patent_id: 'CN1', title: 'Widget', url: 'https://example.com/p' };
    const nested = render(<StructuredValue value={{ hit: record }} settings={{ language: 'en' }} />);
    expect(nested.container.querySelector('[data-value="record"]')).toBeTruthy();
    const top = render(<StructuredValue value={record} settings={{ language: 'en' }} />);
    expect(top.container.querySelector('[data-value="record"]')).toBeNull();
  });

  it('a receipt with a prompt view hides the derived and raw sections', () => {
    const receipt = { mode: 'tool_result_v2', tool_name: 'web_fetch', prompt_view: 'short view', derived: 'd', raw_payload: 'r' };
    const view = render(<ContextReceiptView result={receipt} settings={{ language: 'en' }} />);
    expect(within(view.container).getByText('Prompt View')).toBeTruthy();
    expect(within(view.container).queryByText('Derived Summary')).toBeNull();
    expect(within(view.container).queryByText('Raw Payload')).toBeNull();
    view.unmount();
    const bare = render(<ContextReceiptView result={{ ...receipt, prompt_view: undefined }} settings={{ language: 'en' }} />);
    expect(within(bare.container).getByText('Derived Summary')).toBeTruthy();
  });

  it.each([
    {
      name: 'results with statuses',
      result: { success_count: 2, failed_count: 1, results: [{ patent_number: 'A', status: 'ok' }, { patent_number: 'B', status: 'failed' }, { patent_number: 'C' }, { patent_number: 'D', success: false }] },
      counts: [3, 2, 1],
      good: ['A', 'C'],
      bad: ['B'],
    },
    {
      name: 'items and failed items when results are empty',
      result: { total: 9, results: [], items: [{ patent_number: 'E' }, { patent_number: 'F', success: false }], failed_items: [{ input_key: 'G' }] },
      counts: [9, 0, 0],
      good: ['E'],
      bad: ['G'],
    },
  ])('patent fetch summary: $name', ({ result, counts, good, bad }) => {
    const summary = patentFetchSummary(result);
    expect([summary.total, summary.success, summary.failed]).toEqual(counts);
    expect(summary.good.map((r) => r.patent_number)).toEqual(good);
    expect(summary.bad.map((r) => r.patent_number ?? r.input_key)).toEqual(bad);
  });

  it('names a result that cannot be written as JSON', () => {
    const loop: Record<string, unknown> = {};
    loop.self = loop;
    expect(rawJsonText(loop)).toMatch(/^Unable to stringify JSON: /);
  });
});

describe('tool result panel', () => {
  it('shows a write call done with its facts and the written text', async () => {
    const core = installFakeBridge();
    core.answer('read_file_content', 'hello from the file');
    const entry = call({ args: { action: 'write', path: '/home/ana/s/notes.txt', content: 'hello from the file' }, result: { path: '/home/ana/s/notes.txt', bytes_written: 19 } });
    render(<ToolResultPanel uiLanguage="en" entry={entry} sessionId="s1" onClose={() => undefined} />);
    expect(screen.getByTestId('tool-status').textContent).toBe('Done');
    expect(screen.getByTestId('command-preview').textContent).toBe('files write --path-ref /home/ana/s/notes.txt --content "<19 chars>"');
    expect((await screen.findByTestId('file-preview', {}, SLOW)).textContent).toBe('hello from the file');
    expect(core.callsOf('read_file_content')[0]).toMatchObject({ path: '/home/ana/s/notes.txt', sessionId: 's1' });
    expect(screen.getByText('Created file preview')).toBeTruthy();
  });

  it('shows a read call without a preview and a failed call with its error', () => {
    installFakeBridge();
    const read = render(<ToolResultPanel uiLanguage="en" entry={call({ args: { action: 'read', path: '/a/b.txt' }, result: { content: 'x' } })} sessionId="s1" onClose={() => undefined} />);
    expect(screen.queryByText('Created file preview')).toBeNull();
    read.unmount();
    render(<ToolResultPanel uiLanguage="en" entry={call({ status: 'failed', args: { action: 'read', path: '/a/b.txt' }, result: { error: 'No such file' } })} sessionId="s1" onClose={() => undefined} />);
    expect(screen.getByText('Error summary')).toBeTruthy();
    expect(screen.getAllByText('No such file').length).toBeGreaterThan(0);
  });
});
