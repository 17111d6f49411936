import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { ToolInvocationCard, ToolStatusChip } from '../../../src/app/answer/tools/ToolCards';
import { argumentChips, decodeEscapes, describeTool, humanizeToolName, parseMcpAlias, resolveFilesCallTarget } from '../../../src/app/answer/tools/toolKinds';
import type { ToolInvocation } from '../../../src/app/model/types';

describe('describeTool', () => {
  it.each([
    ['lumetra_fetch__2', { friendlyName: 'Patent Fetch', semanticToolName: 'patent_fetch', isMcp: false, icon: 'download', colour: 'emerald' }],
    ['lumetra_fetch', { friendlyName: 'Patent Fetch', semanticToolName: 'patent_fetch', isMcp: false }],
    ['files', { friendlyName: 'File Operation', behavioralToolName: 'files', icon: 'file' }],
    ['mcp_github__create_issue', { friendlyName: 'Running Create Issue', isMcp: true, metadataChips: ['Server: github', 'Tool: Create Issue'], panelMetaPills: ['Server github', 'Role Unknown'], aliasLabel: 'mcp_github__create_issue', icon: 'robot' }],
    ['mcp_lumetra__patent_fetch', { friendlyName: 'Patent Fetch', isMcp: true, semanticToolName: 'patent_fetch', icon: 'download' }],
    ['mcp___x', { friendlyName: 'Mcp X', isMcp: false, icon: 'terminal', colour: 'slate' }],
    ['custom_tool-name', { friendlyName: 'Custom Tool Name', isMcp: false }],
    ['', { friendlyName: 'Tool Call' }],
  ])('%s', (name, expected) => expect(describeTool(name)).toMatchObject(expected));

  it.each([
    ['discovery', 'Browsing srv tools', 'search'],
    ['INSPECT', 'Inspecting Get Doc', 'info'],
    ['execute', 'Running Get Doc', 'build'],
    ['other', 'Running MCP tool', 'robot'],
  ])('names an MCP call with role %s', (role, friendlyName, icon) => {
    expect(describeTool('call_tool', 'srv', 'get_doc', role)).toMatchObject({ friendlyName, icon, mcpServerName: 'srv', mcpOriginalName: 'Get Doc' });
  });

  it('labels kinds in the interface language', () => {
    expect(describeTool('web_search', null, null, null, 'zh').friendlyName).toBe('网页搜索');
  });

  it.each([
    ['mcp_a__b__3', { server: 'a', tool: 'b' }],
    ['MCP_srv__x', { server: 'srv', tool: 'x' }],
    ['mcp_srv__', null],
    ['mcp_srv__x', { server: 'srv', tool: 'x' }],
    ['mcp_srv_x', null],
  ])('parseMcpAlias(%s)', (name, expected) => expect(parseMcpAlias(name)).toEqual(expected));

  it('humanises names, keeping all-capital words', () => expect(humanizeToolName('get_URL-of_x__4')).toBe('Get URL Of X'));
});

describe('argumentChips', () => {
  it.each([
    ['an empty query hides the semantic query', { query: '', semantic_query: 'x' }, 4, []],
    ['rules in order up to the limit', { count: '7', path: '/a/b', query: 'q  q', url: 'u' }, 3, ['Query: q q', 'URL: u', 'Path: /a/b']],
    ['long texts are cut', { pattern: 'x'.repeat(45) }, 4, [`Pattern: ${'x'.repeat(40)}...`]],
    ['counts of arrays, numbers and numeric texts', { keys: [1, 2], images: 3, limit: ' 5 ', keywords: 'many' }, 4, ['Keys 2', 'Images 3', 'Count 5']],
    ['humanised tool names', { original_name: 'create_issue' }, 4, ['Tool: Create Issue']],
  ])('%s', (_name, args, limit, chips) => expect(argumentChips(args, 'en', limit)).toEqual(chips));
});

