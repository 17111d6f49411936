// The render model of an assistant turn: its progress stream turned into an ordered timeline
// of text chunks, tool lines, image strips, file cards and compaction notices. While text
// streams the cached model is extended in place of a rebuild; after the turn the final answer
// is reconciled with the stream and repeated tool calls are grouped.
import { isRecord } from '../../model/chatRecords';
import {
  buildAssetMap,
  extractImagePreviewSourcesFromArtifacts,
  extractImagePreviewSourcesFromToolContext,
  isLocalImagePath,
  toolOutputFilePath,
  type AssetMap,
  type ImagePreviewSource,
} from '../../model/imageRefs';
import { mergeProgressEntryByRecency, normalizeProgressEntrySemantics } from '../../model/progress';
import type { ProgressItem, SessionImageAsset } from '../../model/types';
import {
  buildSkillOperationDisplayProgress,
  buildSkillOperationSnapshots,
  buildSkillOperationToolCallId,
  extractSkillMutationReceiptPaths,
  hiddenSkillsLines,
  type SkillOperationSnapshot,
} from '../tools/skillOperations';
import { isApprovalEntry, toolLineStatus, type ToolLineStatus } from '../tools/activityLines';
import { describeTool, resultHasError, type ToolDescription } from '../tools/toolKinds';
import { planFinalText } from './finalText';
import { appendTextDeltaToChunks, FINAL_TEXT_STEP, finalizeActiveTextChunks, type ChunkState, type TextChunk } from './textChunks';

export type TimelineItem =
  | { kind: 'text'; id: string; chunkId: string }
  | { kind: 'tool'; id: string; toolCallId: string }
  | { kind: 'toolGroup'; id: string; toolCallIds: string[] }
  | { kind: 'images'; id: string; key: string; sources: ImagePreviewSource[] }
  | { kind: 'file'; id: string; path: string }
  | { kind: 'compaction'; id: string; progress: ProgressItem };

export interface TurnRenderModel {
  timelineItems: TimelineItem[];
  textChunks: TextChunk[];
  toolMap: Map<string, ProgressItem>;
  nextTextChunkOrdinal: number;
}

export interface RenderModelInput {
  history: readonly ProgressItem[];
  fallbackText?: string;
  finalText?: string;
  isStreaming: boolean;
  imageAssets?: readonly SessionImageAsset[];
}

const TEXT_TYPES = new Set(['text', 'text_delta', 'step_text']);
const isTextDelta = (item: ProgressItem) => TEXT_TYPES.has(item.type) && typeof item.text === 'string' && item.text !== '';
const argsOf = (item: ProgressItem): Record<string, unknown> => (isRecord(item.args) ? item.args : {});
const lower = (value: unknown) => (typeof value === 'string' ? value.trim().toLowerCase() : '');

const MALFORMED_REASONS = new Set(['missing_tool_arguments', 'invalid_or_truncated_tool_arguments']);
const MALFORMED_CATEGORIES = new Set(['missing_fields', 'invalid_arguments']);
const BOOTSTRAP_ACTIONS = new Set(['ensure_bootstrap', 'ensure_python', 'ensure_workspace_env', 'apply_sync', 'rebuild', 'skill_runtime_sync']);

/** The replaceable steps of the build. */
export interface RenderModelOperations {
  mergeProgressEntryByRecency: (a: ProgressItem, b: ProgressItem) => ProgressItem;
  normalizeProgressEntrySemantics: (item: ProgressItem) => ProgressItem;
  getFilesPath: (entry: ProgressItem) => string | null;
  getWrittenFilePath: (entry: ProgressItem) => string | null;
  isRetryableMalformedFailure: (entry: ProgressItem) => boolean;
  shouldHideToolLine: (entry: ProgressItem, toolMap: ReadonlyMap<string, ProgressItem>) => boolean;
  getDisplayInfoForTool: (entry: ProgressItem) => ToolDescription;
  getToolOutputFilePath: (entry: ProgressItem) => string | null;
  extractImagePreviewSourcesFromArtifacts: typeof extractImagePreviewSourcesFromArtifacts;
  extractImagePreviewSourcesFromToolContext: typeof extractImagePreviewSourcesFromToolContext;
  isLocalImagePath: typeof isLocalImagePath;
  buildStreamingImageRenderKey: (toolCallId: string | undefined, step: number | undefined, position: number) => string;
  appendTextDeltaToChunks: typeof appendTextDeltaToChunks;
  finalizeActiveTextChunks: typeof finalizeActiveTextChunks;
  applyFinalTextToStreamRenderModel: (model: TurnRenderModel, finalText: string, askFailed: boolean) => void;
  buildSkillOperationSnapshots: (history: readonly ProgressItem[]) => SkillOperationSnapshot[];
  buildSkillOperationDisplayProgress: (op: SkillOperationSnapshot) => ProgressItem | null;
  buildSkillOperationToolCallId: (operationId: string) => string;
  hiddenSkillsLines: (history: readonly ProgressItem[]) => ReadonlySet<string>;
  extractSkillMutationReceiptPaths: (entry: ProgressItem) => string[];
}

