// @vitest-environment node
import { describe, expect, it } from 'vitest';
import {
  STREAM_INTERRUPTED,
  carryCompaction,
  compactionItemFromUsage,
  contextUsageFromEvent,
  dropAuthoringWithoutMutation,
  dropDraftTexts,
  failUnfinishedSkillOperations,
  latestCompactionUsage,
  markRunningToolsStopped,
  markStepTextsAsProcess,
  mergeFinalText,
  mergeProgressEntryByRecency,
  pruneCompletedMessageProgress,
  resolvesPendingApproval,
  stallUnfinishedSkillOperations,
  stoppedContent,
  textRoleOf,
  usageFromCompactionItem,
} from '../../src/app/model/progress';
import type { ChatMessage, ProgressItem } from '../../src/app/model/types';

const text = (step: number | undefined, extra: Partial<ProgressItem> = {}): ProgressItem => ({ type: 'text', text: 'x', step, timestamp: 1, ...extra });

describe('text roles', () => {
  it('a text followed by a tool in its step is process; a later step without tools stays draft', () => {
    const history: ProgressItem[] = [
      { type: 'step_start', step: 1, timestamp: 1 },
      text(1),
      { type: 'tool', toolName: 'files', step: 1, timestamp: 2 },
      { type: 'step_start', step: 2, timestamp: 3 },
      text(2),
    ];
    expect(textRoleOf(history[1], history)).toBe('process');
    expect(textRoleOf(history[4], history)).toBe('draft');
    expect(textRoleOf(text(undefined), history)).toBe('draft');
    expect(textRoleOf({ type: 'step_text', timestamp: 1 }, [])).toBe('process');
    expect(textRoleOf(history[2], history)).toBeUndefined();
  });

  it('marks the texts of one step and returns the same list when nothing changes', () => {
    const history = [text(1), text(2), text(1, { textRole: 'process' })];
    const marked = markStepTextsAsProcess(history, 1);
    expect(marked.map((i) => i.textRole)).toEqual(['process', undefined, 'process']);
    expect(marked[2]).toBe(history[2]);
    expect(markStepTextsAsProcess(marked, 1)).toBe(marked);
    expect(markStepTextsAsProcess(history, Number.NaN)).toBe(history);
  });

  it('drops draft texts, keeping a text-only list whole when asked', () => {
    const onlyDrafts = [text(1), text(1)];
    expect(dropDraftTexts(onlyDrafts)).toEqual([]);
    expect(dropDraftTexts(onlyDrafts, true)).toBe(onlyDrafts);
    const withTool = [text(1), { type: 'tool', step: 1, timestamp: 2 }, text(2)];
    expect(dropDraftTexts(withTool).map((i) => i.type)).toEqual(['text', 'tool']);
  });

  it('prunes finished answers and drops empty lists', () => {
    const messages: ChatMessage[] = [
      { id: 'done', role: 'assistant', content: 'answer', completionStatus: 'done' },
      { id: 'running', role: 'assistant', content: '' },
    ];
    const progress = new Map<string, ProgressItem[]>([
      ['done', [text(1), { type: 'tool', step: 2, timestamp: 2 }]],
      ['running', [text(1)]],
      ['empty', []],
    ]);
    const { progress: pruned, changed } = pruneCompletedMessageProgress(messages, progress, { keepTextOnly: true });
    expect(changed).toBe(true);
    expect([...pruned.keys()]).toEqual(['done', 'running']);
    expect(pruned.get('done')!.map((i) => i.type)).toEqual(['tool']);
    expect(pruned.get('running')).toBe(progress.get('running'));
  });
});

