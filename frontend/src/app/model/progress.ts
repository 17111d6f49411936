// Rules on the progress items of a turn that do not depend on the view: which streamed
// texts are the answer and which the process, how two reports of one item merge, how
// unfinished skill operations are closed, what a stopped turn shows, and context usage.
import { errorMessageOf } from '../../shared/errors';
import { normalizeUiLanguage, pickText3 } from '../../shared/language';
import { isRecord, toBool, toCount } from './chatRecords';
import type { ChatMessage, ContextUsage, ProgressItem } from './types';

export const STALL_THRESHOLD_MS = 30_000;
export const STALL_CHECK_INTERVAL_MS = 5_000;
export const REQUEST_STALLED = {
  code: 'REQUEST_STALLED',
  message: 'No events were received recently while skill authoring was still running.',
};
export const STREAM_INTERRUPTED = {
  code: 'STREAM_INTERRUPTED',
  message: 'Skill authoring stream ended before it reached a terminal state.',
};
export const STOP_MARKER = '[Stopped by user]';
export const MIN_TEXT_OVERLAP = 24;

const TEXT_TYPES = new Set(['text', 'text_delta', 'step_text']);
const FINAL_STATUSES = new Set(['completed', 'failed', 'stopped']);

const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** A streamed item in its front-end form; an item without a finite timestamp gets `now`. */
export function progressItemFromPayload(raw: unknown, now: number): ProgressItem | null {
  if (!isRecord(raw) || typeof raw.type !== 'string') return null;
  const item = { ...raw } as unknown as ProgressItem;
  if (!isFiniteNumber(item.timestamp)) item.timestamp = now;
  return item;
}

// ---- text roles ------------------------------------------------------------------------

export function isTextItem(item: ProgressItem): boolean {
  return TEXT_TYPES.has(item.type);
}

function stepHasActivity(history: readonly ProgressItem[], step: number): boolean {
  return history.some((h) => h.step === step && !TEXT_TYPES.has(h.type) && h.type !== 'step_start');
}

/** "draft" (the answer as it streams) or "process" (written before a tool call of the same step). */
export function textRoleOf(item: ProgressItem, history: readonly ProgressItem[]): 'draft' | 'process' | undefined {
  if (!isTextItem(item)) return undefined;
  if (item.textRole === 'draft' || item.textRole === 'process') return item.textRole;
  if (item.type === 'step_text') return 'process';
  if (isFiniteNumber(item.step) && stepHasActivity(history, item.step)) return 'process';
  return 'draft';
}

/** Marks every text of `step` as process; the same list when nothing changes. */
export function markStepTextsAsProcess(history: ProgressItem[], step: unknown): ProgressItem[] {
  if (!isFiniteNumber(step)) return history;
  let out: ProgressItem[] | undefined;
  history.forEach((item, i) => {
    if (item.step === step && isTextItem(item) && item.textRole !== 'process') {
      out ??= history.slice();
      out[i] = { ...item, textRole: 'process' };
    }
  });
  return out ?? history;
}

export function dropDraftTexts(items: ProgressItem[], keepTextOnly = false): ProgressItem[] {
  const kept = items.filter((item) => textRoleOf(item, items) !== 'draft');
  if (kept.length === items.length) return items;
  return keepTextOnly && kept.length === 0 ? items : kept;
}

/** Drops the draft texts of finished answers; empty lists leave the map. */
export function pruneCompletedMessageProgress(
  messages: readonly ChatMessage[],
  progress: ReadonlyMap<string, ProgressItem[]>,
  options: { keepTextOnly?: boolean } = {},
): { progress: Map<string, ProgressItem[]>; changed: boolean } {
  const done = new Set(
    messages
      .filter((m) => m.role === 'assistant' && (m.content ?? '').trim() !== '' && m.completionStatus === 'done')
      .map((m) => m.id),
  );
  const out = new Map<string, ProgressItem[]>();
  let changed = false;
  for (const [id, items] of progress) {
    const next = done.has(id) ? dropDraftTexts(items, options.keepTextOnly) : items;
    if (next !== items) changed = true;
    if (next.length === 0) {
      changed = true;
      continue;
    }
    out.set(id, next);
  }
  return { progress: out, changed };
}

// ---- merging -------------------------------------------------------------------------

export function statusRank(status: string | undefined): number {
  switch (status) {
    case 'completed':
    case 'failed':
    case 'stopped':
    case 'interrupted':
      return 4;
    case 'stalled':
      return 3;
    case 'executing':
    case 'preparing':
      return 2;
    default:
      return 1;
  }
}

function argsOf(item: ProgressItem): Record<string, unknown> {
  return isRecord(item.args) ? item.args : {};
}