function getFilesPath(entry: ProgressItem): string | null {
  if (entry.toolName !== 'files') return null;
  const args = argsOf(entry);
  const result = isRecord(entry.result) ? entry.result : {};
  for (const value of [result.path, args.path, args.dest]) {
    if (typeof value === 'string' && value.trim() !== '' && !value.trim().startsWith('@')) return value.trim();
  }
  return typeof args.path === 'string' && args.path.trim() !== '' ? args.path.trim() : null;
}

function getWrittenFilePath(entry: ProgressItem): string | null {
  if (entry.toolName !== 'files' || entry.status !== 'completed') return null;
  return ['write', 'append', 'materialize'].includes(lower(argsOf(entry).action)) ? getFilesPath(entry) : null;
}

function isRetryableMalformedFailure(entry: ProgressItem): boolean {
  const result = isRecord(entry.result) ? entry.result : null;
  if (!result || result.retryable !== true) return false;
  const error = typeof result.error === 'string' ? result.error.toLowerCase() : '';
  return error.includes('tool call rejected - malformed arguments') || MALFORMED_REASONS.has(lower(result.reason)) || MALFORMED_CATEGORIES.has(lower(result.category));
}

function shouldHideToolLine(entry: ProgressItem, toolMap: ReadonlyMap<string, ProgressItem>): boolean {
  if (entry.toolName === 'user') return true;
  // Automatic approvals of a runtime preparation whose call is in this turn add nothing.
  const id = entry.toolCallId ?? '';
  if (id.startsWith('approval::') && entry.status === 'completed') {
    const result = isRecord(entry.result) ? entry.result : {};
    const proposal = isRecord(result.proposal) ? result.proposal : isRecord(argsOf(entry).proposal) ? (argsOf(entry).proposal as Record<string, unknown>) : {};
    const approved = toolMap.get(id.slice('approval::'.length));
    const toolName = lower(proposal.tool_name ?? proposal.toolName ?? approved?.toolName);
    if (result.auto_approved === true && BOOTSTRAP_ACTIONS.has(lower(proposal.action)) && (toolName === 'python' || toolName === 'skills') && approved?.toolName === toolName) return true;
  }
  return false;
}

function applyFinalTextToStreamRenderModel(model: TurnRenderModel, finalText: string, askFailed: boolean): void {
  const chunkById = new Map(model.textChunks.map((c) => [c.id, c]));
  const stableChunk = (text: string, step: number): TextChunk => ({ id: `text-chunk-${model.nextTextChunkOrdinal++}`, text, step, state: 'stable' });
  const push = (chunk: TextChunk) => {
    model.textChunks.push(chunk);
    model.timelineItems.push({ kind: 'text', id: `timeline-${chunk.id}`, chunkId: chunk.id });
  };
  if (model.textChunks.length === 0 && model.timelineItems.length === 0) return push(stableChunk(finalText, FINAL_TEXT_STEP));
  const streamed = model.timelineItems.filter((i) => i.kind === 'text').map((i) => chunkById.get((i as { chunkId: string }).chunkId)?.text ?? '').join('');
  let runStart = model.timelineItems.length;
  while (runStart > 0 && model.timelineItems[runStart - 1].kind === 'text') runStart--;
  const runItems = model.timelineItems.slice(runStart) as { chunkId: string }[];
  const run = runItems.map((i) => chunkById.get(i.chunkId)?.text ?? '').join('');
  const plan = planFinalText(streamed, run, finalText, askFailed);
  if (plan.kind === 'unchanged') return;
  if (plan.kind === 'append') {
    const last = runItems[runItems.length - 1];
    const index = model.textChunks.findIndex((c) => c.id === last.chunkId);
    model.textChunks[index] = { ...model.textChunks[index], text: model.textChunks[index].text + plan.rest };
    return;
  }
  if (plan.kind === 'add') return push(stableChunk(finalText, FINAL_TEXT_STEP));
  const dropped = new Set(runItems.map((i) => i.chunkId));
  model.timelineItems.splice(runStart);
  model.textChunks = model.textChunks.filter((c) => !dropped.has(c.id));
  if (plan.preface !== null) push(stableChunk(plan.preface, FINAL_TEXT_STEP - 1));
  push(stableChunk(finalText, FINAL_TEXT_STEP));
}

