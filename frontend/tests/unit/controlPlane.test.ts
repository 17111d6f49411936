import { describe, expect, it } from 'vitest';
import {
  adjustSkillSummary,
  fetchControlPlaneSnapshot,
  filterSidebarSessions,
  formatStorageSize,
  formatTokenCount,
  isFinishedOneTimeTask,
  keepEqualSkillSummary,
  memoryItemCountText,
  memorySectionText,
  providerUsageText,
  replaceSkillItem,
  semanticMemoryStateText,
  setHubSkillEnabled,
  sidebarSectionRows,
  validateControlPlaneSnapshot,
} from '../../src/app/clients/controlPlane';
import { snapshot } from '../support/controlPlaneSnapshot';
import { installFakeBridge } from '../support/fakeBridge';

describe('control-plane snapshot', () => {
  it('validates a snapshot without hub skills and with a null session, filling defaults and dropping unknown fields', () => {
    const result = validateControlPlaneSnapshot(snapshot());
    expect(result.hub_skills).toBeUndefined();
    expect(result.session).toBeNull();
    expect(result.skills.items[0]).toMatchObject({ alias: '', author: '', version: '' });
    expect(result.skills.items[0]).not.toHaveProperty('extra');
  });

  it.each([
    { name: 'negative total', patch: (s: any) => (s.skills.summary.total = -1), error: /^Invalid control-plane snapshot: skills\.summary\.total: .+/ },
    { name: 'bad install status', patch: (s: any) => (s.hub_skills = { total_available: 1, installed_count: 0, items: [{ id: 'a', name: 'a', description: '', source: '', remote_status: '', install_status: 'maybe', can_delete: false }] }), error: /^Invalid control-plane snapshot: hub_skills\.items\.0\.install_status: / },
    { name: 'not an object', patch: () => undefined, value: 'x', error: /^Invalid control-plane snapshot: <root>: / },
  ])('rejects a snapshot with $name', ({ patch, value, error }) => {
    expect(() => validateControlPlaneSnapshot(value ?? snapshot(patch))).toThrow(error);
  });

  it('fills update_available and passes the session and refresh flag', async () => {
    const core = installFakeBridge().answer(
      'get_control_plane_snapshot',
      snapshot((s) => (s.hub_skills = { total_available: 1, installed_count: 1, items: [{ id: 'h', name: 'h', description: '', source: 'hub', remote_status: 'ok', install_status: 'installed_enabled', can_delete: true }] })),
    );
    const result = await fetchControlPlaneSnapshot({ sessionId: 's1', forceRefreshHubSkills: true });
    expect(result.hub_skills!.items[0].update_available).toBe(false);
    expect(core.callsOf('get_control_plane_snapshot')).toEqual([{ sessionId: 's1', forceRefreshHubSkills: true }]);
  });
});

