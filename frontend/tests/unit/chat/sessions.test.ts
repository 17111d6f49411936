import { describe, expect, it, vi } from 'vitest';
import { ChatController } from '../../../src/app/chat/ChatController';
import { renameSession } from '../../../src/app/clients/sessionStore';
import { deferred } from '../../support/fakeBridge';
import { fakeChatCore, settle, startChat, storedSession, summaryOf } from './chatHarness';

const conversation = (id: string) =>
  storedSession(id, {
    messages: [
      { id: `${id}-u`, role: 'user', content: `question ${id}` },
      { id: `${id}-a`, role: 'assistant', content: `answer ${id}`, completionStatus: 'done' },
    ],
  });

/** A core that knows the given sessions; the first one is the stored current session. */
function coreWith(...sessions: ReturnType<typeof storedSession>[]) {
  const core = fakeChatCore().answer('list_chat_sessions', sessions.map(summaryOf));
  core.on('get_chat_session', (args) => sessions.find((s) => s.id === args.sessionId) ?? null);
  if (sessions[0]) localStorage.setItem('patent-agent-current-session', sessions[0].id);
  return core;
}

const savedSessions = (core: ReturnType<typeof fakeChatCore>) =>
  core.callsOf('save_chat_session').map((a) => (a.request as { session: { id: string; updatedAt: number; selectedModelId: string | null; title: string } }).session);

describe('switching and saving', () => {
  it('saves A at once with the history mirror, then shows B', async () => {
    const { core, chat } = await startChat(coreWith(conversation('A'), conversation('B')));
    expect(chat.getSnapshot().messages.map((m) => m.content)).toEqual(['question A', 'answer A']);
    chat.setMessages((list) => [...list, { id: 'A-u2', role: 'user', content: 'follow-up' }]);
    await chat.loadSession('B');
    await settle();
    expect(savedSessions(core).map((s) => s.id)).toEqual(['A']);
    expect(core.callsOf('sync_chat_history')).toEqual([
      {
        request: {
          session_id: 'A',
          session_title: 'Title A',
          messages: [
            { role: 'user', content: 'question A', timestamp: expect.any(Number) },
            { role: 'assistant', content: 'answer A', timestamp: expect.any(Number) },
            { role: 'user', content: 'follow-up', timestamp: expect.any(Number) },
          ],
        },
      },
    ]);
    expect(chat.getSnapshot()).toMatchObject({ sessionId: 'B', isSessionLoading: false, chatTitle: 'Title B' });
    expect(chat.getSnapshot().messages.map((m) => m.content)).toEqual(['question B', 'answer B']);
  });

  it('saves a model change without touching updatedAt', async () => {
    const { core, chat } = await startChat(coreWith(conversation('A')));
    chat.setSelectedModelId('model-2');
    await vi.advanceTimersByTimeAsync(2_000);
    const [saved] = savedSessions(core);
    expect(saved).toMatchObject({ id: 'A', selectedModelId: 'model-2', updatedAt: 2 });
    expect(core.callsOf('sync_chat_history')).toEqual([]);
  });

  it('flushes every pending save when the page is hidden', async () => {
    const { core, chat } = await startChat(coreWith(conversation('A'), conversation('B')));
    chat.setMessages((list) => list.slice(0, 1));
    await chat.loadSession('B');
    chat.setMessages((list) => list.slice(0, 1));
    const before = savedSessions(core).length;
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    delete (document as { visibilityState?: string }).visibilityState;
    expect(savedSessions(core).slice(before).map((s) => s.id)).toContain('B');
    expect(core.callsOf('sync_chat_history').map((a) => (a.request as { session_id: string }).session_id)).toContain('B');
  });

  it('saves the first message at once and keeps a title the user gave during generation', async () => {
    const { core, chat } = await startChat();
    const title = deferred<{ title: string }>();
    core.on('generate_chat_session_title', () => title.promise);
    await chat.enqueueMessage({ content: 'Plan the trip' });
    await settle();
    const sessionId = chat.sessionId!;
    expect(savedSessions(core).map((s) => s.id)).toEqual([sessionId]);
    await renameSession(sessionId, 'My own title');
    title.resolve({ title: 'Generated title' });
    await settle();
    await vi.advanceTimersByTimeAsync(5_000);
    const titles = savedSessions(core).map((s) => s.title);
    expect(titles[titles.length - 1]).toBe('My own title');
    expect(titles).not.toContain('Generated title');
    expect(chat.getSnapshot().chatTitle).toBe('My own title');
  });
});