export const defaultRenderModelOperations: RenderModelOperations = {
  mergeProgressEntryByRecency,
  normalizeProgressEntrySemantics,
  getFilesPath,
  getWrittenFilePath,
  isRetryableMalformedFailure,
  shouldHideToolLine,
  getDisplayInfoForTool: (entry) => describeTool(entry.toolName, entry.mcpServerName, entry.mcpOriginalName, entry.mcpRole),
  getToolOutputFilePath: (entry) => toolOutputFilePath(entry.toolName ?? '', entry.args, entry.result),
  extractImagePreviewSourcesFromArtifacts,
  extractImagePreviewSourcesFromToolContext,
  isLocalImagePath,
  buildStreamingImageRenderKey: (toolCallId, step, position) => toolCallId ?? `images-${step ?? 1}-${position}`,
  appendTextDeltaToChunks,
  finalizeActiveTextChunks,
  applyFinalTextToStreamRenderModel,
  buildSkillOperationSnapshots,
  buildSkillOperationDisplayProgress,
  buildSkillOperationToolCallId,
  hiddenSkillsLines,
  extractSkillMutationReceiptPaths,
};

// ---- grouping ------------------------------------------------------------------------------------

const SEARCH_TOOLS = new Set(['search', 'web_search', 'lumetra_search', 'patent_search']);

/** The grouping key of a completed call: calls of one kind with equal keys in a row form a group. */
export function toolGroupKey(entry: ProgressItem | undefined, ops: RenderModelOperations = defaultRenderModelOperations): string | null {
  if (!entry || entry.status !== 'completed') return null;
  const args = argsOf(entry);
  const name = (entry.toolName ?? '').trim();
  if (name === 'tool_result_read') return 'reuse::all';
  const description = ops.getDisplayInfoForTool(entry);
  const searchName = [description.behavioralToolName, description.semanticToolName, name].find((n) => n && SEARCH_TOOLS.has(n));
  if (searchName) {
    const query = [args.query, args.semantic_query, args.semanticQuery].find((q) => typeof q === 'string' && q.trim() !== '');
    return typeof query === 'string' ? `search::${searchName}::${query.toLowerCase()}` : null;
  }
  if (name === 'files') {
    const action = lower(args.action);
    const path = typeof args.path === 'string' ? args.path : '';
    if (!['cat', 'head', 'tail', 'grep', 'find'].includes(action) || path === '') return null;
    const pattern = action === 'grep' || action === 'find' ? `::${lower(args.pattern)}` : '';
    return `files::${action === 'grep' || action === 'find' ? action : 'read'}::${path.toLowerCase()}${pattern}`;
  }
  if (name === 'exec') {
    const pid = args.process_id ?? args.processId;
    return ['run', 'status', 'write', 'stop'].includes(lower(args.action)) && (typeof pid === 'string' || typeof pid === 'number') ? `exec::${String(pid).toLowerCase()}` : null;
  }
  if (name === 'python' && lower(args.action) === 'run') {
    if (typeof args.script_ref === 'string' && args.script_ref.trim() !== '') return `python::ref::${args.script_ref.toLowerCase()}`;
    return typeof args.script === 'string' ? `python::script::${args.script}` : null;
  }
  return null;
}