function originOf(item: ProgressItem): 'authoring' | 'mutation' | undefined {
  const origin = argsOf(item).progress_origin;
  const value = typeof origin === 'string' ? origin.trim().toLowerCase() : '';
  return value === 'authoring' || value === 'mutation' ? value : undefined;
}

/** An authoring item whose result is ready counts as completed. */
export function normalizeProgressEntrySemantics(item: ProgressItem): ProgressItem {
  if (originOf(item) !== 'authoring' || !isRecord(item.result) || item.result.status !== 'ready') return item;
  return statusRank(item.status) < 4 ? { ...item, status: 'completed' } : item;
}

const timeOf = (item: ProgressItem) => (isFiniteNumber(item.timestamp) && item.timestamp > 0 ? item.timestamp : 0);

/** Merges two reports of one item: the later wins, then the higher status, then the fuller one. */
export function mergeProgressEntryByRecency(a: ProgressItem, b: ProgressItem): ProgressItem {
  let winner = a;
  let loser = b;
  const ta = timeOf(a);
  const tb = timeOf(b);
  if (tb > ta) [winner, loser] = [b, a];
  else if (tb === ta) {
    const ra = statusRank(a.status);
    const rb = statusRank(b.status);
    if (rb > ra) [winner, loser] = [b, a];
    else if (rb === ra) {
      const aResult = a.result !== undefined;
      const bResult = b.result !== undefined;
      const fuller = aResult !== bResult ? bResult : a.args === undefined && b.args !== undefined;
      if (fuller) [winner, loser] = [b, a];
    }
  }
  const merged: ProgressItem = { ...loser };
  for (const [key, value] of Object.entries(winner)) {
    if (value !== undefined) (merged as unknown as Record<string, unknown>)[key] = value;
  }
  merged.args = winner.args ?? loser.args;
  merged.result = winner.result !== undefined ? winner.result : loser.result;
  merged.timestamp = winner.timestamp ?? loser.timestamp;
  return normalizeProgressEntrySemantics(merged);
}

const APPROVAL_RESOLVING_TYPES = new Set([
  'approval_resolved',
  'ask_user',
  'context_compaction',
  'mutation_receipt',
  'skill_loaded',
  'step_start',
  'step_text',
  'text',
  'text_delta',
  'tool',
]);

/** An item that shows the turn went on, so a pending approval was answered. */
export function resolvesPendingApproval(item: ProgressItem): boolean {
  return APPROVAL_RESOLVING_TYPES.has((item.type ?? '').trim().toLowerCase());
}

export function isNoPendingApprovalError(error: unknown): boolean {
  return errorMessageOf(error).toLowerCase().includes('no pending approval for request');
}

// ---- skill operations ------------------------------------------------------------------

const isSkillsItem = (item: ProgressItem) => (item.toolName ?? '').trim() === 'skills';

export function isSkillAuthoringItem(item: ProgressItem): boolean {
  return isSkillsItem(item) && originOf(item) === 'authoring';
}

export function isSkillMutationItem(item: ProgressItem): boolean {
  if (!isSkillsItem(item)) return false;
  const action = argsOf(item).action;
  const origin = originOf(item);
  return (action === 'create' || action === 'update' || action === 'install') && (origin === undefined || origin === 'mutation');
}

const isSkillOperation = (item: ProgressItem) => isSkillAuthoringItem(item) || isSkillMutationItem(item);
const isUnfinished = (item: ProgressItem) => !FINAL_STATUSES.has(item.status ?? '');

export function hasUnfinishedSkillOperation(items: readonly ProgressItem[]): boolean {
  return items.some((item) => isSkillOperation(item) && isUnfinished(item));
}

export interface OperationError {
  code: string;
  message: string;
  timestamp?: number;
}

/** The base id of an operation: the text before the first "::", trimmed. */
export function baseToolCallId(id: string): string {
  const at = id.indexOf('::');
  return (at < 0 ? id : id.slice(0, at)).trim();
}

const CLOSING_ARG_KEYS = ['skill', 'name', 'target_name', 'package_ref', 'attempt_id', 'mutation_key', 'draft_ref'];