describe('section rows', () => {
  const server = (extra: Record<string, unknown> = {}) => ({ enabled: true, status: 'active', last_error: null, ...extra });

  it('shows a 9+ badge for twelve enabled servers and the issue dot for a server with an error', () => {
    const servers = Array.from({ length: 12 }, () => server());
    servers[3] = server({ last_error: 'connect failed' });
    const rows = sidebarSectionRows({ uiLanguage: 'en', mcpServers: servers, outputsCount: 4 });
    expect(rows.map((r) => r.kind)).toEqual(['skills', 'mcp', 'memory', 'automation', 'outputs']);
    expect(rows[1]).toMatchObject({ summaryText: 'Enabled 12/12', badgeCount: 12, badgeText: '9+', hasIssueDot: true, titleText: 'MCPs · Enabled 12/12' });
    expect(rows[0]).toMatchObject({ summaryText: 'Enabled 0/0', badgeCount: null, badgeText: null });
    expect(rows[4]).toMatchObject({ summaryText: 'Total 4 items', badgeCount: null });
  });

  it.each<[number, string, string]>([
    [0, 'Total 0 items', '0 items'],
    [1, 'Total 1 item', '1 item'],
    [2, 'Total 2 items', '2 items'],
  ])('%i outputs read %j and %i memory items %j', (n, outputs, items) => {
    expect(sidebarSectionRows({ uiLanguage: 'en', outputsCount: n })[4].summaryText).toBe(outputs);
    expect(memoryItemCountText(n, 'en')).toBe(items);
  });

  it.each<[string, boolean, string, boolean]>([
    ['signed out: the built-ins wait for the sign-in', true, 'Enabled 1/3', false],
    ['signed in: the built-ins count and their errors show', false, 'Enabled 3/3', true],
  ])('%s', (_name, makerSignedOut, text, dot) => {
    const servers = [
      // As the core lists its built-in servers: pinned, with the source shown as "official".
      server({ source: 'official', pinned: true, last_error: 'HTTP 401 from the gateway' }),
      server({ source: 'official', pinned: true, status: 'partial' }),
      server({ source: 'user' }),
    ];
    const row = sidebarSectionRows({ uiLanguage: 'en', mcpServers: servers, makerSignedOut })[1];
    expect(row).toMatchObject({ summaryText: text, hasIssueDot: dot });
  });

  it('one memory entry is an entry, two are entries', () => {
    const text = (n: number) => memorySectionText({ rules_ready: true, memory_enabled: true, setup_state: 'ready', entry_count: n }, 'en');
    expect(text(1)).toBe('Rules ready · Memory on · 1 entry');
    expect(text(2)).toBe('Rules ready · Memory on · 2 entries');
  });

  it('shows Loading... without a badge while a section loads', () => {
    const rows = sidebarSectionRows({ uiLanguage: 'en', skillsSummary: { total: 3, active_count: 2, disabled_count: 1 }, skillsLoading: true });
    expect(rows[0]).toMatchObject({ summaryText: 'Loading...', badgeCount: null, loading: true });
  });

  it('counts active automations by the finished one-time rule', () => {
    const now = Date.parse('2026-06-01T00:00:00Z');
    const task = (extra: Record<string, unknown>) => ({
      id: 't', name: 't', prompt: 'p', schedule: { kind: 'daily' as const, hour: 1, minute: 0 }, enabled: false, created_at: '', updated_at: '', ...extra,
    });
    const cases = [
      { task: task({ one_time_at: '2026-07-01T00:00:00Z', last_run_status: 'ignored_disabled' }), finished: false },
      { task: task({ one_time_at: '2026-07-01T00:00:00Z', last_run_status: 'completed' }), finished: true },
      { task: task({ one_time_at: '2026-05-01T00:00:00Z' }), finished: true },
      { task: task({ one_time_at: '2026-05-01T00:00:00Z', enabled: true }), finished: false },
      { task: task({ last_run_status: 'completed' }), finished: false },
    ];
    for (const c of cases) expect(isFinishedOneTimeTask(c.task, now), JSON.stringify(c.task)).toBe(c.finished);
    const rows = sidebarSectionRows({ uiLanguage: 'en', automationTasks: cases.map((c) => c.task), automationRunningCount: 2, now });
    expect(rows[3]).toMatchObject({ summaryText: 'Active 3 · Running 2', badgeCount: 3 });
  });
});

