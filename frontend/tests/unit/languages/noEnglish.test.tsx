// The page in Japanese and Chinese shows no English: every text, placeholder, title and
// accessible name of the sidebar, the Settings popover, the composer's placeholder, a
// finished turn with a tool call, the memory drawer and the source panel is checked for runs of three or more ASCII letters; only
// names (of the product, the maker, protocols and file formats) may stay.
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
import { MainSidebar } from '../../../src/app/sidebar/MainSidebar';
import type { UiLanguage } from '../../../src/shared/language';
import { snapshot } from '../../support/controlPlaneSnapshot';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

// "English" is the language switch's own name for English, as 中文 and 日本語 are.
const NAMES = new Set(['English', 'Halvet', 'Lumetra', 'MCP', 'MCPs', 'API', 'Key', 'URL', 'HTTP', 'HTML', 'PDF', 'DOCX', 'Markdown', 'LLM', 'HALVET', 'exec']);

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