function groupToolLines(model: TurnRenderModel, ops: RenderModelOperations): void {
  const out: TimelineItem[] = [];
  let group = null as { key: string; ids: string[] } | null;
  const close = () => {
    if (!group) return;
    const ids = group.ids;
    out.push(ids.length === 1 ? { kind: 'tool', id: `tool-${ids[0]}`, toolCallId: ids[0] } : { kind: 'toolGroup', id: `tool-group-${ids[0]}-${ids[ids.length - 1]}`, toolCallIds: ids });
    group = null;
  };
  for (const item of model.timelineItems) {
    if (item.kind === 'tool') {
      const key = toolGroupKey(model.toolMap.get(item.toolCallId), ops);
      if (key !== null && group?.key === key) {
        group.ids.push(item.toolCallId);
        continue;
      }
      close();
      if (key !== null) {
        group = { key, ids: [item.toolCallId] };
        continue;
      }
    } else close();
    out.push(item);
  }
  close();
  model.timelineItems = out;
}

// ---- activity blocks -------------------------------------------------------------------------------

export interface ActivityStats {
  total: number;
  running: number;
  completed: number;
  failed: number;
  stopped: number;
  declined: number;
  latestStatus: ToolLineStatus;
}

export type DisplayBlock = { kind: 'toolActivity'; id: string; items: TimelineItem[]; stats: ActivityStats } | { kind: 'item'; item: TimelineItem };

/**
 * Consecutive tool lines form one activity block. Its stats count calls: an approval line
 * belongs to the call after it and is not counted, so one call waiting for approval is one call.
 */
export function activityBlocks(model: TurnRenderModel): DisplayBlock[] {
  const blocks: DisplayBlock[] = [];
  for (const item of model.timelineItems) {
    if (item.kind !== 'tool' && item.kind !== 'toolGroup') {
      blocks.push({ kind: 'item', item });
      continue;
    }
    let block = blocks[blocks.length - 1];
    if (!block || block.kind !== 'toolActivity') {
      block = { kind: 'toolActivity', id: `tool-activity-${item.id}`, items: [], stats: { total: 0, running: 0, completed: 0, failed: 0, stopped: 0, declined: 0, latestStatus: 'running' } };
      blocks.push(block);
    }
    block.items.push(item);
    for (const id of item.kind === 'tool' ? [item.toolCallId] : item.toolCallIds) {
      const entry = model.toolMap.get(id);
      if (entry && isApprovalEntry(entry)) continue;
      const status = entry ? toolLineStatus(entry) : 'running';
      block.stats.total++;
      block.stats[status]++;
      block.stats.latestStatus = status;
    }
  }
  return blocks;
}

// ---- the build -------------------------------------------------------------------------------------

function dropReplannedSteps(history: readonly ProgressItem[]): readonly ProgressItem[] {
  const replanned = new Set(history.filter((i) => i.type === 'step_replanned' && typeof i.step === 'number').map((i) => i.step));
  return replanned.size === 0 ? history : history.filter((i) => typeof i.step !== 'number' || !replanned.has(i.step));
}