describe('clear and delete', () => {
  it('refuses to clear or delete a session with running or queued turns', async () => {
    const { core, chat } = await startChat(coreWith(conversation('A')));
    await chat.enqueueMessage({ content: 'busy' });
    chat.clearChat();
    expect(chat.getSnapshot().error).toBe('Cannot clear a conversation with running or queued tasks.');
    expect(chat.getSnapshot().messages).toHaveLength(4);
    await expect(chat.deleteSession('A')).resolves.toEqual({
      ok: false,
      reason: 'This conversation has running or queued tasks. Stop and clear the queue before deleting.',
    });
    expect(core.callsOf('delete_chat_session')).toEqual([]);
  });

  it('reports a failed delete with the core text', async () => {
    const core = coreWith(conversation('A')).fail('delete_chat_session', 'disk is read-only');
    const { chat } = await startChat(core);
    await expect(chat.deleteSession('A')).resolves.toEqual({ ok: false, reason: 'Failed to delete session files: disk is read-only' });
  });

  it('moves to the first remaining session after deleting the current one, else to a new one', async () => {
    const { core, chat } = await startChat(coreWith(conversation('A'), conversation('B')));
    await expect(chat.deleteSession('A')).resolves.toEqual({ ok: true });
    await settle();
    expect(chat.sessionId).toBe('B');
    expect(chat.getSnapshot().messages.map((m) => m.content)).toEqual(['question B', 'answer B']);
    await chat.deleteSession('B');
    expect(chat.sessionId).not.toBe('B');
    expect(chat.getSnapshot().messages).toEqual([]);
    expect(core.callsOf('delete_chat_session')).toEqual([{ sessionId: 'A' }, { sessionId: 'B' }]);
  });

  it('clears the conversation of an idle session and saves it', async () => {
    const { core, chat } = await startChat(coreWith(conversation('A')));
    chat.clearChat();
    await settle();
    expect(chat.getSnapshot().messages).toEqual([]);
    expect(savedSessions(core)[0]).toMatchObject({ id: 'A', messages: [] });
  });
});

describe('export', () => {
  it('answers outside the desktop shell without calling the core', async () => {
    vi.useFakeTimers();
    const chat = new ChatController();
    await chat.start();
    await expect(chat.exportReport({ format: 'docx' })).resolves.toEqual({
      status: 'error',
      reason: 'Export is only supported in the desktop app runtime.',
    });
  });

  it('sends the conversation with snippet blocks and the options', async () => {
    const session = storedSession('A', {
      messages: [{ id: 'u', role: 'user', content: 'see', contextSnippets: [{ id: 'c', text: 'quoted', createdAt: 1 }] }],
    });
    const core = coreWith(session).answer('export_report', { status: 'exported', path: '/r.docx' });
    const { chat } = await startChat(core);
    await expect(chat.exportReport({ format: 'docx', uiLanguage: 'en' })).resolves.toEqual({ status: 'exported', path: '/r.docx' });
    expect(core.callsOf('export_report')).toEqual([
      {
        request: {
          session_id: 'A',
          session_title: 'Title A',
          messages: [{ role: 'user', content: 'see\n\nSelected conversation context:\n\n1. Selected text:\n   quoted' }],
          format: 'docx',
          ui_language: 'en',
        },
      },
    ]);
  });
});