function closeUnfinished(
  items: ProgressItem[],
  error: OperationError,
  status: 'failed' | 'stalled',
  resultOf: (old: unknown) => Record<string, unknown>,
): ProgressItem[] {
  if (!hasUnfinishedSkillOperation(items)) return items;
  const out = items.map((item) =>
    isSkillOperation(item) && isUnfinished(item)
      ? { ...item, status, timestamp: error.timestamp ?? item.timestamp, result: resultOf(item.result) }
      : item,
  );
  const bases: string[] = [];
  for (const item of out) {
    if (!isSkillMutationItem(item) || !item.toolCallId) continue;
    const base = baseToolCallId(item.toolCallId);
    if (base !== '' && !bases.includes(base)) bases.push(base);
  }
  for (const base of bases) {
    const hasRoot = out.some((item) => {
      const phase = argsOf(item).phase;
      return item.toolCallId === base && (typeof phase !== 'string' || phase.trim() === '');
    });
    if (hasRoot) continue;
    const first = out.find((item) => item.toolCallId !== undefined && baseToolCallId(item.toolCallId) === base)!;
    const firstArgs = argsOf(first);
    const args: Record<string, unknown> = { action: typeof firstArgs.action === 'string' ? firstArgs.action : 'create' };
    for (const key of CLOSING_ARG_KEYS) {
      const value = firstArgs[key];
      if (typeof value === 'string' && value.trim() !== '') args[key] = value.trim();
    }
    const closing: ProgressItem = {
      type: 'tool',
      toolName: 'skills',
      status,
      toolCallId: base,
      args,
      result: resultOf(first.result),
      timestamp: error.timestamp ?? Date.now(),
    };
    if (first.step !== undefined) closing.step = first.step;
    out.push(closing);
  }
  return out;
}

const objectOf = (value: unknown) => (isRecord(value) ? value : {});

/** Fails every unfinished skill operation and closes each mutation that has no root item. */
export function failUnfinishedSkillOperations(items: ProgressItem[], error: OperationError): ProgressItem[] {
  return closeUnfinished(items, error, 'failed', (old) => ({
    ...objectOf(old),
    error_code: error.code,
    error: `${error.code}: ${error.message}`,
    reason: error.message,
  }));
}

/** Marks every unfinished skill operation stalled. */
export function stallUnfinishedSkillOperations(items: ProgressItem[], error: OperationError): ProgressItem[] {
  return closeUnfinished(items, error, 'stalled', (old) => ({
    ...objectOf(old),
    status: 'stalled',
    stalled_code: error.code,
    stalled_reason: error.message,
    stalled_message: `${error.code}: ${error.message}`,
  }));
}

/** Without any mutation item, authoring items are dropped (a draft that never wrote a skill). */
export function dropAuthoringWithoutMutation(items: ProgressItem[]): ProgressItem[] {
  if (items.some(isSkillMutationItem) || !items.some(isSkillAuthoringItem)) return items;
  return items.filter((item) => !isSkillAuthoringItem(item));
}

// ---- turn outcomes ---------------------------------------------------------------------

export function isStopMarker(text: unknown): boolean {
  return typeof text === 'string' && text.trim() === STOP_MARKER;
}

/** What a stopped turn shows: what streamed, else a real final text, else "Stopped.". */
export function stoppedContent(current: string | undefined, final: unknown, locale?: string): string {
  if (current && current.trim() !== '') return current;
  if (typeof final === 'string' && final.trim() !== '' && !isStopMarker(final)) return final;
  return pickText3(normalizeUiLanguage(locale ?? 'en-US'), '已停止。', 'Stopped.', '停止しました。');
}

export function markRunningToolsStopped(items: ProgressItem[]): ProgressItem[] {
  let out: ProgressItem[] | undefined;
  items.forEach((item, i) => {
    if (item.toolCallId !== undefined && !FINAL_STATUSES.has(item.status ?? '')) {
      out ??= items.slice();
      out[i] = { ...item, status: 'stopped' };
    }
  });
  return out ?? items;
}

/** Joins a streamed text and the final text at their longest overlap of at least `minOverlap`. */
export function mergeFinalText(streamed: string, final: string, minOverlap = MIN_TEXT_OVERLAP): string {
  const s = streamed.trim();
  const f = final.trim();
  if (s === '') return f;
  if (f === '') return s;
  if (s.includes(f) || f.includes(s)) return f;
  const floor = Math.max(1, minOverlap);
  for (let k = Math.min(s.length, f.length); k >= floor; k--) {
    if (s.endsWith(f.slice(0, k))) return s + f.slice(k);
  }
  return f;
}

// ---- context usage ---------------------------------------------------------------------

export function clampPercent(value: unknown): number {
  return isFiniteNumber(value) ? Math.min(100, Math.max(0, Math.round(value))) : 0;
}

export function percentOf(part: number, whole: number): number {
  return whole > 0 ? clampPercent((part / whole) * 100) : 0;
}