describe('merging reports', () => {
  const executing: ProgressItem = { type: 'tool', toolCallId: 't', status: 'executing', timestamp: 10, args: { a: 1 } };
  const completed: ProgressItem = { type: 'tool', toolCallId: 't', status: 'completed', timestamp: 10, result: { ok: true } };

  it.each([
    ['executing first', executing, completed],
    ['completed first', completed, executing],
  ])('equal times merge to completed (%s)', (_name, a, b) => {
    const merged = mergeProgressEntryByRecency(a, b);
    expect(merged.status).toBe('completed');
    expect(merged.args).toEqual({ a: 1 });
    expect(merged.result).toEqual({ ok: true });
  });

  it('the later report wins; missing times count as 0; the fuller one breaks a tie', () => {
    expect(mergeProgressEntryByRecency({ ...completed, timestamp: 5 }, { ...executing, timestamp: 6 }).status).toBe('executing');
    expect(mergeProgressEntryByRecency({ ...executing, timestamp: -1 }, { ...executing, status: 'preparing', timestamp: Number.NaN }).status).toBe('executing');
    const bare: ProgressItem = { type: 'tool', toolCallId: 't', status: 'executing', timestamp: 3, text: 'a' };
    expect(mergeProgressEntryByRecency(bare, { ...bare, text: 'b', result: 1 }).text).toBe('b');
    expect(mergeProgressEntryByRecency(bare, { ...bare, text: 'b' }).text).toBe('a');
  });

  it('an authoring report whose result is ready counts as completed', () => {
    const authoring: ProgressItem = { type: 'tool', toolName: 'skills', status: 'executing', timestamp: 1, args: { progress_origin: ' Authoring ' }, result: { status: 'ready' } };
    expect(mergeProgressEntryByRecency(authoring, authoring).status).toBe('completed');
  });

  it('recognises the items that answer a pending approval', () => {
    expect(resolvesPendingApproval({ type: ' Tool ', timestamp: 1 })).toBe(true);
    expect(resolvesPendingApproval({ type: 'approval_required', timestamp: 1 })).toBe(false);
  });
});

describe('skill operations', () => {
  const phase: ProgressItem = {
    type: 'tool',
    toolName: 'skills',
    toolCallId: 'call-1::writing',
    status: 'executing',
    step: 3,
    timestamp: 100,
    args: { action: 'create', phase: 'writing', skill: ' my-skill ', draft_ref: '', progress_origin: 'mutation' },
    result: { note: 'kept' },
  };

  it('fails an unfinished mutation phase and adds one closing item with the base id', () => {
    const out = failUnfinishedSkillOperations([phase], { ...STREAM_INTERRUPTED, timestamp: 500 });
    expect(out).toHaveLength(2);
    const failure = {
      note: 'kept',
      error_code: 'STREAM_INTERRUPTED',
      error: 'STREAM_INTERRUPTED: Skill authoring stream ended before it reached a terminal state.',
      reason: 'Skill authoring stream ended before it reached a terminal state.',
    };
    expect(out[0]).toMatchObject({ status: 'failed', timestamp: 500, result: failure });
    expect(out[1]).toEqual({
      type: 'tool',
      toolName: 'skills',
      status: 'failed',
      toolCallId: 'call-1',
      args: { action: 'create', skill: 'my-skill' },
      result: failure,
      step: 3,
      timestamp: 500,
    });
  });

  it('adds no closing item when the root item exists, and changes nothing when all are finished', () => {
    const root: ProgressItem = { ...phase, toolCallId: 'call-1', args: { action: 'create', phase: '' }, status: 'completed' };
    expect(failUnfinishedSkillOperations([root, phase], STREAM_INTERRUPTED)).toHaveLength(2);
    const finished = [{ ...phase, status: 'completed' }];
    expect(failUnfinishedSkillOperations(finished, STREAM_INTERRUPTED)).toBe(finished);
  });

  it('stalls unfinished operations with the stall fields', () => {
    const authoring: ProgressItem = { type: 'tool', toolName: 'skills', toolCallId: 'a', status: 'preparing', timestamp: 1, args: { progress_origin: 'authoring' } };
    const [stalled] = stallUnfinishedSkillOperations([authoring], { code: 'REQUEST_STALLED', message: 'quiet' });
    expect(stalled).toMatchObject({ status: 'stalled', result: { status: 'stalled', stalled_code: 'REQUEST_STALLED', stalled_reason: 'quiet', stalled_message: 'REQUEST_STALLED: quiet' } });
  });

  it('drops authoring items only when no mutation exists', () => {
    const authoring: ProgressItem = { type: 'tool', toolName: 'skills', timestamp: 1, args: { progress_origin: 'authoring' } };
    expect(dropAuthoringWithoutMutation([authoring, text(1)])).toHaveLength(1);
    const withMutation = [authoring, phase];
    expect(dropAuthoringWithoutMutation(withMutation)).toBe(withMutation);
  });
});