describe('status and cards', () => {
  it.each([
    ['call', undefined, 'running', 'Running'],
    ['partial-call', undefined, 'running', 'Running'],
    ['result', { error: 'boom' }, 'error', 'Error'],
    ['result', { error: null, ok: true }, 'done', 'Done'],
    ['result', 'text', 'done', 'Done'],
  ])('state %s with result %j shows %s', (state, result, status, label) => {
    const { container } = render(<ToolStatusChip state={state} result={result} />);
    const chip = container.querySelector('[data-status]');
    expect([chip?.getAttribute('data-status'), chip?.textContent?.replace(/[^A-Za-z]/g, '')]).toEqual([status, label]);
  });

  it('does not mark a card failed for a null error and summarises its result when expanded', async () => {
    const invocation: ToolInvocation = { toolCallId: 'c1', toolName: 'files', state: 'result', args: { path: '/a/b.txt' }, result: { error: null, items: [{ type: 'directory', name: 'd' }] } };
    const { container } = render(<ToolInvocationCard invocation={invocation} />);
    expect(container.querySelector('[data-tool-card]')?.getAttribute('data-failed')).toBe('false');
    expect(screen.getByText('Path: /a/b.txt')).toBeTruthy();
    await userEvent.click(screen.getByRole('button'));
    expect(container.querySelector('[data-result-summary]')?.textContent).toBe('1 item📁 d');
  });

  it('hides the vector search switch of a patent search and summarises arguments without chips', async () => {
    const invocation: ToolInvocation = { toolCallId: 'c2', toolName: 'lumetra_search', state: 'call', args: { Enable_Vector_Search: true, note: 'n'.repeat(60), ids: [1, 2] } };
    render(<ToolInvocationCard invocation={invocation} />);
    expect(screen.getByText(`note: "${'n'.repeat(50)}"..., ids: [2 items]`)).toBeTruthy();
  });
});

describe('resolveFilesCallTarget', () => {
  const call = (id: string, args: unknown, result?: unknown): ToolInvocation => ({ toolCallId: id, toolName: 'files', state: 'result', args, result });

  it.each([
    ['a plain path argument', call('c', { path: 'C:\\w\\a\\b\\c\\d\\e.txt' }), 'args_path', '.../b/c/d/e.txt', 'e.txt'],
    ['the result path', call('c', { path: '@session/x' }, { path: '/w/x' }), 'result_path', '/w/x', 'x'],
    ['its own handles', call('c', { path: '@session/x' }, { path_handles: [{ handle: '@session/x', path: '/w/x.md' }] }), 'result_path_handles', '/w/x.md', 'x.md'],
    ['an earlier call', call('c', { path_ref: '@tool:up:out/r.md' }), 'upstream_path_handles', '/w/out/r.md', 'r.md'],
    ['nothing', call('c', { path: '@session/y' }), 'fallback_ref', '@session/y', '@session/y'],
  ])('resolves through %s', (_name, invocation, source, shortPath, basename) => {
    const upstream = call('up', {}, { path_handles: [{ handle: '@tool:up:out/r.md', path: '/w/out/r.md' }] });
    expect(resolveFilesCallTarget(invocation, new Map([['up', upstream]]))).toMatchObject({ source, shortPath, basename });
  });

  it('ignores other tools and calls without a path', () => {
    expect(resolveFilesCallTarget({ toolCallId: 'c', toolName: 'bash', state: 'result', args: { path: '/a' } }, new Map())).toBeNull();
    expect(resolveFilesCallTarget(call('c', {}), new Map())).toBeNull();
  });
});

describe('decodeEscapes', () => {
  it.each([
    ['C:\\Users\\me\\x', 'C:\\Users\\me\\x'],
    ['a\\nb\\tc', 'a\nb\tc'],
    ['\\u4e2d\\r\\nx', '中\nx'],
    ['\\\\u0041', '\\A'],
    ['double \\\\n', 'double \\\n'],
  ])('%j', (input, output) => expect(decodeEscapes(input)).toBe(output));
});