/** The usage record of a `chat:context_usage` payload. */
export function contextUsageFromEvent(payload: unknown, now: number): ContextUsage {
  const p = isRecord(payload) ? payload : {};
  const usagePct = clampPercent(p.usage_pct);
  const status = typeof p.autocompact_status === 'string' && p.autocompact_status !== '' ? p.autocompact_status : 'none';
  return {
    requestId: typeof p.request_id === 'string' ? p.request_id : '',
    step: isFiniteNumber(p.step) ? p.step : 0,
    attempt: isFiniteNumber(p.attempt) ? p.attempt : 0,
    usagePct,
    displayUsagePct: isFiniteNumber(p.display_usage_pct) ? clampPercent(p.display_usage_pct) : usagePct,
    budgetTokens: toCount(p.budget_tokens),
    triggerTokens: toCount(p.trigger_tokens),
    estimatedTokensBefore: toCount(p.estimated_tokens_before),
    estimatedTokensAfter: toCount(p.estimated_tokens_after),
    estimatedTotalTokensBefore: toCount(p.estimated_total_tokens_before),
    estimatedTotalTokensAfter: toCount(p.estimated_total_tokens_after),
    toolSchemaEstimatedTokens: toCount(p.tool_schema_estimated_tokens),
    autocompactTriggered: toBool(p.autocompact_triggered),
    autocompactStatus: status,
    totalPromptOverBudget: toBool(p.total_prompt_over_budget),
    updatedAt: now,
  };
}

export function compactionSucceeded(triggered: boolean, status: string): boolean {
  return triggered && (status === 'success' || status === 'fallback');
}

export function compactionReduced(usage: Pick<ContextUsage, 'estimatedTokensBefore' | 'estimatedTokensAfter'>): boolean {
  const before = toCount(usage.estimatedTokensBefore);
  const after = toCount(usage.estimatedTokensAfter);
  return before > 0 && after > 0 && after < before;
}

/** Keeps a compaction of the same request visible on the records that follow it. */
export function carryCompaction(previous: ContextUsage | null | undefined, next: ContextUsage): ContextUsage {
  if (
    !previous ||
    previous.requestId !== next.requestId ||
    !compactionSucceeded(previous.autocompactTriggered, previous.autocompactStatus) ||
    compactionSucceeded(next.autocompactTriggered, next.autocompactStatus)
  ) {
    return next;
  }
  return {
    ...next,
    estimatedTokensAfter: next.estimatedTokensAfter || previous.estimatedTokensAfter,
    estimatedTotalTokensAfter: next.estimatedTotalTokensAfter || previous.estimatedTotalTokensAfter,
    autocompactTriggered: true,
    autocompactStatus: previous.autocompactStatus,
  };
}

/** The progress item recording a compaction that ran and reduced the estimate, else null. */
export function compactionItemFromUsage(usage: ContextUsage, step: number, now: number): ProgressItem | null {
  if (!compactionSucceeded(usage.autocompactTriggered, usage.autocompactStatus) || !compactionReduced(usage)) return null;
  return {
    type: 'context_compaction',
    step,
    timestamp: now,
    beforeTokens: usage.estimatedTokensBefore,
    afterTokens: usage.estimatedTokensAfter,
    triggerTokens: usage.triggerTokens,
    budgetTokens: usage.budgetTokens,
  };
}

export function usageFromCompactionItem(item: ProgressItem): ContextUsage | null {
  const budget = toCount(item.budgetTokens);
  const before = toCount(item.beforeTokens);
  const after = toCount(item.afterTokens);
  const trigger = toCount(item.triggerTokens);
  if (budget <= 0 || !compactionReduced({ estimatedTokensBefore: before, estimatedTokensAfter: after })) return null;
  return {
    requestId: '',
    step: isFiniteNumber(item.step) ? item.step : 0,
    attempt: 0,
    usagePct: percentOf(after, budget),
    displayUsagePct: percentOf(after, trigger > 0 ? trigger : budget),
    budgetTokens: budget,
    triggerTokens: trigger,
    estimatedTokensBefore: before,
    estimatedTokensAfter: after,
    estimatedTotalTokensBefore: before,
    estimatedTotalTokensAfter: after,
    toolSchemaEstimatedTokens: 0,
    autocompactTriggered: true,
    autocompactStatus: 'success',
    totalPromptOverBudget: false,
    updatedAt: item.timestamp,
  };
}

/** The usage of the latest compaction across all progress lists. */
export function latestCompactionUsage(lists: Iterable<readonly ProgressItem[]>): ContextUsage | null {
  let latest: ProgressItem | undefined;
  for (const list of lists) {
    for (const item of list) {
      if (item.type !== 'context_compaction') continue;
      if (!latest || timeOf(item) > timeOf(latest)) latest = item;
    }
  }
  return latest ? usageFromCompactionItem(latest) : null;
}
