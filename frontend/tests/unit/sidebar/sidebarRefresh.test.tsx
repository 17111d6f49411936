import { render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MainSidebar } from '../../../src/app/sidebar/MainSidebar';
import { createSidebarEventRefresh, credentialRefreshDue, credentialSignature, latestOnly } from '../../../src/app/sidebar/sidebarRefresh';
import { initialRefreshTokens } from '../../../src/app/root/layout';
import { snapshot } from '../../support/controlPlaneSnapshot';
import { deferred, installFakeBridge } from '../../support/fakeBridge';

describe('sidebar refreshes after chat events', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  const approvalItem = { request_id: 'r', progress: { type: 'approval_required', toolCallId: 'approval::c' } };
  const textItem = { request_id: 'r', progress: { type: 'text_delta', text: 'x' } };

  it.each([
    // [events with their times in ms, then the times each refresh ran]
    ['two chat:done 300 ms apart: one outputs and one session refresh 400 ms after the second', [['chat:done', 0], ['chat:done', 300]], { approvals: [120, 420], outputs: [700], sessions: [700] }],
    ['an approval event starts the 120 ms wait; later events do not postpone it', [['chat:approval_required', 0], ['chat:progress', 100, approvalItem]], { approvals: [120], outputs: [], sessions: [] }],
    ['a text delta refreshes nothing', [['chat:progress', 0, textItem]], { approvals: [], outputs: [], sessions: [] }],
    ['chat:error reloads the sessions but not the outputs', [['chat:error', 0]], { approvals: [120], outputs: [], sessions: [400] }],
    ['an event after the approval window opens a new one', [['chat:done', 0], ['chat:error', 200]], { approvals: [120, 320], outputs: [400], sessions: [600] }],
  ] as const)('%s', (_name, events, expected) => {
    const ran = { approvals: [] as number[], outputs: [] as number[], sessions: [] as number[] };
    const start = Date.now();
    const refresh = createSidebarEventRefresh({
      approvals: () => ran.approvals.push(Date.now() - start),
      outputs: () => ran.outputs.push(Date.now() - start),
      sessions: () => ran.sessions.push(Date.now() - start),
    });
    let now = 0;
    for (const [event, at, payload] of events as readonly (readonly [string, number, unknown?])[]) {
      vi.advanceTimersByTime(at - now);
      now = at;
      refresh.handle(event, payload ?? { request_id: 'r' });
    }
    vi.advanceTimersByTime(2_000);
    expect(ran).toEqual(expected);
  });

  it('a disposed scheduler runs nothing', () => {
    const approvals = vi.fn();
    const refresh = createSidebarEventRefresh({ approvals, outputs: approvals, sessions: approvals });
    refresh.handle('chat:done', {});
    refresh.dispose();
    vi.advanceTimersByTime(2_000);
    expect(approvals).not.toHaveBeenCalled();
  });
});

describe('latest answer only', () => {
  it('drops an answer that arrives after a newer request, and every answer after cancel', async () => {
    const applied: string[] = [];
    const loader = latestOnly<string>((v) => applied.push(v), () => applied.push('error'));
    const first = deferred<string>();
    const second = deferred<string>();
    loader.run(() => first.promise);
    loader.run(() => second.promise);
    second.resolve('second');
    first.resolve('first');
    await Promise.resolve();
    await Promise.resolve();
    const third = deferred<string>();
    loader.run(() => third.promise);
    loader.cancel();
    third.resolve('third');
    await new Promise((r) => setTimeout(r, 0));
    expect(applied).toEqual(['second']);
  });
});

