import { describe, expect, it, vi } from 'vitest';
import { ChatController } from '../../../src/app/chat/ChatController';
import { storeTokenResponse } from '../../../src/app/clients/auth';
import { fakeChatCore, settle, startChat, startedIds, storedSession, summaryOf } from './chatHarness';

const lastAssistant = (chat: ChatController) => [...chat.getSnapshot().messages].reverse().find((m) => m.role === 'assistant')!;

describe('queue and dispatch', () => {
  it('starts three sessions under the limit of 3 and the fourth when one closes', async () => {
    const { core, chat } = await startChat();
    const ids: string[] = [];
    for (const s of ['s1', 's2', 's3', 's4']) ids.push((await chat.enqueueMessage({ content: `hi ${s}`, targetSessionId: s }))!);
    await settle();
    expect(startedIds(core)).toEqual(ids.slice(0, 3));
    expect(chat.getSnapshot().globalTaskStats).toEqual({ running: 3, scheduledRunning: 0, queued: 1, limit: 3 });
    core.emit('chat:done', { request_id: ids[1], content: 'ok' });
    await settle();
    expect(startedIds(core)).toEqual([...ids.slice(0, 3), ids[3]]);
  });

  it('queues a second message of a busy session until the first turn closes', async () => {
    const { core, chat } = await startChat();
    const first = await chat.enqueueMessage({ content: 'one' });
    const second = await chat.enqueueMessage({ content: 'two' });
    await settle();
    expect(startedIds(core)).toEqual([first]);
    expect(chat.getSnapshot().queuedCountForSession).toBe(1);
    expect(chat.getSnapshot().isLoading).toBe(true);
    core.emit('chat:done', { request_id: first, content: 'answer' });
    await settle();
    expect(startedIds(core)).toEqual([first, second]);
    expect(chat.getSnapshot().queuedCountForSession).toBe(0);
  });

  it('re-queues a busy refusal silently at the end and retries after 300 ms', async () => {
    const core = fakeChatCore();
    let refusals = 1;
    core.on('start_chat', () => {
      if (refusals-- > 0) throw 'E_SESSION_BUSY: session s1 already runs a request';
      return null;
    });
    const { chat } = await startChat(core);
    const id = await chat.enqueueMessage({ content: 'hello' });
    await settle();
    expect(startedIds(core)).toEqual([id]);
    expect(chat.getSnapshot().error).toBeNull();
    expect(chat.getSnapshot().queuedCountForSession).toBe(1);
    await vi.advanceTimersByTimeAsync(299);
    expect(startedIds(core)).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(startedIds(core)).toEqual([id, id]);
    expect(chat.getSnapshot().isLoading).toBe(true);
    expect(lastAssistant(chat).content).toBe('');
  });

  it.each([
    { value: '5', limit: 5 },
    { value: 0, limit: 3 },
    { value: -2, limit: 3 },
    { value: 'x', limit: 3 },
    { value: 4.7, limit: 4 },
  ])('max_concurrent_tasks $value gives the limit $limit', async ({ value, limit }) => {
    const core = fakeChatCore().answer('get_app_paths', { max_concurrent_tasks: value });
    const { chat } = await startChat(core);
    expect(chat.concurrency).toBe(limit);
    expect(chat.getSnapshot().globalTaskStats.limit).toBe(limit);
  });

  it('cancels a queued request with its text and starts the next one', async () => {
    const { core, chat } = await startChat();
    const first = (await chat.enqueueMessage({ content: 'one' }))!;
    const second = (await chat.enqueueMessage({ content: 'two' }))!;
    const third = (await chat.enqueueMessage({ content: 'three' }))!;
    chat.cancelQueuedTask(second);
    core.emit('chat:done', { request_id: first, content: 'a' });
    await settle();
    expect(startedIds(core)).toEqual([first, third]);
    const cancelled = chat.getSnapshot().messages.find((m) => m.requestId === second)!;
    expect(cancelled.content).toBe('[Cancelled before start]');
  });

  it('closes a start refused as not available with an error and moves on', async () => {
    const core = fakeChatCore();
    let calls = 0;
    core.on('start_chat', () => {
      if (calls++ === 0) throw 'COMMAND_NOT_AVAILABLE: start_chat is not available yet';
      return null;
    });
    const { chat } = await startChat(core);
    const first = await chat.enqueueMessage({ content: 'one' });
    const second = await chat.enqueueMessage({ content: 'two' });
    await settle();
    expect(startedIds(core)).toEqual([first, second]);
    const failed = chat.getSnapshot().messages.find((m) => m.requestId === first)!;
    expect(failed).toMatchObject({ content: 'Error: COMMAND_NOT_AVAILABLE: start_chat is not available yet', completionStatus: 'error' });
  });
});

