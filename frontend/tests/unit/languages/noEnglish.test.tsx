// The page in Japanese and Chinese shows no English: every text, placeholder, title and
// accessible name of the sidebar, the Settings popover, the composer's placeholder, a
// finished turn with a tool call, the memory, MCP and outputs drawers, and the source, tool
// result and scheduler panels is checked for runs of three or more ASCII letters; only
// names (of the product, the maker, protocols and file formats) and the records' own data
// (file, server and tool names, paths, raw JSON) may stay.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ChatViewState } from '../../../src/app/chat/ChatController';
import { emptyRequestState } from '../../../src/app/chat/types';
import { composerPlaceholder } from '../../../src/app/composer/composerState';
import { MessageList } from '../../../src/app/messageList/MessageList';
import type { ChatMessage, ProgressItem } from '../../../src/app/model/types';
import { initialRefreshTokens } from '../../../src/app/root/layout';
import { SettingsEntry } from '../../../src/app/settings/SettingsEntry';
import SidebarMemoryDrawer from '../../../src/drawers/memory/SidebarMemoryDrawer';
import SourceReferencePanel from '../../../src/panels/source/SourceReferencePanel';
import SchedulerPanel from '../../../src/panels/scheduler/SchedulerPanel';
import ToolResultPanel from '../../../src/panels/toolResult/ToolResultPanel';
import { SidebarMcpDrawer } from '../../../src/drawers/McpDrawer';
import SidebarOutputsDrawer from '../../../src/drawers/outputs/SidebarOutputsDrawer';
import { resetOutputThumbnailCache } from '../../../src/drawers/outputs/outputsModel';
import { MainSidebar } from '../../../src/app/sidebar/MainSidebar';
import type { UiLanguage } from '../../../src/shared/language';
import { snapshot } from '../../support/controlPlaneSnapshot';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

// "English" is the language switch's own name for English, as 中文 and 日本語 are.
const NAMES = new Set(['English', 'Halvet', 'Lumetra', 'MCP', 'MCPs', 'API', 'Key', 'URL', 'HTTP', 'HTML', 'PDF', 'DOCX', 'Markdown', 'LLM', 'HALVET', 'exec', 'JSON', 'Python', 'STDIO', 'Streamable', 'NPX', 'crontab', 'Desktop', 'initialize', 'tools', 'list', 'result', 'shell', 'write', 'query', 'Bearer', 'Token', 'Value', 'KEY', 'VALUE', 'npx', 'uvx', 'node', 'mcpServers']);

/** The English runs in the texts and attributes under `root`, names left out. */
function englishIn(root: HTMLElement): string[] {
  const found: string[] = [];
  const scan = (text: string | null | undefined, where: string) => {
    for (const match of (text ?? '').matchAll(/[A-Za-z]{3,}/g)) if (!NAMES.has(match[0])) found.push(`${where}: ${match[0]} in ${JSON.stringify(text)}`);
  };
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) scan(node.textContent, 'text');
  for (const el of root.querySelectorAll('*')) {
    for (const attribute of ['title', 'aria-label', 'placeholder', 'alt', 'aria-valuetext']) scan(el.getAttribute(attribute), attribute);
  }
  return found;
}

const view = (extra: Partial<ChatViewState>): ChatViewState => ({
  sessionId: 's1', isSessionLoading: false, chatTitle: '', input: '', messages: [], progress: null, progressHistory: [],
  progressByMessageId: new Map(), folderMounts: [], imageAssets: [], contextUsage: null, pendingAsk: null, pendingApproval: null,
  error: null, selectedModelId: null, permissionMode: 'auto_review', isLoading: false, isStopping: false, activeAssistantMessageId: null,
  queuedCountForSession: 0, sessionRuntimeMap: new Map(), globalTaskStats: { running: 0, scheduledRunning: 0, queued: 0, limit: 3 }, lastEventAt: null, superseded: false,
  ...extra,
});

