import { beforeEach, describe, expect, it, vi } from 'vitest';
import { resetAuthClient } from '../../src/app/clients/auth';
import {
  SESSIONS_KEY,
  bootstrapSessionStore,
  createSession,
  deleteStoredSession,
  fallbackTitle,
  generateSessionTitle,
  getCurrentSessionId,
  getSessionNow,
  getSummaryNow,
  isPlaceholderTitleFor,
  listSessions,
  listSessionsNow,
  loadStoredSession,
  migrationFailureText,
  onTitleChange,
  renameSession,
  resetSessionStore,
  saveSession,
  setFolderMounts,
} from '../../src/app/clients/sessionStore';
import type { ChatMessage, StoredChatSession } from '../../src/app/model/types';
import { deferred, flushPromises, installFakeBridge } from '../support/fakeBridge';

beforeEach(() => {
  resetSessionStore();
  resetAuthClient();
});

const session = (id: string, extra: Partial<StoredChatSession> = {}): StoredChatSession => ({
  id,
  title: 'Report',
  createdAt: 1,
  updatedAt: 2,
  messages: [{ id: `${id}-m1`, role: 'user', content: 'hello' }],
  progressByMessageId: {},
  operationSnapshotsByMessageId: {},
  contextUsage: null,
  selectedModelId: null,
  starred: false,
  ...extra,
});

const summary = (id: string, title = 'Report', updatedAt = 2) => ({ id, title, createdAt: 1, updatedAt, messageCount: 1, starred: false });

describe('writes', () => {
  it('two saves and then a delete reach the core in order, each after the previous settled', async () => {
    const core = installFakeBridge();
    const gates = [deferred(), deferred(), deferred()];
    let n = 0;
    core.on('save_chat_session', () => gates[n++].promise).on('delete_chat_session', () => gates[n++].promise);
    const first = saveSession(session('s1', { title: 'One' }));
    const second = saveSession(session('s1', { title: 'Two' }));
    const removal = deleteStoredSession('s1');
    await flushPromises();
    expect(core.names()).toEqual(['save_chat_session']);
    gates[0].reject('disk full');
    await expect(first).rejects.toBe('disk full');
    await flushPromises();
    expect(core.names()).toEqual(['save_chat_session', 'save_chat_session']);
    gates[1].resolve(null);
    await second;
    await flushPromises();
    gates[2].resolve({ removed_count: 1, removed_paths: [] });
    await removal;
    expect(core.calls.map((c) => [c.name, (c.args.request as { session?: StoredChatSession } | undefined)?.session?.title ?? c.args.sessionId])).toEqual([
      ['save_chat_session', 'One'],
      ['save_chat_session', 'Two'],
      ['delete_chat_session', 's1'],
    ]);
    expect(getSessionNow('s1')).toBeNull();
  });

  it('a failed delete restores the cached session and summary', async () => {
    const core = installFakeBridge().answer('save_chat_session', null).fail('delete_chat_session', 'busy');
    await saveSession(session('s1'));
    await expect(deleteStoredSession('s1')).rejects.toBe('busy');
    expect(getSessionNow('s1')?.title).toBe('Report');
    expect(getSummaryNow('s1')?.messageCount).toBe(1);
    expect(core.names()).toEqual(['save_chat_session', 'delete_chat_session']);
  });

  it('saves a redacted copy', async () => {
    const core = installFakeBridge().answer('save_chat_session', null);
    await saveSession(session('s1', { messages: [{ id: 'm', role: 'assistant', content: '{"api_key": "sk-1"}' }] }));
    const sent = core.callsOf('save_chat_session')[0].request as { session: StoredChatSession };
    expect(sent.session.messages[0].content).toBe('{"api_key": "[redacted]"}');
  });
});

describe('loads', () => {
  it('a load overtaken by a save of the same session gives none; the cache holds the save', async () => {
    const core = installFakeBridge().answer('list_chat_sessions', [summary('s1')]).answer('save_chat_session', null);
    const answer = deferred();
    core.on('get_chat_session', () => answer.promise);
    await listSessions();
    const load = loadStoredSession('s1');
    await flushPromises();
    await saveSession(session('s1', { title: 'Saved' }));
    answer.resolve(session('s1', { title: 'Stale' }));
    await expect(load).resolves.toBeNull();
    expect(getSessionNow('s1')?.title).toBe('Saved');
  });

  it('shares one call per id and hands out copies', async () => {
    const core = installFakeBridge().answer('list_chat_sessions', [summary('s1')]).answer('get_chat_session', session('s1'));
    await listSessions();
    const [a, b] = await Promise.all([loadStoredSession('s1'), loadStoredSession('s1')]);
    expect(core.callsOf('get_chat_session')).toHaveLength(1);
    a!.messages[0].content = 'changed';
    expect(b!.messages[0].content).toBe('hello');
    expect((await loadStoredSession('s1'))!.messages[0].content).toBe('hello');
    expect(await loadStoredSession('unknown')).toBeNull();
  });

  it('a created session survives a full reload of the list; others not listed are dropped', async () => {
    const core = installFakeBridge().answer('save_chat_session', null).answer('list_chat_sessions', [summary('s2')]);
    await saveSession(session('gone'));
    const created = createSession();
    expect(getCurrentSessionId()).toBe(created.id);
    expect(created.id).toMatch(/^session-\d+-[0-9a-z]{7}$/);
    await listSessions(true);
    expect(getSessionNow(created.id)?.title).toBe('New Task');
    expect(getSessionNow('gone')).toBeNull();
    expect(listSessionsNow().map((s) => s.id)).toEqual(['s2']);
    expect(core.callsOf('list_chat_sessions')).toHaveLength(1);
  });

  it('normalises folder mounts and keeps unique trimmed ids', async () => {
    const core = installFakeBridge().answer('set_session_folder_mounts', [{ mount_id: 'm1', writable: 'true' }]);
    expect((await setFolderMounts('s1', [' m1 ', 'm1', ''])).map((m) => [m.mountId, m.writable])).toEqual([['m1', true]]);
    expect(core.callsOf('set_session_folder_mounts')).toEqual([{ sessionId: 's1', keepMountIds: ['m1'] }]);
  });
});

