import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { McpServerItem } from '../../../src/app/clients/mcp';
import { SidebarMcpDrawer } from '../../../src/drawers/McpDrawer';
import { mcpActionError, mcpDescription, mcpErrorText, mcpLastChecked, mcpMetaText, mcpSections, mcpStatusText, mcpTransportText } from '../../../src/drawers/mcpCards';
import { deferred, flushPromises, installFakeBridge, type Deferred } from '../../support/fakeBridge';
import { EMPTY_MCP_FORM, mcpFormToRequest, parseMcpConfigJson, type McpInstallForm } from '../../../src/drawers/mcpInstallForm';

const server = (over: Partial<McpServerItem> = {}): McpServerItem => ({
  name: 'git',
  source: 'user',
  transport: 'stdio',
  launcher: 'npx',
  description: '',
  status: 'active',
  enabled: true,
  can_delete: true,
  pinned: false,
  tool_count: 2,
  last_checked_at: undefined,
  last_error: undefined,
  tools: [],
  ...over,
});
const tool = (name: string, description = '') => ({ name, original_name: name, description, status: 'active', can_use: true });

const settle = () => act(async () => {
  await flushPromises(30);
});

describe('MCP server cards', () => {
  it.each<[string, Partial<McpServerItem>, string]>([
    ['its own description, first line without heading marks', { description: '## Git tools\nmore' }, 'Feature: Git tools'],
    ['a description naming only the transport falls back to two tools', { transport: 'streamable_http', description: 'Streamable HTTP Server', tools: [tool('a', 'Reads'), tool('b'), tool('c', 'x')] }, 'Feature: Reads, b'],
    ['the raw transport word counts as well', { description: 'stdio transport', tools: [tool('a', '-'), tool('a')] }, 'Feature: a'],
    ['nothing at all', { description: '—' }, '-'],
    ['already prefixed', { description: 'Feature: search' }, 'Feature: search'],
  ])('description: %s', (_name, over, text) => expect(mcpDescription(server(over), 'en').text).toBe(text));

  it('joins tool texts with the ideographic comma outside English and keeps the full texts as tooltip', () => {
    const d = mcpDescription(server({ tools: [tool('a', 'one\ntwo'), tool('b', 'three')] }), 'zh');
    expect(d).toEqual({ text: '功能：one、three', title: '功能：one\ntwo\n\nthree' });
  });

  it.each<[Partial<McpServerItem>, string, string]>([
    [{ transport: 'stdio', launcher: 'npx', source: 'workspace' }, 'STDIO · NPX', 'User · 2 tools'],
    [{ transport: 'stdio', launcher: 'command', source: ' Local ' }, 'STDIO · Command', 'User · 2 tools'],
    [{ transport: 'stdio', launcher: undefined, source: 'builtin' }, 'STDIO', 'Official · 2 tools'],
    [{ transport: 'streamable_http', launcher: 'npx', source: 'official', tool_count: 0 }, 'Streamable HTTP', 'Official · 0 tools'],
    [{ transport: 'sse' }, 'sse', 'User · 2 tools'],
  ])('transport and meta of %j', (over, transport, meta) => {
    expect(mcpTransportText(server(over))).toBe(transport);
    expect(mcpMetaText(server(over))).toBe(meta);
  });

  it('status, last check and error texts', () => {
    expect(['active', 'disabled', 'partial', 'broken'].map((status) => mcpStatusText(status))).toEqual(['Status: enabled', 'Status: disabled', 'Status: partially enabled', 'Status: broken']);
    expect(mcpLastChecked('2026-03-05T10:11:12.345+08:00')).toBe('Last checked: 2026-03-05T10:11:12');
    expect(mcpLastChecked('2026-03-05 10:11:12Z')).toBe('Last checked: 2026-03-05 10:11:12');
    expect(mcpLastChecked('  ')).toBeNull();
    expect(mcpErrorText('call failed: MCP_AUTH_REQUIRED', 'en')).toBe('Sign in to your Lumetra account or configure a Lumetra API Key to use this MCP.');
    expect(mcpErrorText('Initialize Response Missing Result', 'en')).toContain('MCP initialization failed');
    expect(mcpErrorText('connection refused', 'en')).toBe('connection refused');
    // A raw error is shown in English and replaced by the action's fallback in the other languages.
    expect(mcpActionError('connection refused', 'en', 'Failed.')).toBe('connection refused');
    expect(mcpActionError('connection refused', 'zh', 'Failed.')).toBe('Failed.');
    expect(mcpActionError('', 'en', 'Failed.')).toBe('Failed.');
  });

  it('sections: official pinned first in the core order, then user; empty sections left out', () => {
    const list = [server({ name: 'u1' }), server({ name: 'o1', source: 'official' }), server({ name: 'o2', source: 'official', pinned: true }), server({ name: 'o3', source: 'x' })];
    expect(mcpSections(list).map((s) => [s.title, s.servers.map((x) => x.name)])).toEqual([
      ['Official', ['o2', 'o1', 'o3']],
      ['User', ['u1']],
    ]);
    expect(mcpSections([server({ source: 'official' })]).map((s) => s.title)).toEqual(['Official']);
  });
});

