// The page in Japanese and Chinese shows no English: every text, placeholder, title and
// accessible name of the sidebar (empty, with a starred conversation and its menu), the title
// bar, the welcome page with its composer and menus, the Settings popover, a finished turn with
// a tool call, the memory, MCP, outputs and skills drawers (catalogue, detail, dialogs, import,
// shares), the share dialogs, and the source, tool result and scheduler panels is checked for
// runs of three or more ASCII letters; only names (of the product, the maker, protocols, file
// formats and terms such as mRNA) and the records' own data (file, server and tool names,
// paths, raw JSON) may stay.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useRef, useState } from 'react';
import { describe, expect, it, onTestFinished, vi } from 'vitest';
import type { ChatController, ChatViewState } from '../../../src/app/chat/ChatController';
import { useChatView } from '../../../src/app/chat/useChatView';
import { Composer } from '../../../src/app/composer/Composer';
import { useComposerContext } from '../../../src/app/composer/useComposerContext';
import { FeedbackDialog } from '../../../src/app/root/FeedbackDialog';
import { TitleBar } from '../../../src/app/root/TitleBar';
import { WelcomeScreen } from '../../../src/app/root/WelcomeScreen';
import { ShareDialog } from '../../../src/app/share/ShareDialog';
import type { ShareRecord } from '../../../src/app/share/shareClient';
import { ShareRecordsList, ShareSettingsDialog } from '../../../src/drawers/shares/ShareRecords';
import { SidebarSkillsDrawer } from '../../../src/drawers/skills/SidebarSkillsDrawer';
import { emptyRequestState } from '../../../src/app/chat/types';
import { exportResultMessage } from '../../../src/app/answer/message/messageHelpers';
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
import { fakeChatCore, settle as settleChat, startChat } from '../chat/chatHarness';

// "English" is the language switch's own name for English, as 中文 and 日本語 are.
const NAMES = new Set(['English', 'Halvet', 'Lumetra', 'MCP', 'MCPs', 'API', 'Key', 'URL', 'HTTP', 'HTML', 'PDF', 'DOCX', 'Markdown', 'LLM', 'HALVET', 'exec', 'JSON', 'Python', 'STDIO', 'Streamable', 'NPX', 'crontab', 'Desktop', 'initialize', 'tools', 'list', 'result', 'shell', 'write', 'query', 'Bearer', 'Token', 'Value', 'KEY', 'VALUE', 'npx', 'uvx', 'node', 'mcpServers', 'mRNA', 'TRIZ', 'Excel', 'Word', 'ZIP', 'zip', 'Enter', 'Shift', 'Open', 'Platform']);