describe('the start_chat request', () => {
  it('carries the snippet block, attachments, model and flow expectation; never max_steps', async () => {
    const { core, chat } = await startChat();
    chat.setSelectedModelId(' gpt-x ');
    const flow = { kind: 'skill_flow', mode: 'repair_package', source: 'drawer', package_path: '/p.zip', original_package_path: ' ', repaired_package_path: '/r.zip' };
    await chat.enqueueMessage({
      content: '  Fix it  ',
      attachments: [{ name: '', path: ' C:\\docs\\a.pdf ', size: 3 }, { name: 'skip', path: '  ' }],
      contextSnippets: [{ id: 'c1', text: 'line one\nline two', sourceRole: 'assistant', sourceMessageId: 'm9', createdAt: 1 }, { id: 'c2', text: 'plain', createdAt: 2 }],
      flowContext: flow,
      uiLanguage: 'en',
      permissionMode: 'full_access',
    });
    await settle();
    const request = core.callsOf('start_chat')[0].request as Record<string, unknown>;
    expect(Object.keys(request)).toEqual(['request_id', 'session_id', 'ui_language', 'permission_mode', 'messages', 'model_id', 'flow_context', 'flow_expectation']);
    expect(request.messages).toEqual([
      {
        role: 'user',
        content:
          'Fix it\n\nSelected conversation context:\n\n1. Selected text (assistant message, m9):\n   line one\n   line two\n\n2. Selected text:\n   plain',
        attachments: [{ name: 'a.pdf', path: 'C:\\docs\\a.pdf', size: 3 }],
      },
    ]);
    expect(request).toMatchObject({ permission_mode: 'full_access', model_id: 'gpt-x', flow_context: flow });
    expect(request.flow_expectation).toEqual({ mode: 'repair_package', source: 'drawer', has_package_path: true, has_original_package_path: false, has_repaired_package_path: true });
  });

  it('sends flow_expectation only for a package repair and execution_context only for scheduled runs', async () => {
    const { core, chat } = await startChat();
    await chat.enqueueMessage({ content: 'a', targetSessionId: 's1', flowContext: { kind: 'skill_flow', mode: 'create' } });
    await chat.enqueueMessage({ content: 'b', targetSessionId: 's2', scheduledRunContext: { task_id: 't', run_id: 'r' }, sessionTitle: 'Scheduler - x' });
    await settle();
    const [plain, scheduled] = core.callsOf('start_chat').map((a) => a.request as Record<string, unknown>);
    expect(plain).not.toHaveProperty('flow_expectation');
    expect(plain).not.toHaveProperty('execution_context');
    expect(plain).not.toHaveProperty('ui_language');
    expect(scheduled.execution_context).toEqual({ kind: 'scheduled_run', task_id: 't', run_id: 'r' });
    expect(core.callsOf('scheduler_mark_run_started')).toEqual([]);
  });
});