export function buildTurnRenderModel(input: RenderModelInput, ops: RenderModelOperations = defaultRenderModelOperations): TurnRenderModel {
  const history = dropReplannedSteps(input.history);
  const assets: AssetMap = buildAssetMap([...(input.imageAssets ?? [])]);
  const toolMap = new Map<string, ProgressItem>();
  for (const item of history) {
    if (!item.toolCallId || isTextDelta(item)) continue;
    const previous = toolMap.get(item.toolCallId);
    toolMap.set(item.toolCallId, previous ? ops.mergeProgressEntryByRecency(previous, item) : ops.normalizeProgressEntrySemantics(item));
  }
  const written = new Set<string>();
  for (const entry of toolMap.values()) {
    const path = ops.getWrittenFilePath(entry);
    if (path) written.add(path);
  }
  const hidden = new Set<string>(ops.hiddenSkillsLines(history));
  for (const [id, entry] of toolMap) {
    const path = ops.getFilesPath(entry);
    if (ops.isRetryableMalformedFailure(entry) && path && written.has(path)) hidden.add(id);
  }

  // Each skill operation is one line, anchored where its first entry stands; its own entries
  // are not drawn one by one.
  const operationsAt = new Map<number, SkillOperationSnapshot[]>();
  const operationCalls = new Set<string>();
  for (const op of ops.buildSkillOperationSnapshots(history)) {
    operationsAt.set(op.anchorIndex, [...(operationsAt.get(op.anchorIndex) ?? []), op]);
    for (const id of op.toolCallIds) operationCalls.add(id);
  }

  const state: ChunkState = { chunks: [], nextOrdinal: 0 };
  const timeline: TimelineItem[] = [];
  const added = new Set<string>();
  const shownFiles = new Set<string>();
  let imagePosition = 0;

  const addToolLine = (id: string) => {
    if (added.has(id)) return;
    const approvalId = `approval::${id}`;
    if (!id.startsWith('approval::') && toolMap.has(approvalId)) addToolLine(approvalId);
    const entry = toolMap.get(id);
    added.add(id);
    if (!entry || hidden.has(id) || ops.shouldHideToolLine(entry, toolMap)) return;
    ops.finalizeActiveTextChunks(state.chunks);
    timeline.push({ kind: 'tool', id: `tool-${id}`, toolCallId: id });
    const outputPath = ops.getToolOutputFilePath(entry);
    const fromArtifacts = ops.extractImagePreviewSourcesFromArtifacts(entry.artifacts, assets);
    const sources = fromArtifacts.length > 0 ? fromArtifacts : ops.extractImagePreviewSourcesFromToolContext(entry.toolName ?? '', entry.args, entry.result, outputPath, assets);
    if (sources.length > 0) {
      const position = imagePosition++;
      timeline.push({ kind: 'images', id: `images-${id}-${entry.step ?? 1}-${position}`, key: ops.buildStreamingImageRenderKey(id, entry.step, position), sources });
    }
    const receipt = entry.toolName === 'skills' && entry.status === 'completed' ? ops.extractSkillMutationReceiptPaths(entry) : [];
    for (const candidate of [outputPath ?? '', ...receipt]) {
      const path = candidate.trim();
      if (path === '' || ops.isLocalImagePath(path) || shownFiles.has(path)) continue;
      shownFiles.add(path);
      timeline.push({ kind: 'file', id: `file-${path}`, path });
    }
  };

  for (const [index, item] of history.entries()) {
    for (const op of operationsAt.get(index) ?? []) {
      const display = ops.buildSkillOperationDisplayProgress(op);
      if (!display) continue;
      const id = ops.buildSkillOperationToolCallId(op.operationId);
      toolMap.set(id, display);
      addToolLine(id);
    }
    if (isTextDelta(item)) {
      for (const chunkId of ops.appendTextDeltaToChunks(state, item.text!, item.step)) timeline.push({ kind: 'text', id: `timeline-${chunkId}`, chunkId });
    } else if (item.type === 'context_compaction') {
      ops.finalizeActiveTextChunks(state.chunks);
      timeline.push({ kind: 'compaction', id: `context-compaction-${item.step ?? 0}-${item.timestamp}`, progress: item });
    } else if (item.toolCallId && !(item.toolName === 'skills' && operationCalls.has(item.toolCallId))) {
      addToolLine(item.toolCallId);
    }
  }
  // A finished turn has no growing text; while streaming the tail stays active.
  if (!input.isStreaming) ops.finalizeActiveTextChunks(state.chunks);

  const model: TurnRenderModel = { timelineItems: timeline, textChunks: state.chunks, toolMap, nextTextChunkOrdinal: state.nextOrdinal };
  const finalText = (input.finalText ?? '').trim();
  const fallback = (input.fallbackText ?? '').trim();
  if (!input.isStreaming && finalText !== '') {
    const askFailed = [...toolMap.values()].some((e) => e.toolName === 'ask' && (e.status === 'failed' || resultHasError(e.result)));
    ops.applyFinalTextToStreamRenderModel(model, finalText, askFailed);
  } else if (model.textChunks.length === 0 && fallback !== '') {
    const chunk: TextChunk = { id: `text-chunk-${model.nextTextChunkOrdinal++}`, text: fallback, step: 1, state: 'stable' };
    model.textChunks.push(chunk);
    model.timelineItems.push({ kind: 'text', id: `timeline-${chunk.id}`, chunkId: chunk.id });
  }
  if (!input.isStreaming) groupToolLines(model, ops);
  return model;
}

// ---- the cached build ------------------------------------------------------------------------------