describe('MCP servers drawer', () => {
  it('lists the servers, counts the enabled ones, and a failed switch moves back and shows the core\'s text on its card', async () => {
    const core = installFakeBridge()
      // The core's list rows leave the tools out.
      .answer('sidebar_list_mcp_servers', { servers: [server({ name: 'git' }), server({ name: 'docs', enabled: false, status: 'disabled', source: 'official', can_delete: false })].map(({ tools: _tools, ...row }) => row) })
      .fail('sidebar_set_mcp_server_enabled', 'COMMAND_NOT_AVAILABLE: sidebar_set_mcp_server_enabled is not available yet');
    render(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} />);
    await settle();
    expect(screen.getByText('Enabled 1/2')).toBeTruthy();
    const git = screen.getByText('git').closest('article')!;
    expect(within(git).getByText('Delete')).toBeTruthy();
    expect(within(screen.getByText('docs').closest('article')!).queryByText('Delete')).toBeNull();
    const toggle = within(git).getByRole('button', { name: 'git' });
    fireEvent.click(toggle);
    // The switch moves at once and waits for the core.
    expect(toggle.getAttribute('aria-pressed')).toBe('false');
    expect((toggle as HTMLButtonElement).disabled).toBe(true);
    await settle();
    expect(within(git).getByRole('alert').textContent).toBe('COMMAND_NOT_AVAILABLE: sidebar_set_mcp_server_enabled is not available yet');
    expect(toggle.getAttribute('aria-pressed')).toBe('true');
    expect((toggle as HTMLButtonElement).disabled).toBe(false);
    expect(core.callsOf('sidebar_set_mcp_server_enabled')).toEqual([{ name: 'git', enabled: false }]);
  });

  it('signed out, a built-in server reads "Sign in to use", shows no error and is not counted as enabled', async () => {
    const rows = [server({ name: 'lumetra', source: 'official', pinned: true, last_error: 'HTTP 401 from the gateway' }), server({ name: 'git' })];
    installFakeBridge().answer('sidebar_list_mcp_servers', { servers: rows });
    const view = render(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} makerSignedOut />);
    await settle();
    expect(screen.getByText('Enabled 1/2')).toBeTruthy();
    const card = () => screen.getByText('lumetra').closest('article')!;
    expect(within(card()).getByTestId('mcp-server-status').textContent).toBe('Sign in to use');
    expect(within(card()).queryByText(/401/)).toBeNull();
    view.rerender(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} makerSignedOut={false} />);
    expect(screen.getByText('Enabled 2/2')).toBeTruthy();
    expect(within(card()).getByTestId('mcp-server-status').textContent).not.toBe('Sign in to use');
  });

  it('delete asks first, then deletes, reloads and reports the change; a refusal stays in the dialog', async () => {
    let listed = [server({ name: 'git' }), server({ name: 'web' })];
    const core = installFakeBridge().on('sidebar_list_mcp_servers', () => ({ servers: listed }));
    let refuse = true;
    core.on('sidebar_delete_mcp_server', (args) => {
      if (refuse) throw 'server is busy';
      listed = listed.filter((s) => s.name !== args.name);
      return { ok: true };
    });
    const onChanged = vi.fn();
    render(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} onChanged={onChanged} />);
    await settle();
    fireEvent.click(within(screen.getByText('git').closest('article')!).getByText('Delete'));
    const dialog = await screen.findByRole('alertdialog');
    expect(dialog.textContent).toContain('After deleting MCP server "git", it will be removed from the tools list');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Delete' }));
    await settle();
    expect(within(screen.getByRole('alertdialog')).getByText('server is busy')).toBeTruthy();
    expect(onChanged).not.toHaveBeenCalled();
    refuse = false;
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    await settle();
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('git')).toBeNull();
    expect(screen.getByText('Enabled 1/1')).toBeTruthy();
  });

  it('a refused list shows the core\'s answer', async () => {
    installFakeBridge().fail('sidebar_list_mcp_servers', 'COMMAND_NOT_AVAILABLE: sidebar_list_mcp_servers is not available yet');
    render(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('COMMAND_NOT_AVAILABLE: sidebar_list_mcp_servers is not available yet');
    expect(screen.queryByText('No MCP servers')).toBeNull();
  });
});

