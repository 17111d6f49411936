// The tool result panel's model of one call: status, quick facts, section titles, the
// arguments as shown, the file it wrote and the image sources of its result.
import { mcpHeadline, mcpPanelValues } from '../../app/answer/tools/activityLines';
import { describeTool, resolveFilesCallTarget, type ToolDescription } from '../../app/answer/tools/toolKinds';
import { extractImagePreviewSourcesFromArtifacts, extractImagePreviewSourcesFromToolContext, toolOutputFilePath, type AssetMap, type ImagePreviewSource } from '../../app/model/imageRefs';
import type { ProgressItem, ToolInvocation } from '../../app/model/types';
import { mcpGatewayErrorText } from '../../shared/errors';
import type { UiLanguage } from '../../shared/language';
import { cut, filesCommandPreview, isRecord, readNumber, readText, shownText } from './valueViews/values';

export type StatusState = 'result_failed' | 'partial' | 'completed' | 'failed' | 'working';
export type FactTone = 'default' | 'info' | 'success' | 'danger';
export interface QuickFact {
  label: string;
  value: string;
  tone: FactTone;
}

export const QUICK_FACT_LIMIT = 5;

export function effectiveToolName(entry: ProgressItem, description: ToolDescription): string {
  return description.behavioralToolName ?? description.semanticToolName ?? entry.toolName ?? '';
}

export function statusOf(entry: ProgressItem): { state: StatusState; label: string } {
  const resultStatus = isRecord(entry.result) && typeof entry.result.status === 'string' ? entry.result.status.trim().toLowerCase() : '';
  if (entry.status !== 'failed' && resultStatus === 'error') return { state: 'result_failed', label: 'Result Failed' };
  if (entry.status === 'completed' && resultStatus === 'partial') return { state: 'partial', label: 'Partial' };
  if (entry.status === 'completed') return { state: 'completed', label: 'Done' };
  if (entry.status === 'failed') return { state: 'failed', label: 'Failed' };
  return { state: 'working', label: 'Working...' };
}

export function errorSummary(result: unknown, language: UiLanguage): string | null {
  const gateway = mcpGatewayErrorText(result, language);
  if (gateway) return gateway;
  if (typeof result === 'string') return shownText(result).trim() || null;
  if (!isRecord(result)) return null;
  for (const key of ['error', 'message', 'stderr']) {
    const t = readText(result[key]);
    if (t !== null) return shownText(t).trim();
  }
  if (isRecord(result.error)) {
    const t = readText(result.error.message) ?? readText(result.error.error);
    if (t !== null) return shownText(t).trim();
  }
  return null;
}

const pad2 = (n: number) => String(n).padStart(2, '0');
export function localMinuteText(iso: string): string | null {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return null;
  return `${at.getFullYear()}-${pad2(at.getMonth() + 1)}-${pad2(at.getDate())} ${pad2(at.getHours())}:${pad2(at.getMinutes())}`;
}