describe('closing turns', () => {
  it('ignores progress after a stop and keeps the streamed text, or says Stopped.', async () => {
    const { core, chat } = await startChat();
    const id = await chat.enqueueMessage({ content: 'go' });
    await settle();
    core.emit('chat:progress', { request_id: id, progress: { type: 'text', text: 'partial', timestamp: 1 } });
    await chat.stopChat();
    expect(chat.getSnapshot().isStopping).toBe(true);
    core.emit('chat:progress', { request_id: id, progress: { type: 'text', text: ' more', timestamp: 2 } });
    core.emit('chat:done', { request_id: id, content: '[Stopped by user]' });
    expect(lastAssistant(chat)).toMatchObject({ content: 'partial', completionStatus: 'stopped' });
    expect(core.callsOf('stop_chat')).toEqual([{ requestId: id }]);

    const next = await chat.enqueueMessage({ content: 'again' });
    await settle();
    await chat.stopChat();
    core.emit('chat:done', { request_id: next, content: '[Stopped by user]' });
    expect(lastAssistant(chat)).toMatchObject({ content: 'Stopped.', completionStatus: 'stopped' });
    expect(chat.getSnapshot().isLoading).toBe(false);
  });

  it('shows a refused stop as the session error and keeps the turn running', async () => {
    const core = fakeChatCore().fail('stop_chat', 'COMMAND_NOT_AVAILABLE: stop_chat is not available yet');
    const { chat } = await startChat(core);
    await chat.enqueueMessage({ content: 'go' });
    await settle();
    await chat.stopChat();
    expect(chat.getSnapshot()).toMatchObject({
      error: 'COMMAND_NOT_AVAILABLE: stop_chat is not available yet',
      isStopping: false,
      isLoading: true,
    });
  });

  it.each([
    { name: 'no message', error: '', content: 'Error: Unknown error', banner: 'Unknown error' },
    { name: 'rate limit payload', error: 'E_RATE_LIMIT: {"window":"daily","used":5,"limit":5,"retry_after_secs":60}', content: '', banner: /^E_RATE_LIMIT/ },
    { name: 'empty model response cause', error: 'failed EMPTY_MODEL_RESPONSE_ROOT_CAUSE: quota', content: 'Error: quota', banner: /quota/ },
  ])('an error event with $name', async ({ error, content, banner }) => {
    const { core, chat } = await startChat();
    const id = await chat.enqueueMessage({ content: 'go' });
    await settle();
    core.emit('chat:error', { request_id: id, error });
    await settle();
    expect(lastAssistant(chat)).toMatchObject({ content, completionStatus: 'error' });
    expect(chat.getSnapshot().error).toMatch(banner);
  });

  it('joins the text before a question and the final answer without repeating the overlap', async () => {
    const { core, chat } = await startChat();
    const id = await chat.enqueueMessage({ content: 'go' });
    await settle();
    const before = 'I will first look at the project layout and then';
    core.emit('chat:progress', { request_id: id, progress: { type: 'text', text: before, timestamp: 1 } });
    core.emit('chat:ask', { request_id: id, tool_call_id: 'q1', kind: 'free_text', question: 'Which folder?' });
    expect(chat.getSnapshot().sessionRuntimeMap.get(chat.sessionId!)!.runningStatus).toBe('waiting_input');
    core.emit('chat:done', { request_id: id, content: 'look at the project layout and then write the summary.' });
    expect(lastAssistant(chat).content).toBe('I will first look at the project layout and then write the summary.');
  });

  it('refuses to edit a message other than the last user message', async () => {
    const { core, chat } = await startChat();
    const first = await chat.enqueueMessage({ content: 'one' });
    await settle();
    core.emit('chat:done', { request_id: first, content: 'a' });
    await chat.enqueueMessage({ content: 'two' });
    const before = chat.getSnapshot().messages;
    const firstUser = before.find((m) => m.role === 'user')!;
    expect(() => chat.editLastUserMessageAndResend(firstUser.id, 'changed')).toThrow('Unable to edit last message: message_not_last_user');
    expect(() => chat.editLastUserMessageAndResend('nope', 'x')).toThrow('Unable to edit last message: message_not_found');
    expect(chat.getSnapshot().messages).toBe(before);
  });

  it('edits the last message: the running request is stopped and a new one sent', async () => {
    const { core, chat } = await startChat();
    const first = await chat.enqueueMessage({ content: 'one' });
    await settle();
    const user = chat.getSnapshot().messages[0];
    expect(() => chat.editLastUserMessageAndResend(user.id, '  ')).toThrow('Unable to edit last message: empty_message');
    chat.editLastUserMessageAndResend(user.id, 'one, better');
    await settle();
    expect(core.callsOf('stop_chat')).toEqual([{ requestId: first }]);
    const starts = core.callsOf('start_chat').map((a) => a.request as { request_id: string; messages: { content: string }[] });
    expect(starts).toHaveLength(2);
    expect(starts[1].request_id).not.toBe(first);
    expect(starts[1].messages).toEqual([{ role: 'user', content: 'one, better' }]);
    expect(chat.getSnapshot().messages.map((m) => m.content)).toEqual(['one, better', '']);
  });
});

