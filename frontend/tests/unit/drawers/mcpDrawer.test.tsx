import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { McpServerItem } from '../../../src/app/clients/mcp';
import { McpDrawer } from '../../../src/drawers/McpDrawer';
import { mcpActionError, mcpDescription, mcpErrorText, mcpLastChecked, mcpMetaText, mcpSections, mcpStatusText, mcpTransportText } from '../../../src/drawers/mcpCards';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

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
    expect(d).toEqual({ text: 'Feature: one、three', title: 'Feature: one\ntwo\n\nthree' });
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
    expect(['active', 'disabled', 'partial', 'broken'].map(mcpStatusText)).toEqual(['Status: enabled', 'Status: disabled', 'Status: partially enabled', 'Status: broken']);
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
    render(<McpDrawer uiLanguage="en" open onClose={() => {}} />);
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
    render(<McpDrawer uiLanguage="en" open onClose={() => {}} onChanged={onChanged} />);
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

  it('a refused list shows the core\'s answer; the install view says it is not in this build', async () => {
    installFakeBridge().fail('sidebar_list_mcp_servers', 'COMMAND_NOT_AVAILABLE: sidebar_list_mcp_servers is not available yet');
    render(<McpDrawer uiLanguage="en" open onClose={() => {}} />);
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('COMMAND_NOT_AVAILABLE: sidebar_list_mcp_servers is not available yet');
    expect(screen.queryByText('No MCP servers')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Install' }));
    expect(screen.getByRole('status').textContent).toBe('Not available in this build yet: Install MCP Server');
  });
});