describe('the sidebar with the core', () => {
  const sessions = [
    { id: 's1', title: 'First', createdAt: 1, updatedAt: Date.now(), messageCount: 2, starred: false },
    { id: 's2', title: 'Second', createdAt: 1, updatedAt: Date.now() - 1_000, messageCount: 2, starred: false },
  ];
  const props = {
    collapsed: false,
    width: 300,
    resizing: false,
    onResizeStart: () => undefined,
    currentSessionId: 's1',
    onSelectSession: () => undefined,
    onNewSession: () => undefined,
    onDeleteSession: async () => ({ ok: true, reason: '' }),
    runtimeMap: new Map(),
    runningTaskCount: 0,
    uiLanguage: 'en' as const,
    refreshTokens: initialRefreshTokens(),
    skillsSummary: null,
    activeDrawer: null,
    onOpenDrawer: () => undefined,
    settings: null,
  };

  it('marks the sessions with pending approvals, shows the outputs count, and refreshes both after a finished turn', async () => {
    let outputs = 4;
    let pendingIn = 's2';
    const core = installFakeBridge()
      .answer('list_chat_sessions', sessions)
      .on('get_session_outputs_summary', () => ({ count: outputs, updatedAt: 0, cached: false }))
      .on('get_control_plane_snapshot', () =>
        snapshot((s) => (s.approvals = { total_pending: 1, pending_by_tool: { exec: 1 }, items: [{ request_id: 'r', session_id: pendingIn, tool_call_id: 'c', tool_name: 'exec', question: 'q' }] })),
      )
      .otherwise(() => []);
    render(<MainSidebar {...props} />);
    const row = (id: string) => document.querySelector(`[data-session-id="${id}"]`) as HTMLElement;
    await waitFor(() => expect(within(row('s2')).getByText('Pending')).toBeTruthy(), { timeout: 5_000 });
    expect(within(row('s1')).queryByText('Pending')).toBeNull();
    await screen.findByText('Total 4 items', undefined, { timeout: 5_000 });

    outputs = 6;
    pendingIn = 's1';
    core.emit('chat:done', { request_id: 'r', content: 'done' });
    await screen.findByText('Total 6 items', undefined, { timeout: 5_000 });
    await waitFor(() => expect(within(row('s1')).getByText('Pending')).toBeTruthy(), { timeout: 5_000 });
    expect(within(row('s2')).queryByText('Pending')).toBeNull();
    expect(core.callsOf('get_session_outputs_summary')).toContainEqual({ force: true });
  });

  it.each([
    ['signed in: the approvals read may refresh the hub catalogue', true, true],
    ['signed out with only their own endpoint: it reads the held catalogue alone', false, false],
    ['no choice given: as before, it may refresh', undefined, true],
  ] as const)('%s', async (_name, wanted, allowHubFetch) => {
    const core = installFakeBridge().answer('list_chat_sessions', sessions).on('get_control_plane_snapshot', () => snapshot()).otherwise(() => []);
    render(<MainSidebar {...props} hubCatalogueWanted={wanted} />);
    await waitFor(() => expect(core.callsOf('get_control_plane_snapshot').length).toBeGreaterThan(0), { timeout: 5_000 });
    expect(core.callsOf('get_control_plane_snapshot')[0]).toEqual({ sessionId: 's1', allowHubFetch });
  });

  it('refreshes the credentialed MCP servers once per new credential signature', async () => {
    const core = installFakeBridge().answer('list_chat_sessions', sessions).otherwise(() => []);
    core.answer('sidebar_list_mcp_servers', { servers: [] }).answer('sidebar_refresh_credential_provider_mcp_servers', { servers: [] });
    const signedOut = { isEnvReady: true, isLoggedIn: false, connectCredentialRevision: 0, hasApiKey: false, apiKeyRevision: 0 };
    const view = render(<MainSidebar {...props} credentials={signedOut} />);
    await waitFor(() => expect(core.callsOf('sidebar_list_mcp_servers').length).toBe(1), { timeout: 5_000 });
    const refreshes = () => core.callsOf('sidebar_refresh_credential_provider_mcp_servers').length;
    expect(refreshes()).toBe(0);
    const signedIn = { ...signedOut, isLoggedIn: true, connectCredentialRevision: 1 };
    view.rerender(<MainSidebar {...props} credentials={signedIn} />);
    await waitFor(() => expect(refreshes()).toBe(1), { timeout: 5_000 });
    // The same signature in a new object asks for nothing more.
    view.rerender(<MainSidebar {...props} credentials={{ ...signedIn }} />);
    await waitFor(() => expect(core.callsOf('get_session_outputs_summary').length).toBeGreaterThan(0));
    expect(refreshes()).toBe(1);
    expect(core.callsOf('sidebar_list_mcp_servers').length).toBe(1);
  });
});

describe('credential signature', () => {
  const ready = { isEnvReady: true, isLoggedIn: false, connectCredentialRevision: 2, hasApiKey: false, apiKeyRevision: 5 };
  it.each([
    ['not ready', { ...ready, isEnvReady: false }, null],
    ['anonymous', ready, 'anonymous:2:5'],
    ['signed in', { ...ready, isLoggedIn: true }, 'credentialed:2:5'],
    ['an API key', { ...ready, hasApiKey: true }, 'credentialed:2:5'],
  ])('%s', (_name, state, signature) => expect(credentialSignature(state)).toBe(signature));

  it.each<[string | null, string | null, boolean]>([
    [null, null, false],
    [null, 'anonymous:0:0', false],
    [null, 'credentialed:0:0', true],
    ['anonymous:0:0', 'anonymous:0:0', false],
    ['anonymous:0:0', 'credentialed:1:0', true],
    ['credentialed:1:0', 'anonymous:2:0', true],
    ['credentialed:1:0', 'credentialed:1:1', true],
  ])('from %s to %s refreshes: %s', (previous, next, due) => expect(credentialRefreshDue(previous, next)).toBe(due));
});
