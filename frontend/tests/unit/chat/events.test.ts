import { describe, expect, it, vi } from 'vitest';
import { settle, startChat, storedSession, summaryOf, fakeChatCore } from './chatHarness';

async function running() {
  const h = await startChat();
  const id = (await h.chat.enqueueMessage({ content: 'go' }))!;
  await settle();
  const progress = (item: Record<string, unknown>) => h.core.emit('chat:progress', { request_id: id, progress: { timestamp: 1, ...item } });
  const history = () => {
    vi.advanceTimersByTime(80);
    return h.chat.getSnapshot().progressHistory;
  };
  const assistant = () => {
    vi.advanceTimersByTime(80);
    return h.chat.getSnapshot().messages.find((m) => m.requestId === id)!;
  };
  return { ...h, id, progress, history, assistant };
}

const authoring = (status: string) => ({
  type: 'tool', toolName: 'skills', toolCallId: 'sk1', step: 1, status, args: { action: 'create', progress_origin: 'authoring' },
});

describe('progress events', () => {
  it('marks the text of a step as process once a tool item of that step arrives', async () => {
    const { progress, history, assistant } = await running();
    progress({ type: 'text', text: 'Let me check. ', step: 1 });
    expect(assistant().content).toBe('Let me check. ');
    progress({ type: 'tool', toolName: 'read', toolCallId: 'c1', step: 1, status: 'executing' });
    progress({ type: 'text', text: 'more of step 1', step: 1 });
    progress({ type: 'text', text: 'Answer.', step: 2 });
    expect(history().map((i) => [i.type, i.textRole])).toEqual([
      ['text', 'process'],
      ['tool', undefined],
      ['text', undefined],
      ['text', undefined],
    ]);
    expect(assistant().content).toBe('Let me check. Answer.');
  });

  it('does not keep step_start items and stamps items without a time', async () => {
    const { progress, history } = await running();
    vi.setSystemTime(5_000);
    progress({ type: 'step_start', step: 1 });
    progress({ type: 'tool', toolName: 'read', toolCallId: 'c1', step: 1, timestamp: 'later' });
    const items = history();
    expect(items.map((i) => i.type)).toEqual(['tool']);
    expect(items[0].timestamp).toBe(5_000);
  });

  it('a tool item clears a pending approval of the request', async () => {
    const { core, id, progress, chat } = await running();
    core.emit('chat:approval_required', { request_id: id, tool_call_id: 't1' });
    expect(chat.getSnapshot().pendingApproval).not.toBeNull();
    progress({ type: 'tool', toolName: 'exec', toolCallId: 't1', step: 1, status: 'executing' });
    vi.advanceTimersByTime(80);
    expect(chat.getSnapshot().pendingApproval).toBeNull();
  });

  it.each([
    { status: 'success', added: true },
    { status: 'fallback', added: true },
    { status: 'failed', added: false },
  ])('a compaction with status $status adds an item: $added', async ({ status, added }) => {
    const { core, id, chat } = await running();
    core.emit('chat:context_usage', {
      request_id: id, step: 2, usage_pct: 40, budget_tokens: 100_000, trigger_tokens: 90_000,
      estimated_tokens_before: 90_000, estimated_tokens_after: 40_000, autocompact_triggered: true, autocompact_status: status,
    });
    const items = chat.getSnapshot().progressHistory.filter((i) => i.type === 'context_compaction');
    expect(items).toHaveLength(added ? 1 : 0);
    if (added) expect(items[0]).toMatchObject({ step: 2, beforeTokens: 90_000, afterTokens: 40_000 });
    expect(chat.getSnapshot().contextUsage).toMatchObject({ usagePct: 40, autocompactStatus: status });
  });

  it('publishes at most one redraw per 80 ms while text streams', async () => {
    const { progress, chat, assistant } = await running();
    const before = chat.publicationCount;
    for (let i = 0; i < 1000; i++) {
      progress({ type: 'text', text: 'x', timestamp: i });
      vi.advanceTimersByTime(2);
    }
    vi.advanceTimersByTime(80);
    expect(chat.publicationCount - before).toBeLessThanOrEqual(26);
    expect(chat.publicationCount - before).toBeGreaterThan(0);
    expect(assistant().content).toHaveLength(1000);
  });

  it('ignores events of unknown requests', async () => {
    const { core, chat } = await running();
    const view = chat.getSnapshot();
    core.emit('chat:progress', { request_id: 'req-other', progress: { type: 'text', text: 'x', timestamp: 1 } });
    core.emit('chat:done', { request_id: 'req-other', content: 'x' });
    core.emit('chat:error', { request_id: 'req-other', error: 'x' });
    await settle();
    vi.advanceTimersByTime(100);
    expect(chat.getSnapshot()).toBe(view);
  });
});