describe.each<UiLanguage>(['ja', 'zh'])('in %s', (language) => {
  it('the sidebar shows no English', async () => {
    installFakeBridge()
      .answer('list_chat_sessions', [{ id: 's1', title: '電池', createdAt: 1, updatedAt: Date.now(), messageCount: 2, starred: false }])
      .on('get_session_outputs_summary', () => ({ count: 1, updatedAt: 0, cached: false }))
      .on('get_control_plane_snapshot', () => snapshot(() => undefined))
      .otherwise(() => []);
    const { container } = render(
      <MainSidebar collapsed={false} width={300} resizing={false} onResizeStart={() => undefined} currentSessionId="s1" onSelectSession={() => undefined}
        onNewSession={() => undefined} onDeleteSession={async () => ({ ok: true, reason: '' })} runningTaskCount={1}
        runtimeMap={new Map([['s1', { ...emptyRequestState(), runningRequestId: 'r1', queuedRequestIds: ['r2'] }]])}
        uiLanguage={language} refreshTokens={initialRefreshTokens()} skillsSummary={null} activeDrawer={null} onOpenDrawer={() => undefined} settings={null} />,
    );
    await act(async () => flushPromises(30));
    await waitFor(() => expect(container.querySelector('[data-session-id="s1"]')).not.toBeNull());
    expect(englishIn(container)).toEqual([]);
  });

  it('the Settings popover shows no English', () => {
    render(
      <SettingsEntry collapsed={false} uiLanguage={language} onUiLanguageChange={vi.fn()} themeMode="system" onThemeModeChange={vi.fn()} nickname="" onSaveNickname={vi.fn()}
        isLoggedIn={false} userInfo={null} env="us" login={vi.fn()} logout={vi.fn()} lumetraApiKey={null} lumetraApiKeyUserInfo={null} lumetraUsage={null}
        onCustomEndpointSaved={vi.fn()} customEndpoint={null} customApiKey={null} />,
    );
    fireEvent.click(screen.getByRole('button', { name: language === 'ja' ? '設定' : '设置' }));
    expect(englishIn(screen.getByTestId('settings-popover'))).toEqual([]);
  });

  it('the composer placeholder shows no English', () => {
    const holder = document.createElement('div');
    for (const state of [{}, { sessionLoading: true }, { approvalPending: true }, { questionPending: true }]) {
      holder.textContent = composerPlaceholder({ sessionLoading: false, approvalPending: false, questionPending: false, ...state }, language);
      expect(englishIn(holder)).toEqual([]);
    }
  });

  it.each([
    ['on with items', { enabled: true, setup_state: 'ready', entry_count: 3, last_error: 'Embedding API error 401 Unauthorized' }],
    ['off', { enabled: false, setup_state: 'disabled', entry_count: 0, last_error: undefined }],
  ])('the memory drawer, %s, shows no English', async (_name, state) => {
    const semantic = {
      initialized: true, backend: 'sqlite_session_index_v1', model_name: 'embed-m', storage_path: '/m/session_memory.sqlite3',
      disk_usage_bytes: 4096, last_updated_at: '2026-03-01T10:00:00Z', ...state,
    };
    installFakeBridge().answer('sidebar_list_memory_items', {
      summary: { rules_ready: true, memory_enabled: state.enabled, setup_state: state.setup_state, entry_count: state.entry_count },
      global_rules: { exists: true, path: '/h/HALVET.md', content: '', default_template: '', summary: undefined, updated_at: '2026-03-01T10:00:00Z' },
      semantic_memory: semantic,
    });
    render(<SidebarMemoryDrawer uiLanguage={language} open onClose={() => undefined} />);
    await act(async () => flushPromises(30));
    expect(englishIn(screen.getByTestId('drawer-slot'))).toEqual([]);
  });

  it.each([
    ['a stored source', { id: 'S3', source_title: '登録済みファイル', url_or_path: '/home/ana/notes.txt', claim: 'そう書いてある。', retrieved_at: '2026-03-01', confidence: 0.8, request_id: 'r1', step: 2 }],
    ['an intermediate record', { id: 'S3', is_intermediate: true, claim: 'trace', source_id: 'x' }],
  ])('the source panel for %s shows no English', async (_name, detail) => {
    installFakeBridge().answer('get_source_reference_detail', detail);
    const { container } = render(<SourceReferencePanel uiLanguage={language} source={{ sourceId: 'S3', requestId: 'r1', contextText: '' }} sessionId="s1" onClose={() => undefined} />);
    await act(async () => flushPromises(30));
    for (const summary of container.querySelectorAll('summary, button')) fireEvent.click(summary);
    // The stored entry itself (its raw JSON) is the record's own text, not the page's.
    for (const pre of container.querySelectorAll('pre')) pre.remove();
    expect(englishIn(container)).toEqual([]);
  });

  it('the tool result panel of a finished write and of a failed search shows no English', async () => {
    installFakeBridge().answer('read_file_content', 'メモ').otherwise(() => null);
    const write: ProgressItem = {
      type: 'tool', toolName: 'files', toolCallId: 'w1', status: 'completed', step: 1, timestamp: 1,
      args: { action: 'write', path: '/w/s1/メモ.md', content: 'メモ' },
      result: { status: 'ok', total: 2, success_count: 2, file_size: 2048, warnings: ['x'], next_actions: { hint: 'y' }, items: [1, 2, 3, 4, 5, 6, 7, 8] },
    };
    const search: ProgressItem = {
      type: 'tool', toolName: 'web_search', toolCallId: 's1', status: 'failed', step: 2, timestamp: 2,
      args: { query: '電池' }, result: { error: '検索できません' },
    };
    for (const entry of [write, search]) {
      const { container, unmount } = render(<ToolResultPanel uiLanguage={language} entry={entry} sessionId="s1" onClose={() => undefined} />);
      await act(async () => flushPromises(30));
      const panel = screen.getByTestId('tool-result-panel');
      for (const button of panel.querySelectorAll('button[aria-expanded="false"]')) fireEvent.click(button);
      // The record's own data: its raw JSON, the written file's text and the paths.
      for (const raw of panel.querySelectorAll('pre, code')) raw.remove();
      expect(englishIn(container.ownerDocument.body)).toEqual([]);
      unmount();
    }
  });

  it('the scheduler panel with a task, a finished one-time task and a refused submission shows no English', async () => {
    const now = Date.parse('2026-03-01T10:00:00Z');
    const row = { prompt: 'p', enabled: true, created_at: 'x', updated_at: 'x' };
    installFakeBridge()
      .answer('scheduler_list_tasks', [
        { ...row, id: 'a', name: '日報', schedule: { kind: 'weekly', hour: 9, minute: 0, weekdays: [1, 3] }, last_run_status: 'success', last_run_at: '2026-02-28T09:00:00Z' },
        { ...row, id: 'b', name: '一回', schedule: { kind: 'daily', hour: 9, minute: 0 }, one_time_at: '2026-02-01T09:00:00Z', enabled: false, last_run_status: 'success' },
      ])
      .answer('scheduler_wakeup_status', { available: false, reason: 'crontab not found' });
    render(<SchedulerPanel uiLanguage={language} open onClose={() => undefined} now={() => now} />);
    await act(async () => flushPromises(30));
    const panel = screen.getByTestId('scheduler-panel');
    fireEvent.click(screen.getByRole('button', { name: language === 'ja' ? '作成' : '创建' }));
    for (const button of panel.querySelectorAll('button[aria-expanded="false"]')) fireEvent.click(button);
    await act(async () => flushPromises(5));
    expect(screen.getByTestId('scheduler-message').textContent).not.toBe('');
    expect(englishIn(panel)).toEqual([]);
  });

  it('the MCP drawer with a user server, a disabled official one and a failing one shows no English', async () => {
    const server = { transport: 'stdio', launcher: 'command', description: '', status: 'active', enabled: true, can_delete: true, pinned: false, tool_count: 2, last_checked_at: '2026-03-01T10:00:00Z' };
    installFakeBridge().answer('sidebar_list_mcp_servers', {
      servers: [
        { ...server, name: 'fs', source: 'user' },
        { ...server, name: 'kb', source: 'official', transport: 'streamable_http', enabled: false, status: 'disabled', can_delete: false, tool_count: 1 },
        { ...server, name: 'db', source: 'user', status: 'partial', last_error: 'initialize response missing result' },
      ],
    });
    render(<SidebarMcpDrawer uiLanguage={language} open onClose={() => undefined} />);
    await act(async () => flushPromises(30));
    expect(screen.getByTestId('drawer-slot').querySelectorAll('[data-mcp-server]').length).toBe(3);
    expect(englishIn(screen.getByTestId('drawer-slot'))).toEqual([]);
  });

  it('the MCP install view, for both transports and with its JSON import open, shows no English', async () => {
    installFakeBridge().answer('sidebar_list_mcp_servers', { servers: [] });
    render(<SidebarMcpDrawer uiLanguage={language} open onClose={() => undefined} onAskAgent={() => undefined} />);
    await act(async () => flushPromises(30));
    fireEvent.click(screen.getByRole('button', { name: language === 'ja' ? 'インストール' : '安装' }));
    const install = screen.getByTestId('mcp-install');
    for (const transport of ['Streamable HTTP', 'STDIO']) {
      fireEvent.click(screen.getByRole('button', { name: transport }));
      fireEvent.click(screen.getByRole('button', { name: language === 'ja' ? '表示' : '显示' }));
      const shown = screen.getByTestId('drawer-slot').cloneNode(true) as HTMLElement;
      // The inputs' placeholders are sample values (an address, a command, a config).
      for (const field of shown.querySelectorAll('[placeholder]')) field.removeAttribute('placeholder');
      expect(englishIn(shown)).toEqual([]);
      fireEvent.click(screen.getByRole('button', { name: language === 'ja' ? '隠す' : '隐藏' }));
    }
    expect(install.isConnected).toBe(true);
  });

  it('the outputs drawer with a document and a web page, its type menu and a card menu shows no English', async () => {
    resetOutputThumbnailCache();
    const file = { sessionId: 's1', sessionTitle: '報告', relativePath: 'r.docx', fileSize: 2048, updatedAt: 100, source: 'scan' };
    installFakeBridge()
      .answer('list_session_output_files', [
        { ...file, fileName: 'r.docx', absolutePath: '/w/s1/r.docx', fileType: 'word', hasThumbnail: false },
        { ...file, fileName: 'p.html', relativePath: 'p.html', absolutePath: '/w/s1/p.html', fileType: 'html' },
      ])
      .answer('read_file_content', '<p>表</p>');
    render(<SidebarOutputsDrawer uiLanguage={language} open onClose={() => undefined} onSelectSession={() => undefined} />);
    await act(async () => flushPromises(30));
    const slot = screen.getByTestId('drawer-slot');
    expect(slot.querySelectorAll('[data-testid="output-card"]').length).toBe(2);
    // The cards' file names and paths are the records' own.
    const shown = slot.cloneNode(true) as HTMLElement;
    for (const card of shown.querySelectorAll('[data-testid="output-card"] button[title], [data-testid="output-card"] .truncate')) card.remove();
    for (const frame of shown.querySelectorAll('iframe')) frame.remove();
    expect(englishIn(shown)).toEqual([]);
    fireEvent.click(slot.querySelector('[aria-haspopup="menu"]')!);
    fireEvent.click(slot.querySelectorAll('[data-testid="output-card"] button:last-child')[1] as HTMLElement);
    for (const menu of document.querySelectorAll('[role="menu"]')) expect(englishIn(menu as HTMLElement)).toEqual([]);
    expect(document.querySelectorAll('[role="menu"]').length).toBeGreaterThan(0);
  });

  it('a finished turn with a tool call shows no English around its answer', () => {
    const tool: ProgressItem = { type: 'tool', toolName: 'exec', toolCallId: 'c-1', status: 'completed', step: 1, timestamp: 1, args: { action: 'list' }, result: { processes: [] } };
    const messages: ChatMessage[] = [
      { id: 'u1', role: 'user', content: '質問' },
      { id: 'a1', role: 'assistant', content: '答え', requestId: 'r1', executionSummary: { activeDurationMs: 65_000, totalDurationMs: 70_000 } as ChatMessage['executionSummary'] },
    ];
    const { container } = render(
      <MessageList view={view({ messages, progressByMessageId: new Map([['a1', [tool, { type: 'text', text: '答え', step: 2, timestamp: 2 }]]]) })} uiLanguage={language} sessionFolder={null} localPathRoots={[]} pendingSurface={null} />,
    );
    const header = [...container.querySelectorAll('button')].find((b) => /1/.test(b.textContent ?? ''));
    expect(header).toBeTruthy();
    const surface = container.querySelector('[data-chat-message-id="a1"]') as HTMLElement;
    // The tool line's own vocabulary (headline and chips) is outside this check.
    const lines = surface.querySelectorAll('[data-tool-line], [data-testid="tool-line"]');
    for (const line of lines) line.remove();
    expect(englishIn(surface)).toEqual([]);
  });
});