describe('titles', () => {
  it('renaming to a default title keeps the earlier real title on the next save with messages', async () => {
    const core = installFakeBridge()
      .answer('list_chat_sessions', [summary('s1', 'Quarterly plan')])
      .answer('get_chat_session', session('s1', { title: 'Quarterly plan' }))
      .answer('save_chat_session', null);
    await listSessions();
    const heard: string[] = [];
    onTitleChange((_id, title) => heard.push(title));
    await renameSession('s1', 'New Chat');
    expect((core.callsOf('save_chat_session')[0].request as { session: StoredChatSession }).session.title).toBe('Quarterly plan');
    expect(heard).toEqual(['New Chat', 'Quarterly plan']);
  });

  it('a message without text takes the first 24 characters of its attachment name', async () => {
    installFakeBridge().answer('save_chat_session', null);
    const name = 'quarterly-figures-2026-v3.xlsx';
    expect(name).toHaveLength(30);
    const message: ChatMessage = { id: 'm', role: 'user', content: '  ', attachments: [{ name, path: `/d/${name}` }] };
    await saveSession(session('s1', { title: 'New Task', messages: [message] }));
    expect(getSessionNow('s1')?.title).toBe(name.slice(0, 24));
    expect(fallbackTitle({ id: 'x', role: 'user', content: ' two\n words ' })).toBe('two words');
    expect(isPlaceholderTitleFor('New session', message)).toBe(true);
    expect(isPlaceholderTitleFor('Budget', message)).toBe(false);
  });

  it('generates a title in at most four attempts, else falls back to the message text', async () => {
    const core = installFakeBridge();
    let n = 0;
    core.on('generate_chat_session_title', () => (++n < 3 ? { title: 'New Chat' } : { title: '  Budget   review ' }));
    const message: ChatMessage = { id: 'm', role: 'user', content: 'plan the budget', attachments: [{ name: ' a.pdf ', path: '/a.pdf', mimeType: 'application/pdf' }] };
    await expect(generateSessionTitle(message, 's1', 'en')).resolves.toBe('Budget review');
    expect(core.callsOf('generate_chat_session_title')[0]).toEqual({
      request: { session_id: 's1', content: 'plan the budget', ui_language: 'en', attachments: [{ name: 'a.pdf', mime_type: 'application/pdf' }] },
    });
    core.fail('generate_chat_session_title', 'model returned empty content');
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(generateSessionTitle(message, 's1', 'en')).resolves.toBe('plan the budget');
    expect(core.callsOf('generate_chat_session_title')).toHaveLength(3 + 4);
  });
});

describe('legacy migration and browser mode', () => {
  it('migrates three legacy sessions of which the second fails', async () => {
    localStorage.setItem(SESSIONS_KEY, JSON.stringify([session('a'), session('b'), session('c')]));
    const core = installFakeBridge().answer('list_chat_sessions', []);
    core.on('save_chat_session', (args) => {
      if ((args.request as { session: StoredChatSession }).session.id === 'b') throw 'write failed';
      return null;
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const result = await bootstrapSessionStore();
    expect(result).toEqual({ migratedCount: 2, failedCount: 1, failedSessionIds: ['b'] });
    expect(JSON.parse(localStorage.getItem(SESSIONS_KEY)!).map((s: StoredChatSession) => s.id)).toEqual(['b']);
    expect(migrationFailureText(result)).toBe('Migrated 2 legacy conversation(s), but 1 failed. Please retry migration or delete corrupted legacy entries.');
  });

  it('outside the shell keeps sessions in page storage, evicting the oldest unstarred one at the quota', async () => {
    await saveSession(session('old', { starred: false }), false);
    await saveSession(session('starred', { starred: true, updatedAt: 0 }), false);
    expect(listSessionsNow().map((s) => s.id)).toEqual(['old', 'starred']);
    const realSetItem = Storage.prototype.setItem;
    let refusals = 1;
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(function (this: Storage, key: string, value: string) {
      if (key === SESSIONS_KEY && refusals-- > 0) throw new DOMException('full', 'QuotaExceededError');
      realSetItem.call(this, key, value);
    });
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await saveSession(session('new', { updatedAt: 5 }), false);
    expect(listSessionsNow().map((s) => s.id).sort()).toEqual(['new', 'starred']);
  });
});