describe('re-queue after a refreshed sign-in', () => {
  it('sends the same request again once, and closes it as an error the second time', async () => {
    const { core, chat } = await startChat();
    core.answer('sync_lumetra_access_key', null).answer('refresh_oauth_token', {
      access_token: 'new-token', expires_in: 3600, refresh_token: 'refresh-2', refresh_token_expires_in: 7200,
    });
    storeTokenResponse({ access_token: 'token', expires_in: 3600, refresh_token: 'refresh-1', refresh_token_expires_in: 3600 }, null);
    const id = await chat.enqueueMessage({ content: 'go' });
    await settle();
    core.emit('chat:progress', { request_id: id, progress: { type: 'text', text: 'partial', timestamp: 1 } });
    core.emit('chat:error', { request_id: id, error: 'Lumetra request failed: HTTP 401' });
    await settle();
    expect(core.callsOf('refresh_oauth_token')).toEqual([{ refreshToken: 'refresh-1' }]);
    expect(lastAssistant(chat)).toMatchObject({ content: '' });
    expect(chat.getSnapshot()).toMatchObject({ error: null, queuedCountForSession: 1 });
    await vi.advanceTimersByTimeAsync(300);
    expect(startedIds(core)).toEqual([id, id]);
    core.emit('chat:error', { request_id: id, error: 'Lumetra request failed: HTTP 401' });
    await settle();
    expect(lastAssistant(chat)).toMatchObject({ content: 'Error: Lumetra request failed: HTTP 401', completionStatus: 'error' });
    expect(core.callsOf('refresh_oauth_token')).toHaveLength(1);
  });
});

describe('recovery after a reload', () => {
  it('takes a turn waiting for approval back as waiting_input with its approval', async () => {
    const session = storedSession('s1', {
      messages: [
        { id: 'u1', role: 'user', content: 'run it' },
        { id: 'a1', role: 'assistant', content: '', requestId: 'req-1' },
      ],
    });
    const approval = { request_id: 'req-1', tool_call_id: 't1', question: 'Run?' };
    const core = fakeChatCore()
      .answer('list_chat_sessions', [summaryOf(session)])
      .answer('get_chat_session', session)
      .answer('get_running_requests', [{ request_id: 'req-1', session_id: 's1', started_at: 1000, pending_approval: approval }]);
    localStorage.setItem('patent-agent-current-session', 's1');
    const { chat } = await startChat(core);
    const view = chat.getSnapshot();
    expect(view.pendingApproval).toEqual(approval);
    expect(view.isLoading).toBe(true);
    expect(view.activeAssistantMessageId).toBe('a1');
    expect(view.sessionRuntimeMap.get('s1')).toMatchObject({ runningRequestId: 'req-1', runningStatus: 'waiting_input', runningStartedAt: 1000 });
    expect(view.globalTaskStats.running).toBe(1);
  });

  it('continues the progress saved before the reload', async () => {
    const earlier = { type: 'tool', toolName: 'read', toolCallId: 'c1', step: 1, status: 'completed', timestamp: 5 };
    const session = storedSession('s1', {
      messages: [
        { id: 'u1', role: 'user', content: 'read it' },
        { id: 'a1', role: 'assistant', content: 'Reading', requestId: 'req-1' },
      ],
      progressByMessageId: { a1: [earlier] },
    });
    const core = fakeChatCore()
      .answer('list_chat_sessions', [summaryOf(session)])
      .answer('get_chat_session', session)
      .answer('get_running_requests', [{ request_id: 'req-1', session_id: 's1', started_at: 1000 }]);
    localStorage.setItem('patent-agent-current-session', 's1');
    const { chat } = await startChat(core);
    core.emit('chat:progress', { request_id: 'req-1', progress: { type: 'text', text: ' more', step: 2, timestamp: 6 } });
    vi.advanceTimersByTime(80);
    expect(chat.getSnapshot().progressByMessageId.get('a1')!.map((i) => i.timestamp)).toEqual([5, 6]);
    expect(chat.getSnapshot().messages[1].content).toBe('Reading more');
    core.emit('chat:done', { request_id: 'req-1', content: 'Reading more, done.' });
    expect(chat.getSnapshot().messages[1]).toMatchObject({ content: 'Reading more, done.', completionStatus: 'done' });
  });
});