/** "1.5 KB": bytes below 1,024, else one decimal below 10 and none from 10, up to GB. */
export function fileSizeText(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${units[unit]}`;
}

class Facts {
  readonly list: QuickFact[] = [];
  add(label: string, value: unknown, tone: FactTone = 'default'): void {
    const text = typeof value === 'number' ? String(value) : typeof value === 'string' ? value.trim() : '';
    if (text === '' || this.list.some((f) => f.label === label && f.value === text)) return;
    this.list.push({ label, value: text, tone });
  }
}

const hostOf = (text: string) => {
  try {
    return new URL(text).host || cut(text, 24);
  } catch {
    return cut(text, 24);
  }
};

const IMAGE_TOOLS = new Set(['multimodal_preprocess', 'images']);
const STAGES: Record<string, string> = { env_validation: 'Checking image service config', upload: 'Uploading image', vision: 'Analyzing image', cleanup: 'Cleaning temp file' };
const MODES: Record<string, string> = { ref: 'Ref', local: 'Local', url: 'URL' };
const SCOPES: Record<string, string> = { recommended: 'Recommended', full_sweep: 'Full', custom: 'Custom' };

export function quickFacts(entry: ProgressItem, name: string, invocation: ToolInvocation, language: UiLanguage): QuickFact[] {
  if (entry.toolName === 'mcp') return mcpPanelValues(entry).quickFacts.map((f) => ({ ...f, tone: 'default' as const })).slice(0, QUICK_FACT_LIMIT);
  const args = isRecord(entry.args) ? entry.args : {};
  const result = entry.result;
  const facts = new Facts();
  if (name === 'scheduler') {
    const mode = readText(args.trigger_mode);
    if (mode) facts.add('Trigger', mode === 'after_minutes' ? 'Delay trigger' : mode === 'at_local_datetime' ? 'Specific time trigger' : mode, 'info');
    const r = isRecord(result) ? result : {};
    const at = readText(r.trigger_at) ?? readText(r.one_time_at);
    const delay = readNumber(args.after_minutes);
    if (at) facts.add('Run at', localMinuteText(at) ?? at, 'info');
    else if (readText(args.local_datetime)) facts.add('Run at', String(args.local_datetime), 'info');
    else if (delay !== null && delay > 0) facts.add('Delay', `In ${delay} min`, 'info');
    const status = readText(r.status);
    if (status) facts.add('Status', status === 'created' ? 'Created' : status === 'failed' ? 'Failed' : status, status === 'created' ? 'success' : status === 'failed' ? 'danger' : 'default');
    const task = isRecord(r.task) ? r.task : {};
    const id = readText(task.id) ?? readText(r.task_id);
    if (id) facts.add('Task ID', cut(id, 20));
    return facts.list.slice(0, QUICK_FACT_LIMIT);
  }
  if (readText(args.query)) facts.add('Query', cut(shownText(String(args.query)), 28), 'info');
  if (readText(args.keywords)) facts.add('Keywords', cut(shownText(String(args.keywords)), 26), 'info');
  const address = readText(args.url) ?? readText(args.link);
  if (address) facts.add('Host', hostOf(address), 'info');
  if (name === 'files') {
    const target = resolveFilesCallTarget(invocation, new Map());
    if (target?.resolved) facts.add('Path', cut(target.shortPath, 24));
    else if (target?.rawRef) facts.add('Handle', cut(target.rawRef, 24));
  } else {
    const path = readText(args.path_ref) ?? readText(args.path);
    if (path) facts.add('Path', cut(path.split('/').pop() ?? path, 24));
  }
  const action = readText(args.action);
  if (action) facts.add('Action', name === 'images' ? ({ inspect: 'Inspect', analyze: 'Analyze' }[action] ?? action) : action, 'info');
  if (IMAGE_TOOLS.has(name)) {
    if (readText(args.stage)) facts.add('Stage', STAGES[String(args.stage)] ?? 'Processing');
    if (readText(args.mode)) facts.add('Mode', MODES[String(args.mode).trim().toLowerCase()] ?? 'Auto');
    if (name === 'images') {
      if (readText(args.instruction)) facts.add('Instruction', cut(shownText(String(args.instruction)), 26));
      const images = Array.isArray(args.images) ? args.images.filter((x) => typeof x === 'string' && x.trim() !== '').length : readNumber(args.images);
      if (images !== null) facts.add('Images', images);
    }
  }
  if (Array.isArray(result)) facts.add('Items', result.length);
  if (isRecord(result)) {
    const summary = isRecord(result.result_summary) ? result.result_summary : {};
    const count = (...keys: string[]) => {
      for (const key of keys) {
        const n = readNumber(result[key]) ?? readNumber(summary[key]);
        if (n !== null) return n;
      }
      return null;
    };
    const matched = count('matched_total', 'total_hits', 'total_available');
    if (matched !== null) facts.add('Matched', matched, 'info');
    else {
      const total = count('total', 'total_count');
      if (total !== null) facts.add('Total', total);
    }
    const success = count('success_count');
    if (success !== null) facts.add('Success', success, 'success');
    const failed = count('failed_count', 'failed');
    if (failed !== null) facts.add('Failed', failed, failed > 0 ? 'danger' : 'default');
    const downloaded = count('downloaded');
    if (downloaded !== null) facts.add('Downloaded', downloaded, 'success');
    if (Array.isArray(result.patents)) facts.add('Patents', result.patents.length);
    const results = Array.isArray(result.results) ? result.results.length : Array.isArray(result.items) ? result.items.length : count('returned_count', 'row_count');
    if (results !== null) facts.add('Results', results);
    if (IMAGE_TOOLS.has(name)) {
      const analyzed = count('images_analyzed');
      if (analyzed !== null) facts.add('Analyzed', analyzed, 'success');
      const batch = count('batch_index');
      const batches = count('batch_count');
      if (batch !== null && batches !== null) facts.add('Batch', `${batch}/${batches}`);
      const scope = count('total_in_scope');
      const remaining = count('remaining_count');
      if (scope !== null) facts.add('Progress', `${Math.max(0, scope - (remaining ?? 0))}/${scope}`, 'success');
      if (remaining !== null) facts.add('Remaining', remaining);
      const scopeKind = readText(result.scope_kind);
      if (scopeKind) facts.add('Scope', SCOPES[scopeKind] ?? scopeKind);
    }
    const size = count('file_size');
    if (size !== null) facts.add('Size', fileSizeText(size));
  }
  if (typeof entry.step === 'number') facts.add('Step', entry.step);
  if (entry.status === 'failed') {
    const error = errorSummary(result, language);
    if (error) facts.add('Error', cut(error, 28), 'danger');
  }
  return facts.list.slice(0, QUICK_FACT_LIMIT);
}

const MCP_ROLE_INPUT: Record<string, string> = { discovery: 'Discovery inputs', inspect: 'Inspection request', execute: 'Execution inputs' };
const MCP_ROLE_RESULT: Record<string, string> = { discovery: 'Discovered tools', inspect: 'Tool details', execute: 'Execution result' };
const INPUT_TITLES: Record<string, string> = {
  web_search: 'What I searched',
  search: 'What I searched',
  lumetra_search: 'Search inputs (query / keywords)',
  web_fetch: 'Fetch details',
  patent_fetch: 'Fetch details',
  fetch: 'Fetch details',
  files: 'Parameters',
  download: 'Download details',
  bash: 'Command details',
  python: 'Python parameters',
  skills: 'Skill operation',
  scheduler: 'Schedule parameters',
  multimodal_preprocess: 'Progress',
  images: 'Image inputs',
};
const RESULT_TITLES: Record<string, string> = {
  web_search: 'What I found',
  lumetra_search: 'What I found',
  search: 'What I found',
  web_fetch: 'Fetched result',
  patent_fetch: 'Fetched result',
  fetch: 'Fetched result',
  files: 'Result',
  download: 'Downloaded',
  bash: 'Output',
  python: 'Python output',
  skills: 'Skill outcome',
  scheduler: 'Creation result',
  multimodal_preprocess: 'Image analysis result',
};

export function sectionTitles(entry: ProgressItem, description: ToolDescription): { input: string; result: string } {
  if (entry.toolName === 'mcp') {
    const values = mcpPanelValues(entry);
    return { input: values.inputTitle, result: values.resultTitle };
  }
  const name = description.semanticToolName ?? entry.toolName ?? '';
  if (description.isMcp) {
    const role = description.mcpRole ?? '';
    return { input: MCP_ROLE_INPUT[role] ?? 'MCP request', result: MCP_ROLE_RESULT[role] ?? 'Tool result' };
  }
  const images = name === 'images' ? (isRecord(entry.args) && entry.args.action === 'inspect' ? 'Preview result' : 'Image analysis result') : undefined;
  return { input: INPUT_TITLES[name] ?? 'Details', result: images ?? RESULT_TITLES[name] ?? 'Result' };
}

export function invocationOf(entry: ProgressItem): ToolInvocation {
  return { toolName: entry.toolName ?? '', toolCallId: entry.toolCallId ?? '', state: entry.status ?? '', args: entry.args ?? {}, result: entry.result, artifacts: entry.artifacts };
}

/** The arguments as the input section lists them. */
export function displayArguments(entry: ProgressItem, name: string, invocation: ToolInvocation): Record<string, unknown> {
  const args: Record<string, unknown> = isRecord(entry.args) ? { ...entry.args } : {};
  if (name === 'lumetra_search') for (const key of Object.keys(args)) if (key.toLowerCase() === 'enable_vector_search') delete args[key];
  if (IMAGE_TOOLS.has(name)) {
    delete args.images_local;
    delete args.images_remote;
  }
  if (entry.toolName === 'files') {
    if (readText(args.path_ref)) {
      const resolved = resolveFilesCallTarget(invocation, new Map(), 'path');
      if (resolved?.resolvedPath) args.path_ref_resolved = resolved.resolvedPath;
    }
    if (readText(args.dest_ref)) {
      const resolved = resolveFilesCallTarget(invocation, new Map(), 'dest');
      if (resolved?.resolvedPath) args.dest_ref_resolved = resolved.resolvedPath;
    }
  }
  return args;
}

const WRITING_ACTIONS = new Set(['write', 'append', 'materialize']);

export function outputFilePath(entry: ProgressItem, invocation: ToolInvocation): string | null {
  if (entry.toolName === 'files') {
    const args = isRecord(entry.args) ? entry.args : {};
    const action = readText(args.action) ?? readText(args.action_hint);
    if (!action || !WRITING_ACTIONS.has(action)) return null;
    return resolveFilesCallTarget(invocation, new Map(), 'path')?.resolvedPath ?? null;
  }
  return toolOutputFilePath(entry.toolName ?? '', entry.args, entry.result);
}

export function imageSources(entry: ProgressItem, name: string, outputPath: string | null, assets: AssetMap): { preview: ImagePreviewSource[]; followUp: ImagePreviewSource[] } {
  let sources = extractImagePreviewSourcesFromArtifacts(entry.artifacts, assets);
  if (sources.length === 0) sources = extractImagePreviewSourcesFromToolContext(name, entry.args, entry.result, outputPath, assets);
  const own = (s: ImagePreviewSource) => s.origin === 'output_file' || s.origin === 'output_path';
  return { preview: sources.filter(own), followUp: sources.filter((s) => !own(s)) };
}

export type DetailMode = 'result_reuse' | 'context_receipt' | 'patent_fetch' | 'generic';

export function detailModeOf(entry: ProgressItem, name: string): DetailMode {
  if (entry.toolName === 'tool_result_read') return 'result_reuse';
  if (isRecord(entry.result) && entry.result.mode === 'tool_result_v2') return 'context_receipt';
  if (name === 'patent_fetch') return 'patent_fetch';
  return 'generic';
}

export function commandPreview(entry: ProgressItem): string | null {
  return entry.toolName === 'files' ? filesCommandPreview(entry.args) : null;
}

export function panelTitle(entry: ProgressItem, description: ToolDescription): string {
  if (entry.toolName === 'mcp') return mcpHeadline(entry);
  return description.friendlyName || 'Action';
}

export function describeEntry(entry: ProgressItem, language: UiLanguage): ToolDescription {
  return describeTool(entry.toolName, entry.mcpServerName, entry.mcpOriginalName, entry.mcpRole, language);
}