describe('texts', () => {
  it.each([
    { summary: null, text: 'Rules missing · Memory off' },
    { summary: { rules_ready: true, memory_enabled: true, setup_state: 'ready', entry_count: 0 }, text: 'Rules ready · Memory ready' },
    { summary: { rules_ready: false, memory_enabled: true, setup_state: 'ready', entry_count: 7 }, text: 'Rules missing · Memory on · 7 entries' },
    { summary: { rules_ready: true, memory_enabled: true, setup_state: 'failed', entry_count: 7 }, text: 'Rules ready · Memory setup failed' },
    { summary: { rules_ready: true, memory_enabled: false, setup_state: 'rebuilding', entry_count: 7 }, text: 'Rules ready · Memory off' },
  ])('memory section text $text', ({ summary, text }) => {
    expect(memorySectionText(summary, 'en')).toBe(text);
  });

  it('semantic memory state', () => {
    const status = { enabled: true, initialized: true, setup_state: 'ready', backend: '', model_name: '', entry_count: 0, storage_path: '', disk_usage_bytes: 0 };
    expect(semanticMemoryStateText(null, 'en')).toBe('Not enabled');
    expect(semanticMemoryStateText(status, 'en')).toBe('Ready, awaiting new tasks');
    expect(semanticMemoryStateText({ ...status, entry_count: 3 }, 'en')).toBe('Enabled');
    expect(semanticMemoryStateText({ ...status, setup_state: 'pending_setup' }, 'en')).toBe('Setting up');
  });

  it.each([
    [0, '0 B'], [-5, '0 B'], [Number.NaN, '0 B'], [512, '512 B'], [1536, '1.5 KB'], [10240, '10 KB'], [1024 ** 5, '1024 TB'],
  ])('storage size %s is %s', (bytes, text) => {
    expect(formatStorageSize(bytes)).toBe(text);
  });

  it.each([[999, '999'], [1500, '1.5k'], [4200, '4.2k'], [2_000_000, '2m'], [-3, '0']])('token count %s is %s', (n, text) => {
    expect(formatTokenCount(n)).toBe(text);
  });

  it('provider usage gives the total and the cache hit rate', () => {
    const usage = (t: Record<string, number>) => ({ usage: { providerTokens: { observed: true, input: 0, output: 0, cacheReadInput: 0, cacheCreationInput: 0, ...t } } });
    expect(providerUsageText(usage({ input: 1000, output: 200, cacheReadInput: 3000 }), 'en')).toBe(
      'Total tokens: 4.2k\n  Input: 1k\n  Output: 200\n  Cache Read: 3k\n  Cache hit rate: 75%',
    );
    expect(providerUsageText(usage({}), 'en')).toBe('Provider usage unavailable');
    expect(providerUsageText({}, 'en')).toBe('');
  });
});

describe('session list filter', () => {
  it('shows the visible count plus the current session beyond it', () => {
    const sessions = Array.from({ length: 60 }, (_, i) => ({ id: `s${i}`, title: i < 50 ? `Match ${i}` : `Other ${i}`, starred: false }));
    const result = filterSidebarSessions({ sessions, normalizedSearchQuery: 'match', currentSessionId: 's35', visibleSessionCount: 20 });
    expect(result).toMatchObject({ matchedCount: 50, baseVisibleCount: 20, displayedCount: 21, hasMoreSessions: true });
    expect(result.visibleIds.has('s35')).toBe(true);
  });

  it('puts starred sessions first and keeps each group in order', () => {
    const sessions = [
      { id: 'a', title: 'A', starred: false },
      { id: 'b', title: 'B', starred: true },
      { id: 'c', title: 'C', starred: false },
    ];
    const result = filterSidebarSessions({ sessions, normalizedSearchQuery: '', currentSessionId: null, visibleSessionCount: 2 });
    expect(result.ordered.map((s) => s.id)).toEqual(['b', 'a', 'c']);
    expect(result.visibleRecent.map((s) => s.id)).toEqual(['a']);
    expect(result.hasMoreSessions).toBe(true);
  });
});

describe('skill list updates', () => {
  it('replaces by name, moves the counts on a status change and keeps equal summaries', () => {
    const items = [{ name: 'a', status: 'active' }, { name: 'b', status: 'active' }];
    expect(replaceSkillItem(items, { name: 'b', status: 'disabled' })).toEqual([{ name: 'a', status: 'active' }, { name: 'b', status: 'disabled' }]);
    expect(replaceSkillItem(items, { name: 'z', status: 'x' })).toEqual(items);
    const summary = { total: 2, active_count: 2, disabled_count: 0 };
    expect(adjustSkillSummary(summary, { status: 'active' }, { status: 'disabled' })).toEqual({ total: 2, active_count: 1, disabled_count: 1 });
    expect(adjustSkillSummary(summary, { status: 'active' }, { status: 'partial' })).toBe(summary);
    expect(keepEqualSkillSummary(summary, { ...summary })).toBe(summary);
    const hub = [
      { id: 'x', name: 'x', description: '', source: '', remote_status: '', install_status: 'not_installed' as const, can_delete: false, update_available: false },
      { id: 'y', name: 'y', description: '', source: '', remote_status: '', install_status: 'installed_enabled' as const, can_delete: true, update_available: false },
    ];
    expect(setHubSkillEnabled(hub, 'x', true)[0].install_status).toBe('not_installed');
    expect(setHubSkillEnabled(hub, 'y', false)[1].install_status).toBe('installed_disabled');
  });
});