describe('a chat over the core\'s size cap', () => {
  it.each([
    { uiLanguage: 'en', text: 'This chat is too large to export.' },
    { uiLanguage: 'zh', text: '这个对话太大，无法导出。' },
    { uiLanguage: 'ja', text: 'この会話は大きすぎてエクスポートできません。' },
  ])('says in words that it cannot be exported ($uiLanguage)', async ({ uiLanguage, text }) => {
    const core = coreWith(conversation('A')).fail('export_report', 'payload too large');
    const { chat } = await startChat(core);
    await expect(chat.exportReport({ format: 'docx', uiLanguage })).resolves.toEqual({ status: 'error', reason: text });
  });

  it('keeps any other refusal as the core wrote it', async () => {
    const core = coreWith(conversation('A')).fail('export_report', 'disk full');
    const { chat } = await startChat(core);
    await expect(chat.exportReport({ format: 'md', uiLanguage: 'en' })).resolves.toEqual({ status: 'error', reason: 'disk full' });
  });

  it('says in words that it cannot be saved', async () => {
    const core = coreWith(conversation('A')).fail('save_chat_session', 'payload too large');
    const { chat } = await startChat(core);
    chat.setMessages((list) => [...list, { id: 'A-u2', role: 'user', content: 'follow-up' }]);
    await vi.advanceTimersByTimeAsync(2_000);
    await settle();
    expect(chat.getSnapshot().error).toBe('This chat is too large to save. Start a new chat to continue.');
  });
});

describe('scheduled runs', () => {
  it('turns a trigger into one turn of the task session and finishes the run', async () => {
    const { core, chat } = await startChat();
    core.emit('scheduler:trigger', {
      run_id: 'r1', task_id: 't1', task_name: 'Digest', prompt: 'Summarise the news', trigger_source: 'timer',
      scheduled_at: 'x', triggered_at: 'x',
    });
    await settle();
    const starts = core.callsOf('start_chat').map((a) => a.request as Record<string, unknown>);
    expect(starts).toHaveLength(1);
    expect(starts[0]).toMatchObject({ session_id: 'scheduled::t1', execution_context: { kind: 'scheduled_run', task_id: 't1', run_id: 'r1' } });
    expect(chat.sessionId).toBe('scheduled::t1');
    expect(chat.getSnapshot().chatTitle).toBe('Scheduler - Digest');
    expect(core.callsOf('scheduler_mark_run_started')).toEqual([{ request: { task_id: 't1', run_id: 'r1', request_id: starts[0].request_id } }]);
    core.emit('chat:done', { request_id: starts[0].request_id, content: 'News digest.' });
    await settle();
    expect(core.callsOf('scheduler_finish_run')).toEqual([{ request: { task_id: 't1', run_id: 'r1', status: 'completed' } }]);
    expect(core.callsOf('generate_chat_session_title')).toEqual([]);
  });

  it('counts a scheduled run apart from a chat turn running beside it', async () => {
    const { core, chat } = await startChat();
    await chat.enqueueMessage({ content: 'a plain chat turn' });
    await settle();
    expect(chat.getSnapshot().globalTaskStats).toMatchObject({ running: 1, scheduledRunning: 0 });
    core.emit('scheduler:trigger', {
      run_id: 'r1', task_id: 't1', task_name: 'Digest', prompt: 'Summarise the news', trigger_source: 'timer',
      scheduled_at: 'x', triggered_at: 'x',
    });
    await settle();
    expect(chat.getSnapshot().globalTaskStats).toMatchObject({ running: 2, scheduledRunning: 1 });
    const scheduled = core.callsOf('start_chat').map((a) => a.request as Record<string, unknown>).find((r) => r.session_id === 'scheduled::t1')!;
    core.emit('chat:done', { request_id: scheduled.request_id, content: 'News digest.' });
    await settle();
    expect(chat.getSnapshot().globalTaskStats).toMatchObject({ running: 1, scheduledRunning: 0 });
  });
});