const SIGNATURE_FIELDS = ['type', 'textRole', 'toolName', 'status', 'toolCallId', 'mcpServerName', 'mcpOriginalName', 'mcpRole', 'step', 'text', 'timestamp', 'skills', 'question', 'options', 'beforeTokens', 'afterTokens', 'triggerTokens', 'budgetTokens', 'args', 'result', 'artifacts'] as const;
const LIST_FIELDS = new Set(['skills', 'options', 'artifacts']);

export function progressItemSignature(item: ProgressItem | undefined): string {
  if (!item) return '';
  const record = item as unknown as Record<string, unknown>;
  return JSON.stringify(SIGNATURE_FIELDS.map((f) => record[f] ?? (LIST_FIELDS.has(f) ? [] : null)));
}

export function imageAssetSignature(assets: readonly SessionImageAsset[] | undefined): string {
  return (assets ?? [])
    .map((a) => {
      const raw = a as unknown as Record<string, unknown>;
      const preview = isRecord(raw.previewSource) ? raw.previewSource : {};
      return [raw.imageRef, preview.pathOrUrl, raw.mime, raw.latestSignedUrl].map((v) => (v == null ? '' : String(v))).join('::');
    })
    .join('|');
}

function cloneModel(model: TurnRenderModel): TurnRenderModel {
  return { timelineItems: [...model.timelineItems], textChunks: [...model.textChunks], toolMap: model.toolMap, nextTextChunkOrdinal: model.nextTextChunkOrdinal };
}

interface CachedBuild {
  model: TurnRenderModel;
  history: readonly ProgressItem[];
  length: number;
  lastSignature: string;
  fallback: string;
  finalText: string;
  streaming: boolean;
  assetSignature: string;
  hadChunks: boolean;
}

/**
 * A build cache for one answer: extends the model while only text arrives, rebuilds otherwise.
 * The build itself appends deltas one at a time with the same function, so extending is exact
 * even inside an open fence or a growing table; no extra safety condition is needed.
 */
export function createTurnRenderModelCache(ops: RenderModelOperations = defaultRenderModelOperations) {
  let cached: CachedBuild | null = null;
  let rebuilds = 0;
  const remember = (model: TurnRenderModel, input: RenderModelInput, assetSignature: string): TurnRenderModel => {
    cached = {
      model,
      history: input.history,
      length: input.history.length,
      lastSignature: progressItemSignature(input.history[input.history.length - 1]),
      fallback: (input.fallbackText ?? '').trim(),
      finalText: (input.finalText ?? '').trim(),
      streaming: input.isStreaming,
      assetSignature,
      hadChunks: input.history.some(isTextDelta),
    };
    return model;
  };
  return {
    get rebuildCount() {
      return rebuilds;
    },
    update(input: RenderModelInput): TurnRenderModel {
      const assetSignature = imageAssetSignature(input.imageAssets);
      const c = cached;
      // The same history list with the same other inputs: the model stands. Finished answers
      // are drawn again with every streamed word of the live one and take this path.
      if (
        c !== null &&
        c.history === input.history &&
        c.streaming === input.isStreaming &&
        c.assetSignature === assetSignature &&
        c.fallback === (input.fallbackText ?? '').trim() &&
        c.finalText === (input.finalText ?? '').trim()
      )
        return c.model;
      const fresh = input.history.slice(c?.length ?? 0);
      const extendable =
        c !== null &&
        c.streaming &&
        input.isStreaming &&
        c.assetSignature === assetSignature &&
        // A model of the fallback text alone is not a stream to extend.
        (c.hadChunks || c.fallback === '') &&
        input.history.length > c.length &&
        progressItemSignature(input.history[c.length - 1]) === c.lastSignature &&
        fresh.every((i) => isTextDelta(i) && !i.toolCallId) &&
        !input.history.some((i) => i.toolName === 'skills');
      if (c && extendable) {
        const model = cloneModel(c.model);
        const state: ChunkState = { chunks: model.textChunks, nextOrdinal: model.nextTextChunkOrdinal };
        for (const item of fresh) {
          for (const chunkId of ops.appendTextDeltaToChunks(state, item.text!, item.step)) model.timelineItems.push({ kind: 'text', id: `timeline-${chunkId}`, chunkId });
        }
        model.nextTextChunkOrdinal = state.nextOrdinal;
        return remember(model, input, assetSignature);
      }
      rebuilds++;
      return remember(buildTurnRenderModel(input, ops), input, assetSignature);
    },
  };
}