describe('MCP install form', () => {
  const http = { ...EMPTY_MCP_FORM, name: ' web ', url: ' https://h.example/mcp ' };

  it('builds the request of each transport; a header line without its separator fails before sending', () => {
    expect(mcpFormToRequest({ ...http, headersText: 'X-Org: demo\n\n A : b:c ' })).toEqual({
      name: 'web', transport: 'streamable_http', url: 'https://h.example/mcp', bearer_token: undefined, headers: { 'X-Org': 'demo', A: 'b:c' },
    });
    expect(mcpFormToRequest({ ...EMPTY_MCP_FORM, transport: 'stdio', name: 'git', command: ' npx ', argsText: '-y\n\n pkg ', envText: 'A=1', cwd: ' ' })).toEqual({
      name: 'git', transport: 'stdio', launcher: 'command', command: 'npx', args: ['-y', 'pkg'], env: { A: '1' }, cwd: undefined,
    });
    for (const bad of ['nocolon', ': value', 'key:']) expect(() => mcpFormToRequest({ ...http, headersText: bad })).toThrow(`Invalid line: ${bad}`);
  });

  it.each<[string, string, string, Partial<McpInstallForm> | string]>([
    ['not JSON', '{', '', 'Invalid MCP config JSON: '],
    ['not an object', '[1]', '', 'MCP config JSON must be an object.'],
    ['empty wrapper', '{"mcpServers":{"a":1}}', '', '`mcpServers` must contain at least one server object.'],
    ['two servers, no name', '{"mcpServers":{"a":{"url":"https://a/mcp"},"b":{"command":"x"}}}', '', 'MCP config contains multiple servers. Set Server Name to one of: a, b'],
    ['two servers, a typed name picks one', '{"mcpServers":{"a":{"url":"https://a/mcp"},"b":{"command":"x","args":[1,true]}}}', 'b', { transport: 'stdio', name: 'b', command: 'x', argsText: '1\ntrue' }],
    ['one wrapped server takes its key as name', '{"mcpServers":{"docs":{"type":"http","url":"https://d/mcp","headers":{"X":"1"}}}}', '', { transport: 'streamable_http', name: 'docs', url: 'https://d/mcp', headersText: 'X: 1' }],
    ['npx with a package', '{"name":"g","launcher":"npx","package":"pkg","args":["--ro"],"env":{"A":"1"}}', '', { transport: 'stdio', name: 'g', command: 'npx', argsText: '-y\npkg\n--ro', envText: 'A=1' }],
    ['no name', '{"url":"https://a/mcp"}', '', 'MCP server name is required. Fill the Server Name field or include `name` in JSON.'],
    ['retired field', '{"name":"a","command":"x","python_version":"3"}', '', 'MCP config field `python_version` is no longer supported.'],
    ['ambiguous', '{"name":"a","url":"https://a","command":"x"}', '', 'MCP config transport is ambiguous. Provide either HTTP fields or STDIO fields.'],
    ['no transport', '{"name":"a"}', '', 'Unable to detect MCP transport. Provide `url`, `command`, or `transport`.'],
    ['http without url', '{"name":"a","transport":"http"}', '', 'MCP config field `url` is required.'],
    ['header of a bad type', '{"name":"a","url":"https://a","headers":{"X":{}}}', '', 'MCP config field `headers.X` must be a string, number, or boolean.'],
    ['args not an array', '{"name":"a","command":"x","args":"-y"}', '', 'MCP config field `args` must be an array.'],
    ['other credential provider', '{"name":"a","url":"https://a","credential_provider":"other"}', '', 'MCP config field `credential_provider` must be `other`.'.replace('`other`', '`lumetra_access_key`')],
  ])('pasted config: %s', (_n, json, typedName, expected) => {
    if (typeof expected === 'string') expect(() => parseMcpConfigJson(json, typedName)).toThrow(expected);
    else expect(parseMcpConfigJson(json, typedName)).toMatchObject(expected);
  });

  it('installs from the form and shows the new card; a refused install keeps the form with the text', async () => {
    let listed: McpServerItem[] = [];
    const core = installFakeBridge().on('sidebar_list_mcp_servers', () => ({ servers: listed }));
    let refuse = true;
    core.on('sidebar_install_mcp_server', () => {
      if (refuse) throw 'MCP_INITIALIZE_FAILED: connection refused';
      listed = [server({ name: 'web', transport: 'streamable_http', tool_count: 3 })];
      return listed[0];
    });
    core.answer('sidebar_fetch_mcp_server_name', { suggested_name: 'web' });
    const onChanged = vi.fn();
    render(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} onChanged={onChanged} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    const url = screen.getByPlaceholderText('https://example.com/mcp');
    fireEvent.change(url, { target: { value: 'http://127.0.0.1:9/mcp' } });
    fireEvent.blur(url);
    await settle();
    expect(core.callsOf('sidebar_fetch_mcp_server_name')).toEqual([{ url: 'http://127.0.0.1:9/mcp', bearerToken: null }]);
    expect((screen.getByPlaceholderText('company_mcp') as HTMLInputElement).value).toBe('web');
    fireEvent.click(within(screen.getByTestId('mcp-install')).getByRole('button', { name: 'Install' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('MCP_INITIALIZE_FAILED: connection refused');
    refuse = false;
    fireEvent.click(within(screen.getByTestId('mcp-install')).getByRole('button', { name: 'Install' }));
    await settle();
    expect(core.callsOf('sidebar_install_mcp_server').at(-1)).toEqual({ request: { name: 'web', transport: 'streamable_http', url: 'http://127.0.0.1:9/mcp' } });
    expect(screen.queryByTestId('mcp-install')).toBeNull();
    expect(screen.getByText('User · 3 tools')).toBeTruthy();
    expect(onChanged).toHaveBeenCalledTimes(1);
  });

  it('a bad header line fails before anything is sent', async () => {
    const core = installFakeBridge().answer('sidebar_list_mcp_servers', { servers: [] });
    render(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    fireEvent.change(screen.getByPlaceholderText('company_mcp'), { target: { value: 'web' } });
    fireEvent.change(screen.getByPlaceholderText('https://example.com/mcp'), { target: { value: 'https://h/mcp' } });
    fireEvent.change(screen.getByPlaceholderText('X-Org-Id: demo'), { target: { value: 'broken' } });
    fireEvent.click(within(screen.getByTestId('mcp-install')).getByRole('button', { name: 'Install' }));
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Invalid line: broken');
    expect(core.callsOf('sidebar_install_mcp_server')).toEqual([]);
  });

  it('of two URL blurs only the later answer fills the name, and a typed name is never overwritten', async () => {
    const core = installFakeBridge().answer('sidebar_list_mcp_servers', { servers: [] });
    const answers: Deferred<unknown>[] = [];
    core.on('sidebar_fetch_mcp_server_name', () => {
      const d = deferred();
      answers.push(d);
      return d.promise;
    });
    render(<SidebarMcpDrawer uiLanguage="en" open onClose={() => {}} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    const url = screen.getByPlaceholderText('https://example.com/mcp');
    fireEvent.change(url, { target: { value: 'https://a/mcp' } });
    fireEvent.blur(url);
    fireEvent.change(url, { target: { value: 'https://b/mcp' } });
    fireEvent.blur(url);
    await settle();
    expect(answers).toHaveLength(2);
    answers[1]!.resolve({ suggested_name: 'later' });
    await settle();
    answers[0]!.resolve({ suggested_name: 'earlier' });
    await settle();
    const name = screen.getByPlaceholderText('company_mcp') as HTMLInputElement;
    expect(name.value).toBe('later');
    fireEvent.change(name, { target: { value: '' } });
    fireEvent.blur(url);
    await settle();
    fireEvent.change(name, { target: { value: 'typed' } });
    answers[2]!.resolve({ suggested_name: 'other' });
    await settle();
    expect(name.value).toBe('typed');
  });
});