describe('turn outcomes', () => {
  it.each([
    ['streamed text', 'partial', '[Stopped by user]', 'partial'],
    ['blank streamed text and the stop marker', '  ', '[Stopped by user]', 'Stopped.'],
    ['a real final text', '', 'final words', 'final words'],
  ])('stopped turn with %s', (_name, current, final, shown) => {
    expect(stoppedContent(current, final)).toBe(shown);
  });

  it('shows the stop text in the locale language', () => {
    expect(stoppedContent('', null, 'ja-JP')).toBe('停止しました。');
  });

  it('marks running tools stopped', () => {
    const items: ProgressItem[] = [
      { type: 'tool', toolCallId: 'a', status: 'executing', timestamp: 1 },
      { type: 'tool', toolCallId: 'b', status: 'failed', timestamp: 1 },
      text(1),
    ];
    expect(markRunningToolsStopped(items).map((i) => i.status)).toEqual(['stopped', 'failed', undefined]);
  });

  const head = 'The report is ready. I compared both quarters and ';
  it('mergeFinalText keeps one copy of an overlap of 30 characters', () => {
    const overlap = 'the revenue grew by 12 percent';
    expect(overlap).toHaveLength(30);
    expect(mergeFinalText(`${head}${overlap}`, `${overlap}, mostly in Europe.`)).toBe(`${head}${overlap}, mostly in Europe.`);
  });

  it('mergeFinalText takes the final text alone below the minimum overlap', () => {
    const overlap = 'revenue grew by 12 %';
    expect(overlap).toHaveLength(20);
    expect(mergeFinalText(`${head}${overlap}`, `${overlap}, mostly in Europe.`)).toBe(`${overlap}, mostly in Europe.`);
    expect(mergeFinalText('  ', 'final')).toBe('final');
    expect(mergeFinalText('streamed and final', 'final')).toBe('final');
  });
});

describe('context usage', () => {
  const compaction = (before: number): ProgressItem => ({
    type: 'context_compaction',
    step: 4,
    timestamp: 77,
    budgetTokens: 100_000,
    triggerTokens: 80_000,
    beforeTokens: before,
    afterTokens: 40_000,
  });

  it('a compaction from 90,000 to 40,000 shows usage 40 and display usage 50; one that did not reduce shows none', () => {
    expect(usageFromCompactionItem(compaction(90_000))).toMatchObject({ usagePct: 40, displayUsagePct: 50, step: 4, requestId: '', updatedAt: 77 });
    expect(usageFromCompactionItem(compaction(40_000))).toBeNull();
  });

  it('the latest compaction across lists wins', () => {
    const older = { ...compaction(90_000), timestamp: 10, afterTokens: 10_000 };
    expect(latestCompactionUsage([[older], [compaction(90_000)]])!.usagePct).toBe(40);
    expect(latestCompactionUsage([[text(1)]])).toBeNull();
  });

  it('reads a context usage event with its defaults', () => {
    const usage = contextUsageFromEvent({ request_id: 'r', usage_pct: 140.2, budget_tokens: 10.6, autocompact_status: '' }, 9);
    expect(usage).toMatchObject({ requestId: 'r', usagePct: 100, displayUsagePct: 100, budgetTokens: 11, triggerTokens: 0, autocompactStatus: 'none', autocompactTriggered: false, updatedAt: 9 });
  });

  it('carries a compaction over the later records of the same request', () => {
    const compacted = contextUsageFromEvent(
      { request_id: 'r', autocompact_triggered: true, autocompact_status: 'fallback', estimated_tokens_before: 900, estimated_tokens_after: 300 },
      1,
    );
    const later = contextUsageFromEvent({ request_id: 'r', estimated_tokens_after: 0, estimated_total_tokens_after: 50 }, 2);
    expect(carryCompaction(compacted, later)).toMatchObject({ autocompactTriggered: true, autocompactStatus: 'fallback', estimatedTokensAfter: 300, estimatedTotalTokensAfter: 50 });
    const other = { ...later, requestId: 'r2' };
    expect(carryCompaction(compacted, other)).toBe(other);
    expect(compactionItemFromUsage(compacted, 2, 5)).toMatchObject({ type: 'context_compaction', beforeTokens: 900, afterTokens: 300, step: 2, timestamp: 5 });
    expect(compactionItemFromUsage(later, 2, 5)).toBeNull();
  });
});