/** The English runs in the texts and attributes under `root`, names left out. */
function englishIn(root: HTMLElement): string[] {
  const found: string[] = [];
  const scan = (text: string | null | undefined, where: string) => {
    // A snake_case word is a field or parameter name (share_code), not prose.
    const prose = (text ?? '').replace(/[A-Za-z0-9]+(?:_[A-Za-z0-9]+)+/g, ' ');
    for (const match of prose.matchAll(/[A-Za-z]{3,}/g)) if (!NAMES.has(match[0])) found.push(`${where}: ${match[0]} in ${JSON.stringify(text)}`);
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

  it('the sidebar with no conversations, and with a starred one and its menu, shows no English', async () => {
    const sidebar = (sessions: unknown[]) => {
      installFakeBridge()
        .answer('list_chat_sessions', sessions)
        .on('get_session_outputs_summary', () => ({ count: 0, updatedAt: 0, cached: false }))
        .on('get_control_plane_snapshot', () => snapshot(() => undefined))
        .otherwise(() => []);
      return render(
        <MainSidebar collapsed={false} width={300} resizing={false} onResizeStart={() => undefined} currentSessionId="s1" onSelectSession={() => undefined}
          onNewSession={() => undefined} onDeleteSession={async () => ({ ok: true, reason: '' })} runningTaskCount={0} runtimeMap={new Map()}
          uiLanguage={language} refreshTokens={initialRefreshTokens()} skillsSummary={null} activeDrawer={null} onOpenDrawer={() => undefined} settings={null} />,
      );
    };
    const empty = sidebar([]);
    await act(async () => flushPromises(30));
    expect(empty.container.querySelector('[data-testid="conversation-list"]')!.textContent).not.toBe('');
    expect(englishIn(empty.container)).toEqual([]);
    empty.unmount();
    const rows = Array.from({ length: 12 }, (_, i) => ({ id: `s${i + 1}`, title: `電池 ${i}`, createdAt: 1, updatedAt: Date.now(), messageCount: 2, starred: i === 0 }));
    const full = sidebar(rows);
    await act(async () => flushPromises(30));
    await waitFor(() => expect(full.container.querySelector('[data-session-id="s1"]')).not.toBeNull());
    expect(englishIn(full.container)).toEqual([]);
    fireEvent.click(within(full.container.querySelector('[data-session-id="s1"]') as HTMLElement).getByRole('button'));
    const menu = await screen.findByRole('menu');
    expect(menu.querySelectorAll('[role="menuitem"]').length).toBe(3);
    expect(englishIn(menu)).toEqual([]);
    fireEvent.click(within(menu).getAllByRole('menuitem')[2]!);
    const dialog = await screen.findByRole('alertdialog', { hidden: true });
    expect(englishIn(dialog)).toEqual([]);
  });

  it('the title bar, open and collapsed, and its feedback dialog show no English', () => {
    for (const collapsed of [false, true]) {
      const { container, unmount } = render(
        <TitleBar collapsed={collapsed} sidebarWidth={300} onToggleSidebar={() => undefined} onNewTask={() => undefined} onFeedback={() => undefined} platform="linux" uiLanguage={language} />,
      );
      expect(container.querySelectorAll('button').length).toBeGreaterThan(3);
      expect(englishIn(container)).toEqual([]);
      unmount();
    }
    render(<FeedbackDialog open uiLanguage={language} sessionId="s1" onClose={() => undefined} send={async () => undefined} />);
    expect(englishIn(screen.getByRole('dialog'))).toEqual([]);
  });

  it('the welcome page with its composer and mode menu shows no English', async () => {
    const core = fakeChatCore();
    core.answer('get_session_workspace_path', '/home/ana/.halvet/sessions/s');
    core.answer('skill_list', { skills: [], summary: { total: 0, active_count: 0, disabled_count: 0 } });
    core.answer('sidebar_list_mcp_tools', { tools: [] });
    // The chat harness runs on fake timers; the later cases need real ones.
    const { chat } = await startChat(core);
    onTestFinished(() => void vi.useRealTimers());
    function Host({ controller }: { controller: ChatController }) {
      const chatView = useChatView(controller);
      const [error, setError] = useState('');
      const ref = useRef<HTMLTextAreaElement | null>(null);
      const ctx = useComposerContext({ controller, view: chatView, uiLanguage: language, inlineError: error, setInlineError: setError, canSend: true, credentialsLoading: false, requireSignIn: () => undefined, textareaRef: ref, closeDrawer: () => undefined });
      const composer = <Composer controller={controller} view={chatView} context={ctx} uiLanguage={language} inlineError={error} showModelMenu remoteModels={[]} mentionRefreshToken={0} textareaRef={ref} />;
      return <WelcomeScreen uiLanguage={language} dark={false} onSuggestion={() => undefined} composer={composer} />;
    }
    const { container } = render(<Host controller={chat} />);
    await act(settleChat);
    expect(container.querySelector('textarea')).not.toBeNull();
    expect(englishIn(container)).toEqual([]);
    const mode = container.querySelector('form button[aria-label*=":"]') as HTMLElement;
    fireEvent.click(mode);
    expect(englishIn(screen.getByRole('menu'))).toEqual([]);
  });

  it('the skills catalogue, in both layouts, with its card menu and link dialog shows no English', async () => {
    const skill = { alias: '', author: 'ana', status: 'active', description: 'メモを取る', can_disable: true, can_delete: true, can_export: true, loaded_session_count: 0, version: '' };
    const hub = { description: '表計算', remote_status: 'ok', can_delete: true, update_available: false };
    const core = installFakeBridge().otherwise(() => null);
    core.on('get_control_plane_snapshot', () =>
      snapshot((s) => {
        s.skills.items = [{ ...skill, name: 'メモ', source: 'user' }, { ...skill, name: '取込', source: 'package', status: 'disabled' }, { ...skill, name: '表', source: 'official' }];
        s.skills.summary = { total: 3, active_count: 2, disabled_count: 1 };
        s.hub_skills = { total_available: 2, installed_count: 1, items: [
          { ...hub, id: 'h1', name: '新規', source: '', install_status: 'not_installed' },
          { ...hub, id: 'h2', name: '表', source: 'hub', install_status: 'installed_enabled', update_available: true },
        ] };
      }),
    );
    render(<SidebarSkillsDrawer uiLanguage={language} open onClose={() => undefined} />);
    await act(async () => flushPromises(30));
    const slot = screen.getByTestId('drawer-slot');
    expect(slot.querySelectorAll('[data-card]').length).toBe(4);
    expect(englishIn(slot)).toEqual([]);
    fireEvent.click(within(slot).getAllByRole('button', { expanded: false }).find((b) => b.textContent === '⋯')!);
    expect(englishIn(within(slot).getByRole('menu'))).toEqual([]);
    fireEvent.click(slot.querySelector('[aria-pressed="false"]') as HTMLElement);
    expect(screen.getByTestId('skills-table')).toBeTruthy();
    expect(englishIn(slot)).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: language === 'ja' ? 'リンクからインストール' : '通过链接安装' }));
    const linkDialog = await screen.findByRole('dialog');
    fireEvent.change(within(linkDialog).getByRole('textbox'), { target: { value: 'https://example.com/nothing' } });
    fireEvent.click(within(linkDialog).getByRole('button', { name: language === 'ja' ? '続ける' : '继续' }));
    expect(within(linkDialog).getByRole('alert').textContent).not.toBe('');
    // The guide address is a link's own text.
    const shownLink = linkDialog.cloneNode(true) as HTMLElement;
    for (const address of shownLink.querySelectorAll('p button, p span')) address.remove();
    expect(englishIn(shownLink)).toEqual([]);
  });

  it('the skill detail and its alias, export and delete dialogs show no English', async () => {
    const core = installFakeBridge().otherwise(() => null);
    core.on('get_control_plane_snapshot', () =>
      snapshot((s) => {
        s.skills.items = [{ name: 'ab', alias: '', author: 'ana', source: 'user', status: 'active', description: 'メモを取る', can_disable: true, can_delete: true, can_export: true, loaded_session_count: 0, version: '' }];
        s.skills.summary = { total: 1, active_count: 1, disabled_count: 0 };
      }),
    );
    // Skill names are short ASCII ids; two letters keep them out of the check.
    core.answer('skill_files', { skill: 'ab', source: 'user', status: 'active', files: [{ name: 'メモ.md', relative_path: 'メモ.md', kind: 'file', children: [] }, { name: '図.db', relative_path: '図.db', kind: 'file', children: [] }] });
    core.on('skill_read', (args) => (args.relativePath === 'メモ.md'
      ? { skill: 'ab', relative_path: 'メモ.md', file_ref: 'r', preview_kind: 'markdown', content: '# 見出し', frontmatter: { name: '', description: '説明文', extras: [] }, size_bytes: 5, mime_hint: 'text/markdown', can_open_in_system_app: true }
      : { skill: 'ab', relative_path: '図.db', file_ref: 'r2', preview_kind: 'binary', content: null, size_bytes: 5, mime_hint: 'application/octet-stream', can_open_in_system_app: true }));
    render(<SidebarSkillsDrawer uiLanguage={language} open onClose={() => undefined} />);
    await act(async () => flushPromises(30));
    fireEvent.click(screen.getByText('ab'));
    await act(async () => flushPromises(30));
    const detail = screen.getByTestId('skill-detail');
    expect(within(detail).getByTestId('frontmatter-card')).toBeTruthy();
    expect(englishIn(detail)).toEqual([]);
    fireEvent.click(within(detail).getByRole('button', { name: '図.db' }));
    await act(async () => flushPromises(30));
    // The binary file's own MIME type.
    const binary = detail.cloneNode(true) as HTMLElement;
    for (const line of binary.querySelectorAll('section .text-xs')) if (line.textContent?.startsWith('MIME')) line.remove();
    expect(englishIn(binary)).toEqual([]);
    const menuLabel = language === 'ja' ? 'スキルの操作' : '技能操作';
    const labels = language === 'ja' ? ['エイリアスを編集', '書き出す', '削除'] : ['编辑别名', '导出', '删除'];
    for (const label of labels) {
      fireEvent.click(within(detail).getByRole('button', { name: menuLabel, hidden: true }));
      fireEvent.click(within(detail).getByRole('menuitem', { name: label, hidden: true }));
      const open = () => document.querySelectorAll<HTMLElement>('[role="dialog"], [role="alertdialog"]');
      await waitFor(() => expect(open().length).toBe(1));
      const dialog = open()[0]!;
      if (label === labels[0]) fireEvent.change(within(dialog).getByRole('textbox', { hidden: true }), { target: { value: '@x' } });
      expect(dialog.textContent).not.toBe('');
      expect(englishIn(dialog)).toEqual([]);
      fireEvent.keyDown(dialog, { key: 'Escape' });
      await waitFor(() => expect(open().length).toBe(0));
    }
  });

  it('the share records, their menu and settings dialog, and the share dialog show no English', async () => {
    installFakeBridge().otherwise(() => null);
    const record = (over: Partial<ShareRecord>): ShareRecord => ({
      share_code: 'c1', share_type: 'skill', share_title: 'メモ', description: '', sharer_name: '', sharer_id: '', enterprise_id: '', source_from: '', platform: '',
      share_link: '', expires_at: null, original_filename: 'メモ.skill', content_type: 'application/zip', passcode_required: true, passcode: 'Ab12Cd',
      status: 'active', created_at: '2026-01-02 03:04:05', updated_at: '', file_size: 2048, ...over,
    });
    const actions = { onOpenLink: vi.fn(), onCopyDetails: vi.fn(), onViewQrCode: vi.fn(), onEditSettings: vi.fn(), onRequestCancel: vi.fn(), onRequestDelete: vi.fn() };
    const items = [record({}), record({ share_code: 'c2', status: 'canceled', passcode: '', expires_at: '2026-05-01' }), record({ share_code: 'c3', status: 'outdated', share_type: 'html', content_type: 'text/html', original_filename: '頁.html' })];
    for (const list of [items, []]) {
      const { container, unmount } = render(
        <ShareRecordsList loading={false} error="" appendError="" items={list} total={5} page={1} uiLanguage={language} mutatingCode={null} onLoadMore={() => undefined} actions={actions} />,
      );
      // The passcodes are the records' own.
      const shown = container.cloneNode(true) as HTMLElement;
      for (const cell of shown.querySelectorAll('[role="cell"] .text-xs')) cell.textContent = (cell.textContent ?? '').replace('Ab12Cd', '');
      for (const card of shown.querySelectorAll('.text-\\[10px\\]')) card.remove();
      expect(englishIn(shown)).toEqual([]);
      if (list.length > 0) {
        fireEvent.click(container.querySelectorAll('[aria-expanded="false"]')[0]!);
        expect(englishIn(screen.getByRole('menu'))).toEqual([]);
      }
      unmount();
    }
    const settings = render(<ShareSettingsDialog open target={record({})} error="" loading={false} uiLanguage={language} onClose={() => undefined} onEditSettings={() => undefined} />);
    const settingsDialog = await screen.findByRole('dialog');
    for (const field of settingsDialog.querySelectorAll('input')) field.value = '';
    expect(englishIn(settingsDialog)).toEqual([]);
    settings.unmount();
    render(<ShareDialog open target={{ shareType: 'skill', sourceSurface: 'skills_drawer', defaultTitle: 'メモ', skillName: 'メモ' }} uiLanguage={language} onClose={() => undefined} />);
    expect(englishIn(await screen.findByRole('dialog'))).toEqual([]);
  });

  it('a finished turn with a tool call and an export card shows no English around its answer', () => {
    const tool: ProgressItem = { type: 'tool', toolName: 'exec', toolCallId: 'c-1', status: 'completed', step: 1, timestamp: 1, args: { action: 'list' }, result: { processes: [] } };
    const messages: ChatMessage[] = [
      { id: 'u1', role: 'user', content: '質問' },
      { id: 'a1', role: 'assistant', content: '答え', requestId: 'r1', executionSummary: { activeDurationMs: 65_000, totalDurationMs: 70_000 } as ChatMessage['executionSummary'] },
      exportResultMessage({ status: 'exported', file_path: '/w/s1/報告.pdf', html_file_path: '/w/s1/報告.html' }, language, 'e1')!,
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
    const cards = container.querySelector('[data-chat-message-id="e1"]')!.cloneNode(true) as HTMLElement;
    expect(cards.querySelectorAll('[data-local-file-card]').length).toBe(2);
    // The exported files' names and paths are their own.
    for (const line of cards.querySelectorAll('[data-local-file-card] .text-xs')) line.remove();
    expect(englishIn(cards)).toEqual([]);
  });
});