describe('stall watchdog and reconciliation', () => {
  it('marks a silent skill-authoring turn stalled, revives it, and closes it interrupted once the core drops it', async () => {
    const { core, id, progress, chat, assistant } = await running();
    progress({ type: 'text', text: 'Drafting the skill', step: 0 });
    progress(authoring('executing'));
    const status = () => chat.getSnapshot().sessionRuntimeMap.get(chat.sessionId!)?.runningStatus;
    await vi.advanceTimersByTimeAsync(29_000);
    expect(status()).toBe('running');
    await vi.advanceTimersByTimeAsync(6_000);
    expect(status()).toBe('stalled');
    progress(authoring('executing'));
    expect(status()).toBe('running');

    core.answer('get_running_requests', [{ request_id: id, session_id: chat.sessionId }]);
    await vi.advanceTimersByTimeAsync(35_000);
    expect(status()).toBe('stalled');
    core.answer('get_running_requests', []);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(status()).toBeNull();
    expect(assistant()).toMatchObject({ content: 'Drafting the skill', completionStatus: 'interrupted' });
    const stored = chat.getSnapshot().progressByMessageId.get(assistant().id)!;
    expect(stored.filter((i) => i.toolName === 'skills').every((i) => i.status === 'failed')).toBe(true);
  });

  it('publishes when the running turn last heard from the core, and none once it ended', async () => {
    const { core, id, progress, chat } = await running();
    vi.setSystemTime(10_000);
    progress({ type: 'text', text: 'Let me think', step: 1 });
    vi.advanceTimersByTime(80);
    expect(chat.getSnapshot().lastEventAt).toBe(10_000);
    vi.setSystemTime(50_000);
    core.emit('chat:context_usage', { request_id: id, step: 1, used_tokens: 10 });
    vi.advanceTimersByTime(80);
    expect(chat.getSnapshot().lastEventAt).toBe(50_000);
    core.emit('chat:done', { request_id: id, content: 'Done.' });
    await settle();
    expect(chat.getSnapshot().lastEventAt).toBeNull();
  });

  it('never marks a stream without an open skill operation stalled', async () => {
    const { progress, chat } = await running();
    progress({ type: 'tool', toolName: 'read', toolCallId: 'c1', step: 1, status: 'executing' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(chat.getSnapshot().sessionRuntimeMap.get(chat.sessionId!)?.runningStatus).toBe('running');
  });
});

describe('replies', () => {
  it('an approval answered after the core gave up vanishes without an error', async () => {
    const { core, id, chat } = await running();
    core.fail('submit_approval_response', `No pending approval for request ${id}`);
    core.emit('chat:approval_required', { request_id: id, tool_call_id: 't1' });
    await expect(chat.submitApprovalResponse(true)).resolves.toBeUndefined();
    expect(chat.getSnapshot()).toMatchObject({ pendingApproval: null, error: null });
  });

  it('a failed approval stays pending with its error and rejects', async () => {
    const { core, id, chat } = await running();
    core.fail('submit_approval_response', 'Cancel lock poisoned');
    core.emit('chat:approval_required', { request_id: id, tool_call_id: 't1' });
    await expect(chat.submitApprovalResponse(true, true)).rejects.toThrow('Cancel lock poisoned');
    expect(chat.getSnapshot().pendingApproval).toMatchObject({ tool_call_id: 't1' });
    expect(chat.getSnapshot().error).toBe('Cancel lock poisoned');
    expect(core.callsOf('submit_approval_response')).toEqual([{ requestId: id, toolCallId: 't1', approved: true, rememberForSession: true }]);
  });

  it('an answer to a replaced question does not clear the newer one', async () => {
    const { core, id, chat } = await running();
    let answered!: () => void;
    core.on('submit_ask_response', () => new Promise<void>((resolve) => (answered = resolve)));
    core.emit('chat:ask', { request_id: id, tool_call_id: 'q1', kind: 'free_text' });
    const reply = chat.submitAskResponse({ kind: 'free_text', value: 'first' });
    core.emit('chat:ask', { request_id: id, tool_call_id: 'q2', kind: 'free_text' });
    answered();
    await reply;
    expect(chat.getSnapshot().pendingAsk).toMatchObject({ tool_call_id: 'q2' });
  });

  it('the composer answers a free-text question but never a single-choice one', async () => {
    const { core, id, chat } = await running();
    core.emit('chat:ask', { request_id: id, tool_call_id: 'q1', kind: 'single_select', options: [{ id: 'a' }] });
    chat.handleInputChange('typed');
    chat.handleSubmit();
    await settle();
    expect(core.callsOf('submit_ask_response')).toEqual([]);
    core.emit('chat:ask', { request_id: id, tool_call_id: 'q2', kind: 'free_text' });
    chat.handleSubmit();
    await settle();
    expect(core.callsOf('submit_ask_response')).toEqual([{ requestId: id, toolCallId: 'q2', result: { kind: 'free_text', value: 'typed' } }]);
    expect(chat.getSnapshot()).toMatchObject({ input: '', pendingAsk: null });
    expect(chat.getSnapshot().sessionRuntimeMap.get(chat.sessionId!)?.runningStatus).toBe('running');
  });
});

describe('superseded page', () => {
  it('stops listening and saving when a newer main page takes over', async () => {
    const session = storedSession('s1');
    const core = fakeChatCore().answer('list_chat_sessions', [summaryOf(session)]).answer('get_chat_session', session);
    const { chat } = await startChat(core);
    const id = await chat.enqueueMessage({ content: 'go' });
    await settle();
    core.emit('superseded', {});
    expect(chat.getSnapshot().superseded).toBe(true);
    expect(core.listenerCount('chat:progress')).toBe(0);
    expect(core.listenerCount('scheduler:trigger')).toBe(0);
    const saves = core.callsOf('save_chat_session').length;
    core.emit('chat:progress', { request_id: id, progress: { type: 'text', text: 'x', timestamp: 1 } });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.callsOf('save_chat_session')).toHaveLength(saves);
    expect(core.callsOf('get_running_requests')).toHaveLength(1);
  });
});
