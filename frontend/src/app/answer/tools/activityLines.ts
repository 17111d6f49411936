// What one tool line of a turn says: a headline, up to six chips and an optional next-step
// hint for a running or finished call, or a failure label with its hint or error text; and
// the summary line of a group of repeated calls.
import dayjs from 'dayjs';
import { mcpGatewayErrorText } from '../../../shared/errors';
import { countOf, pickText3, type UiLanguage } from '../../../shared/language';
import { isRecord } from '../../model/chatRecords';
import type { ProgressItem } from '../../model/types';
import { PROVENANCE } from '../../pending/approvalCard';
import { automaticApprovalChip, ChipList, cutChip, nextStep, prefixedChip, runtimeChip, runtimeRecord, type ActivityChip, type ToolActivityDescriptor } from './chips';
import { describeSkillsActivity } from './skillOperations';
import { argumentChips, describeTool, type ToolDescription } from './toolKinds';

const argsOf = (entry: ProgressItem): Record<string, unknown> => (isRecord(entry.args) ? entry.args : {});
const resultOf = (entry: ProgressItem): Record<string, unknown> => (isRecord(entry.result) ? entry.result : {});
const text = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
const num = (value: unknown): number | null => (typeof value === 'number' && Number.isFinite(value) ? value : typeof value === 'string' && /^\s*-?\d+(\.\d+)?\s*$/.test(value) ? Number(value) : null);

/** The result of a call whose approval the user (or the reviewer) declined: it did not run. */
export function isDeclinedResult(result: unknown): boolean {
  return isRecord(result) && result.success === false && text(result.status).toLowerCase() === 'rejected';
}

/** Whether a resolved approval let its step run: approved by the user, or allowed automatically (unless the review said no). */
function approvalGranted(result: Record<string, unknown>): boolean {
  if (result.approved === true || text(result.decision) === 'approved') return true;
  return result.auto_approved === true && result.approved !== false;
}

/** A resolved approval entry that declined its call. */
function isDeclinedApproval(entry: ProgressItem): boolean {
  if (!isApprovalEntry(entry) || entry.status !== 'completed') return false;
  const result = resultOf(entry);
  return text(result.error) === '' && !approvalGranted(result);
}

/** An approval line of a call ("approval::" + its id); it is not a call of its own. */
export function isApprovalEntry(entry: ProgressItem): boolean {
  return entry.toolName === 'approval' || (entry.toolCallId ?? '').startsWith('approval::');
}

// ---- failures ------------------------------------------------------------------------------------

export interface FailureMessage {
  text: string;
  guidance: boolean;
}

const GUIDANCE_CODES = new Set(['PATENT_STATS_WEB_SEARCH_BLOCKED', 'DIRECT_ANALYSIS_FIRST_RETRIEVAL_MUST_FETCH', 'DIRECT_ANALYSIS_SEARCH_BLOCKED']);
const BLOCKED_GUIDANCE = 'The current retrieval path is blocked. Run a new search or narrow the query and retry.';
const cut180 = (t: string) => (t.length > 180 ? t.slice(0, 180) : t);

function field(result: Record<string, unknown>, key: string): string {
  return text(result[key]) || text(result[`__${key.toUpperCase()}`]);
}

export function failureMessage(entry: ProgressItem, turn: readonly ProgressItem[] = [], language: UiLanguage = 'en'): FailureMessage | null {
  const result = resultOf(entry);
  const gateway = mcpGatewayErrorText(entry.result, language);
  if (gateway) return { text: cut180(gateway), guidance: false };
  const error = field(result, 'error');
  const reason = field(result, 'reason');
  const hint = field(result, 'hint');
  const code = /^([A-Z][A-Z0-9_]*):/.exec(error)?.[1] ?? (/^[A-Z][A-Z0-9_]*$/.test(error) ? error : null);
  if (code === 'SKILL_MENTION_PATH_HANDLE_MISUSE') {
    const loaded = turn.some((i) => i.toolName === 'skills' && i.status === 'completed' && text(argsOf(i).action) === 'load' && text(resultOf(i).content) !== '');
    const readSkillFile = /\/SKILL\.md$/.test(text(argsOf(entry).path));
    return {
      guidance: true,
      text: cut180(
        loaded && readSkillFile
          ? "The skill already loaded successfully, and the full `SKILL.md` is already in this turn's `skills.load` result. `@skill:<name>` is only a mention token; use `@skillfs:<name>/...` to read files."
          : '`@skill:<name>` is a skill mention token, not a file handle. Use `@skillfs:<name>/...` to read files.',
      ),
    };
  }
  if (code && (GUIDANCE_CODES.has(code) || code.endsWith('_REQUIRED') || code.endsWith('_BLOCKED'))) return { text: cut180(hint || reason || BLOCKED_GUIDANCE), guidance: true };
  const message = reason || hint || (code ? error.slice(code.length + 1).trim() : '') || error;
  return message === '' ? null : { text: cut180(message), guidance: false };
}

export function failureLabel(entry: ProgressItem, description: ToolDescription): string {
  const name = vocabularyName(entry, description);
  if (name === 'mcp') return mcpHeadline(entry);
  if (name === 'lumetra_search') return 'Lumetra search';
  if (name === 'web_search' || name === 'search') return 'Web search';
  if (name === 'multimodal_preprocess') return 'Image analysis';
  if (name === 'images') return text(argsOf(entry).action) === 'inspect' ? 'Image inspection' : 'Image analysis';
  if (name === 'scheduler') return 'Scheduler task creation';
  return description.friendlyName;
}

// ---- read modes and durations -------------------------------------------------------------------

export function readMode(args: Record<string, unknown>, result: Record<string, unknown> = {}): string {
  const action = text(args.action);
  const range = text(result.range) || text(result.line_range);
  const lines = num(args.lines);
  const offset = num(args.offset);
  const searchMode = (word: 'regex' | 'glob') => {
    const pattern = text(args.pattern);
    const recursive = args.recursive === true ? ', recursive' : '';
    return pattern === '' ? `${word} search${recursive}` : `${word === 'regex' ? 'regex' : 'glob'} "${cutChip(pattern, 40).text}" (${word}${recursive})`;
  };
  switch (action) {
    case 'cat': {
      if (range) return `lines ${range}`;
      if (lines !== null) {
        const first = offset !== null ? offset + 1 : 1;
        return `lines ${first}-${first + lines - 1}`;
      }
      return offset !== null ? `from line ${offset + 1}` : 'full text';
    }
    case 'head':
      if (range) return `lines ${range}`;
      return `${lines !== null ? `first ${lines} lines` : 'first lines'}${offset !== null ? ` from line ${offset + 1}` : ''}`;
    case 'tail':
      return lines !== null ? `last ${lines} lines` : 'last lines';
    case 'grep':
      return searchMode('regex');
    case 'find':
      return searchMode('glob');
    default:
      return 'read';
  }
}

export function formatActivityDuration(ms: number): string {
  if (ms < 1000) return `${Math.round(ms)}ms`;
  if (ms < 60_000) {
    const seconds = ms / 1000;
    return seconds < 10 ? `${(Math.floor(seconds * 10) / 10).toFixed(1)}s` : `${Math.floor(seconds)}s`;
  }
  return `${Math.floor(ms / 60_000)}m ${Math.floor((ms % 60_000) / 1000)}s`;
}

// ---- descriptors ---------------------------------------------------------------------------------

function vocabularyName(entry: ProgressItem, description: ToolDescription): string {
  return description.behavioralToolName ?? description.semanticToolName ?? (entry.toolName ?? '').trim();
}

const basename = (path: string) => path.replace(/\\/g, '/').replace(/\/+$/, '').split('/').pop() ?? path;

const FILE_HEADLINES: Record<string, string> = {
  abort_write: 'Aborting file write',
  materialize: 'Materializing file',
  ls: 'Listing directory',
  tree: 'Listing directory',
  mkdir: 'Creating directory',
  rm: 'Deleting path',
  cp: 'Copying file',
  mv: 'Moving file',
  exists: 'Checking file info',
  stat: 'Checking file info',
};

function filesDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const action = text(args.action) || text(args.action_hint) || text(result.action_hint);
  const generating = entry.status === 'preparing' || result.generating === true;
  const path = text(result.path) && !text(result.path).startsWith('@') ? text(result.path) : text(args.path);
  const isHandle = path.startsWith('@');
  const html = /\.html?$/i.test(path) || text(result.content_type).includes('html');
  const transactional = result.transactional === true || text(args.write_id) !== '' || text(result.write_id) !== '';
  const pending = transactional && result.committed !== true;
  const isDocument = text(result.content_kind) === 'document';
  let headline: string;
  if (['cat', 'head', 'tail', 'grep', 'find'].includes(action)) headline = isDocument ? 'Reading document' : 'Reading file';
  else if (action === 'write') headline = generating ? 'Generating file content' : 'Writing file';
  else if (action === 'append') headline = generating ? 'Generating appended content' : pending ? (html ? 'Writing HTML chunk' : 'Writing file chunk') : 'Appending file';
  else if (action === 'begin_write') headline = html ? 'Preparing HTML write' : 'Preparing file write';
  else if (action === 'finish_write') headline = html ? 'Finishing HTML write' : 'Finishing file write';
  else headline = FILE_HEADLINES[action] ?? 'Running file operation';
  const chips = new ChipList();
  if (path !== '' && !isHandle) {
    chips.add(prefixedChip('File: ', basename(path), 34, path));
    const segments = path.replace(/\\/g, '/').split('/').filter((s) => s !== '');
    chips.add(prefixedChip('Path: ', segments.length <= 4 ? path.replace(/\\/g, '/') : `.../${segments.slice(-4).join('/')}`, 42));
  } else if (path !== '') chips.add(prefixedChip('Handle: ', path, 42));
  if ((action === 'cp' || action === 'mv') && text(args.dest)) chips.add(prefixedChip('Target: ', basename(text(args.dest)), 34));
  if ((action === 'begin_write' || action === 'finish_write') && text(result.target_display_name)) {
    chips.add(prefixedChip('Target: ', text(result.target_display_name), 34));
  }
  if (pending) chips.add('Pending');
  if (transactional && action === 'append') {
    const chunks = num(result.chunks_written);
    const written = num(result.bytes_written);
    const next = num(result.next_sequence);
    if (chunks !== null) chips.add(`Chunks ${chunks}`);
    if (written !== null) chips.add(`Written ${written} bytes`);
    if (next !== null && next > 0) chips.add(`Next sequence ${next}`);
  }
  if (isDocument) {
    if (text(result.original_type)) chips.add(`Document ${text(result.original_type).toUpperCase()}`);
    if (result.normalized === true && text(result.extraction_status) !== 'failed') chips.add('Normalized text');
  }
  if (['cat', 'head', 'tail', 'grep', 'find'].includes(action)) chips.add(`Mode: ${readMode(args, result)}`);
  const contentLength = typeof args.content === 'string' ? args.content.length : num(result.content_chars) ?? num(result.content_bytes_estimate);
  if ((action === 'write' || action === 'append') && contentLength !== null) chips.add(generating ? `Generated ${contentLength} chars` : `Content ${contentLength} chars`);
  if (action === 'grep' || action === 'find') {
    chips.add(prefixedChip('Pattern: ', args.pattern, 38));
    const matched = Array.isArray(result.matches) ? result.matches.length : num(result.count);
    if (matched !== null) chips.add(`Matched ${matched}`);
  }
  if (chips.chips.length === 0) chips.add(cutChip(readMode(args, result), 38));
  return { headline, chips: chips.chips, nextStep: null };
}

function execDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const action = text(args.action);
  const background = args.background === true || result.background === true;
  const stdinOpen = result.stdin_open === true || args.interactive === true;
  const inspectOnly = result.inspect_only === true || result.orphaned === true;
  const running = text(result.state) === 'running' || result.running === true;
  // A foreground run is finished only once its call completed; before that (an approval may
  // still be waiting) it is running, and a declined one never ran.
  const finished = entry.status === 'completed' || entry.status === 'failed' || entry.status === 'stopped';
  const runHeadline = isDeclinedResult(result) ? 'Command not run' : background ? 'Background command started' : finished ? 'Command finished' : 'Running local command';
  const headline =
    action === 'run' ? runHeadline
    : action === 'status' ? (inspectOnly ? 'Background process is inspect-only' : running ? 'Background process running' : 'Background process status updated')
    : action === 'write' ? 'Sent process input'
    : action === 'stop' ? 'Stopped background process'
    : action === 'list' ? 'Viewing background processes'
    : 'Running local command';
  const chips = new ChipList();
  const command = [text(args.command), ...(Array.isArray(args.args) ? args.args.map(String) : [])].filter((p) => p !== '').join(' ');
  chips.add(prefixedChip('Command: ', command, 44));
  chips.add(prefixedChip('Process: ', args.process_id ?? result.process_id, 24));
  if (action === 'list' && Array.isArray(result.processes)) {
    const total = result.processes.length;
    const live = result.processes.filter((p) => isRecord(p) && (p.state === 'running' || p.running === true)).length;
    chips.add(live > 0 ? `Running ${live}/${total}` : countOf(total, 'process', 'processes'));
  }
  if (stdinOpen) chips.add('Interactive stdin');
  if (inspectOnly) chips.add('Inspect-only after restart');
  const duration = num(result.duration_ms);
  if (duration !== null) chips.add(`Duration ${formatActivityDuration(duration)}`);
  const exit = num(result.exit_code);
  if (exit !== null) chips.add(`Exit ${exit}`);
  const wrote = num(result.bytes_written);
  if (action === 'write' && wrote !== null) chips.add(`Wrote ${countOf(wrote, 'byte')}`);
  let next: string | null = null;
  if (action === 'run' && background) next = stdinOpen ? 'Check status, or send more input / stop it' : 'Check status to confirm the task started correctly';
  else if (action === 'status' && running) next = stdinOpen ? 'Send more input, or stop it when finished' : 'Keep watching output to confirm task progress';
  else if (action === 'stop') next = 'Run the command again if you need to start it back up';
  else if (action === 'list' && Array.isArray(result.processes) && result.processes.some((p) => isRecord(p) && (p.state === 'running' || p.running === true))) next = 'Pick a running task to inspect output or stop it';
  return { headline, chips: chips.chips, nextStep: next ? nextStep(next) : null };
}

function searchDescriptor(entry: ProgressItem, name: string): ToolActivityDescriptor {
  const args = argsOf(entry);
  const semantic = text(args.semantic_query) !== '' || text(args.semanticQuery) !== '' || ['semantic', 'semantic_based'].includes(text(args.search_strategy));
  const query = [args.query, args.semantic_query, args.semanticQuery].find((q) => text(q) !== '');
  const chips = new ChipList();
  chips.add(prefixedChip(semantic ? 'Semantic query: ' : 'Query: ', query, 42));
  const keywords = Array.isArray(args.keywords) ? args.keywords.map(String) : text(args.keywords).split(/[,\n]/).map((k) => k.trim()).filter((k) => k !== '');
  if (keywords.length > 0) chips.add(`Keywords: ${keywords.slice(0, 4).map((k) => cutChip(k, 18).text).join(',')}${keywords.length > 4 ? `+${keywords.length - 4}` : ''}`);
  chips.add(prefixedChip('Type: ', args.type, 28));
  return { headline: name === 'lumetra_search' ? 'Searching Lumetra data' : 'Searching web data', chips: chips.chips, nextStep: null };
}

function fetchDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const url = text(argsOf(entry).url);
  const chips = new ChipList(4);
  try {
    const parsed = new URL(url);
    chips.add(`Host: ${parsed.hostname}`);
    if (parsed.pathname !== '/') chips.add(prefixedChip('Path: ', parsed.pathname, 34));
  } catch {
    chips.add(prefixedChip('URL: ', url, 40));
  }
  return { headline: 'Fetching webpage content', chips: chips.chips, nextStep: null };
}

function askDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const chips = new ChipList(4);
  chips.add(prefixedChip('Question: ', args.question ?? entry.question, 38));
  const options = Array.isArray(args.options) ? args.options : entry.options;
  if (Array.isArray(options)) chips.add(`Options ${options.length}`);
  return { headline: 'Waiting for your input', chips: chips.chips, nextStep: nextStep('Reply to continue the current task') };
}

type ApprovalKind = 'run_command' | 'run_script' | 'prepare_runtime' | 'local_execution';
const APPROVAL_TEXTS: Record<ApprovalKind, [pending: string, automatic: string, approved: string, rejected: string]> = {
  run_command: ['Needs your approval to run the command', 'System ran the command directly', 'Approved, running the command', 'Cancelled, not running the command'],
  run_script: ['Needs your approval to run the script', 'System ran the script directly', 'Approved, running the script', 'Cancelled, not running the script'],
  prepare_runtime: ['Needs your approval to prepare the runtime', 'System prepared the runtime automatically', 'Approved, preparing the runtime', 'Cancelled, not preparing the runtime'],
  local_execution: ['Needs your approval to continue local execution', 'System handled the local execution directly', 'Approved, continuing local execution', 'Cancelled, not continuing local execution'],
};
const RUNTIME_ACTIONS = new Set(['ensure_bootstrap', 'ensure_python', 'ensure_workspace_env', 'apply_sync', 'rebuild', 'skill_runtime_sync']);

function approvalKind(proposal: Record<string, unknown>): ApprovalKind | null {
  const tool = text(proposal.tool_name);
  const action = text(proposal.action);
  if (tool === 'exec') return 'run_command';
  if (tool === 'runtime' || (tool === 'python' && RUNTIME_ACTIONS.has(action))) return 'prepare_runtime';
  if (tool === 'python') return action === 'run' || text(proposal.operation_class) === 'script_exec' ? 'run_script' : 'local_execution';
  return null;
}

const POLICY_TEXTS: Record<string, string> = {
  inspect_allowlist: 'Matched the low-risk inspection allowlist',
  session_memory: 'Reused your approval choice from this session',
  trusted_halvet_root: 'Target is inside a Halvet-managed directory',
  trusted_script_location: 'Script is inside a trusted session or skill scope',
  trusted_agent_authored_script: 'Low risk: script is inside a trusted scope and was authored by the agent',
  trusted_official_skill_script: 'Low risk: script comes from an official skill in a trusted scope',
};
const CLASS_BASES: Record<string, string> = {
  safe_read_only: 'Read-only inspect',
  system_metadata: 'System probe',
  tool_probe: 'Tool probe',
  archive_listing: 'Archive inspect',
};

/** What an automatic approval rests on: its source, the action's class and its risk level. */
interface ApprovalGround {
  source: string;
  opClass: string;
  risk: string;
}

function approvalGround(result: Record<string, unknown>, proposal: Record<string, unknown>): ApprovalGround {
  const review = isRecord(proposal.auto_review) ? proposal.auto_review : {};
  return {
    source: text(result.approval_source),
    opClass: text(proposal.operation_class),
    risk: (text(result.risk_level) || text(proposal.risk_level) || text(review.risk_level)).toLowerCase(),
  };
}

export function approvalRiskLabel({ source, opClass, risk }: ApprovalGround): string {
  if (source === 'trusted_halvet_root') return 'Low risk';
  if (opClass === 'system_metadata' || opClass === 'tool_probe') return 'No risk';
  if (opClass === 'safe_read_only' || opClass === 'archive_listing') return 'Low risk';
  return risk === 'high' || risk === 'medium' ? 'High risk' : 'Low risk';
}

export function approvalBasis({ source, opClass, risk }: ApprovalGround): string {
  if (source === 'trusted_halvet_root') return 'Managed runtime preparation inside a Halvet directory';
  if (CLASS_BASES[opClass]) return CLASS_BASES[opClass];
  return risk === 'high' || risk === 'medium' ? 'Approval-required change' : 'Controlled action';
}

export function approvalPolicyText(source: string): string | null {
  if (source === '') return null;
  return POLICY_TEXTS[source] ?? `Matched auto-approval policy: ${source}`;
}

function approvalDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const proposal = isRecord(result.proposal) ? result.proposal : isRecord(args.proposal) ? args.proposal : args;
  const kind = approvalKind(proposal);
  const texts = kind ? APPROVAL_TEXTS[kind] : null;
  const chips = new ChipList(4);
  const resolved = entry.type === 'approval_resolved' || entry.status === 'completed' || entry.status === 'failed';
  if (!resolved) {
    chips.add(prefixedChip('Summary: ', proposal.question ?? entry.question, 36));
    return { headline: texts?.[0] ?? 'Needs your approval to continue', chips: chips.chips, nextStep: nextStep('Review the approval card to continue this task') };
  }
  const error = text(result.error).toLowerCase();
  let headline: string;
  if (error !== '') {
    if (error.includes('timed out') || error.includes('timeout')) {
      headline = 'Approval timed out';
      chips.add('Result: approval timed out');
    } else if (error.includes('cancelled') || error.includes('canceled') || error.includes('e_request_cancelled')) {
      headline = 'Approval cancelled';
      chips.add('Result: cancelled');
    } else {
      headline = 'Approval did not complete';
      chips.add('Result: approval failed');
    }
  } else {
    const approved = approvalGranted(result);
    const automatic = result.auto_approved === true;
    const ground = approvalGround(result, proposal);
    if (!approved) {
      // Declined by the user or by the automatic review: the step does not run.
      headline = texts?.[3] ?? 'Rejected, not running this step';
    } else if (automatic && ground.source === 'session_memory') {
      headline = 'Reused a prior approval';
      chips.add(prefixedChip('Approval source: ', approvalPolicyText(ground.source), 120));
    } else if (automatic) {
      headline = texts?.[1] ?? `${approvalRiskLabel(ground)}: system-allowed`;
      chips.add(prefixedChip('Basis: ', approvalBasis(ground), 120));
      chips.add(prefixedChip('System basis: ', approvalPolicyText(ground.source), 120));
    } else {
      headline = approved ? (texts?.[2] ?? 'Approved, continuing') : (texts?.[3] ?? 'Rejected, not running this step');
    }
    chips.add(approved ? 'Result: approved' : 'Result: rejected');
  }
  const provenance = PROVENANCE[text(proposal.script_provenance)];
  if (provenance) chips.add(prefixedChip('Source: ', proposal.script_provenance_hash_matches === false ? `${provenance}, contents changed` : provenance, 120));
  chips.add(prefixedChip('Summary: ', proposal.question ?? entry.question, 36));
  return { headline, chips: chips.chips, nextStep: null };
}

// ---- runtime preparation ---------------------------------------------------------------------------

const RUNTIME_HEADLINES: Record<string, string> = {
  status: 'Checking managed runtime',
  ensure_bootstrap: 'Preparing uv bootstrap',
  ensure_python: 'Preparing managed Python',
  ensure_workspace_env: 'Preparing session env',
  plan_sync: 'Planning dependency sync',
  apply_sync: 'Syncing session dependencies',
  freeze: 'Freezing runtime snapshot',
  rebuild: 'Rebuilding session env',
};
const RUNTIME_READY_ACTIONS = new Set(['ensure_python', 'ensure_workspace_env', 'apply_sync', 'rebuild']);

function runtimeDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const action = text(args.action);
  const chips = new ChipList(4);
  const deps = Array.isArray(args.dependencies) ? args.dependencies.length : Array.isArray(args.deps) ? args.deps.length : null;
  if (deps !== null) chips.add(`Deps ${deps}`);
  chips.add(runtimeChip(result, true));
  let next: { text: string; title: string } | null = null;
  if (text(result.status) === 'proposal_required') next = nextStep('Approve to continue preparing the runtime');
  else if (entry.status === 'completed' && RUNTIME_READY_ACTIONS.has(action)) next = nextStep('The runtime is ready; continue with your script or test');
  return { headline: RUNTIME_HEADLINES[action] ?? 'Running runtime action', chips: chips.chips, nextStep: next };
}

function pythonDescriptor(entry: ProgressItem, turn: readonly ProgressItem[]): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const action = text(args.action);
  if (action === 'probe') return { headline: 'Probing Python runtime', chips: [], nextStep: null };
  if (action === 'ensure') return { headline: 'Ensuring Python runtime', chips: [], nextStep: null };
  const chips = new ChipList();
  if (action !== 'run') {
    chips.add(prefixedChip('Action: ', action, 40));
    return { headline: 'Running Python operation', chips: chips.chips, nextStep: null };
  }
  const script = basename(text(args.script_ref) || text(args.script_path) || text(args.path));
  chips.add(prefixedChip('Script: ', script, 28));
  chips.add(automaticApprovalChip(entry, turn));
  chips.add(runtimeChip(result));
  chips.add(prefixedChip('Outcome: ', text(result.summary) || text(result.message), 40));
  const files = Array.isArray(result.files) ? result.files.length : Array.isArray(result.files_written) ? result.files_written.length : null;
  if (files !== null) chips.add(`Files ${files}`);
  const asks = [text(result.next_action), ...(Array.isArray(result.next_actions) ? result.next_actions.map(text) : [])].some((a) => a.startsWith('ask_user_'));
  const runtime = text(runtimeRecord(result).status);
  const next = asks ? nextStep('Provide the requested input, then rerun the script') : runtime === 'applied' || runtime === 'ready' ? nextStep('The runtime is ready; continue with the next script or test') : null;
  return { headline: script ? `Running Python script ${cutChip(script, 24).text}` : 'Running Python script', chips: chips.chips, nextStep: next };
}

function patentFetchDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const chips = new ChipList(4);
  chips.add(`Key type ${text(args.key_type) || 'auto'}`);
  const keys = Array.isArray(args.keys) ? args.keys.length : num(args.keys);
  if (keys !== null) chips.add(`Keys ${keys}`);
  if (entry.result !== undefined) {
    const count = (v: unknown) => (Array.isArray(v) ? String(v.length) : num(v) !== null ? String(num(v)) : '-');
    chips.add(`Success ${count(result.success ?? result.succeeded)}`);
    chips.add(`Failed ${count(result.failed)}`);
  }
  return { headline: 'Fetching patent details', chips: chips.chips, nextStep: null };
}

// ---- MCP management, images and scheduled tasks ---------------------------------------------------

const MCP_HEADLINES: Record<string, string> = {
  install: 'Installing MCP server',
  enable: 'Enabling MCP server',
  disable: 'Disabling MCP server',
  delete: 'Deleting MCP server',
};
const MCP_VALUE_TEXTS: Record<string, Record<string, string>> = {
  transport: { streamable_http: 'Streamable HTTP', stdio: 'STDIO' },
  launcher: { npx: 'NPX', command: 'Command' },
  status: { active: 'Enabled', disabled: 'Disabled', partial: 'Partially enabled', rejected: 'Rejected' },
  activation_timing: { next_turn: 'Next turn' },
  action: { install: 'Install', refresh: 'Refresh', enable: 'Enable', disable: 'Disable', delete: 'Delete', list_servers: 'List' },
};
const mcpValue = (field: string, value: unknown) => {
  if (typeof value === 'boolean') return value ? 'Enabled' : 'Disabled';
  const t = text(value);
  return MCP_VALUE_TEXTS[field]?.[t] ?? t;
};

/** The `mcp` tool's action and target: the server it changes, or none for a list. */
function mcpCall(entry: ProgressItem) {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const action = text(args.action) || text(result.action);
  const server = isRecord(result.server) ? result.server : {};
  const target = text(server.name) || text(result.deleted_name) || text(args.name);
  return { action, target, targeted: target !== '' && action !== 'list_servers', server, result, args };
}

export function mcpHeadline(entry: ProgressItem): string {
  const { action, target } = mcpCall(entry);
  const named = (base: string) => (target ? `${base} ${target}` : base);
  if (MCP_HEADLINES[action]) return named(MCP_HEADLINES[action]);
  if (action === 'refresh') return target ? `Refreshing MCP server ${target}` : 'Refreshing MCP tool snapshots';
  if (action === 'list_servers') return 'Listing MCP servers';
  return 'Running MCP action';
}

const MCP_STATUS_RESULT = ['状态更新结果', 'Status update result', '状態更新の結果'] as const;
const MCP_RESULT_TITLES: Record<string, readonly [string, string, string]> = {
  install: ['安装结果', 'Installation result', 'インストールの結果'],
  refresh: ['刷新结果', 'Refresh result', '更新の結果'],
  enable: MCP_STATUS_RESULT,
  disable: MCP_STATUS_RESULT,
  delete: ['删除结果', 'Deletion result', '削除の結果'],
  list_servers: ['服务器列表', 'Server list', 'サーバー一覧'],
};

/** A copy of an `mcp` result with its field values translated, through objects and lists. */
function translateMcpValues(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(translateMcpValues);
  if (!isRecord(value)) return value;
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    if (key === 'enabled' && typeof item === 'boolean') out[key] = mcpValue(key, item);
    else if (typeof item === 'string' && MCP_VALUE_TEXTS[key]) out[key] = mcpValue(key, item);
    else out[key] = translateMcpValues(item);
  }
  return out;
}

/** What the tool result panel shows of an `mcp` call: section titles, quick facts, the translated result. */
export function mcpPanelValues(entry: ProgressItem, language: UiLanguage = 'en'): { inputTitle: string; resultTitle: string; quickFacts: { label: string; value: string }[]; translatedResult: unknown } {
  const { action } = mcpCall(entry);
  const quickFacts = mcpDescriptor(entry)
    .chips.slice(0, 5)
    .map((chip) => {
      const at = chip.text.indexOf(': ');
      return at < 0 ? { label: chip.text, value: '' } : { label: chip.text.slice(0, at), value: chip.text.slice(at + 2) };
    });
  const [zh, en, ja] = MCP_RESULT_TITLES[action] ?? ['MCP 结果', 'MCP result', 'MCP の結果'];
  return { inputTitle: pickText3(language, 'MCP 请求', 'MCP request', 'MCP リクエスト'), resultTitle: pickText3(language, zh, en, ja), quickFacts, translatedResult: translateMcpValues(entry.result) };
}

/** The `mcp` tool's argument values as the panel shows them. */
export function mcpArgumentValue(key: string, value: unknown): unknown {
  if (key === 'enabled' && typeof value === 'boolean') return mcpValue(key, value);
  if (typeof value === 'string' && MCP_VALUE_TEXTS[key]) return mcpValue(key, value);
  return value;
}

function mcpDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const { target, targeted, server, result, args } = mcpCall(entry);
  const chips = new ChipList(6);
  const field = (name: string) => server[name] ?? result[name] ?? args[name];
  const servers = Array.isArray(result.servers) ? result.servers.filter(isRecord) : [];
  const pair = (label: string, value: unknown) => {
    const t = typeof value === 'number' ? String(value) : text(value);
    if (t !== '') chips.add(`${label}: ${t}`);
  };
  if (targeted) pair('Server', cutChip(target, 28).text);
  else if (servers.length > 0) {
    pair('Servers', servers.length);
    pair('Enabled', servers.filter((x) => x.enabled === true || text(x.status) === 'active').length);
  }
  pair('Transport', mcpValue('transport', field('transport')));
  pair('Launcher', mcpValue('launcher', field('launcher')));
  if (targeted) pair('Tools', num(field('tool_count')) ?? '');
  else {
    const total = servers.reduce((sum, x) => sum + (num(x.tool_count) ?? 0), 0);
    if (total > 0) pair('Tools', total);
  }
  if (targeted) pair('Status', mcpValue('status', field('status')));
  pair('Activation', mcpValue('activation_timing', field('activation_timing')));
  return { headline: mcpHeadline(entry), chips: chips.chips, nextStep: null };
}

const IMAGE_STAGES: Record<string, string> = {
  env_validation: 'checking image service config',
  upload: 'uploading image',
  vision: 'analyzing image',
  cleanup: 'cleaning temp file',
};

function firstCount(record: Record<string, unknown>, ...keys: string[]): number | null {
  for (const key of keys) {
    const value = record[key];
    const n = Array.isArray(value) ? value.length : num(value);
    if (n !== null) return n;
  }
  return null;
}

function multimodalDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const facts = { ...argsOf(entry), ...resultOf(entry) };
  const chips = new ChipList(4);
  chips.add(`Stage: ${IMAGE_STAGES[text(facts.stage)] ?? 'processing image'}`);
  const images = firstCount(facts, 'images_requested', 'images_vision_input', 'images_uploaded', 'images');
  if (images !== null) chips.add(`Images ${images}`);
  const local = firstCount(facts, 'images_local', 'images_local_requested');
  const remote = firstCount(facts, 'images_remote');
  if (local !== null || remote !== null) chips.add(`Local ${local ?? 0} / Remote ${remote ?? 0}`);
  return { headline: 'Processing image analysis', chips: chips.chips, nextStep: null };
}

const IMAGE_SCOPES: Record<string, string> = { recommended: 'Recommended', full_sweep: 'Full', custom: 'Custom' };
const IMAGE_MODES: Record<string, string> = { ref: 'Ref', local: 'Local', url: 'URL' };

function imagesDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const facts = result;
  const inspect = text(args.action) === 'inspect';
  const headline = inspect
    ? entry.status === 'completed' ? 'Image previews ready' : entry.status === 'failed' ? 'Image inspection failed' : 'Preparing image previews'
    : entry.status === 'completed' ? 'Image analysis complete' : entry.status === 'failed' ? 'Image analysis failed' : 'Processing image analysis';
  const chips = new ChipList(4);
  if (!inspect) {
    const batch = num(facts.batch_index);
    const batches = num(facts.batch_count);
    if (batch !== null && batches !== null) chips.add(`Batch ${batch}/${batches}`);
    const done = num(result.images_analyzed);
    const scope = num(result.total_in_scope);
    if (done !== null && scope !== null) chips.add(`Analyzed ${done}/${scope}`);
    const remaining = num(result.remaining_count);
    if (remaining !== null) chips.add(`Remaining ${remaining}`);
    const scopeName = IMAGE_SCOPES[text(result.scope_kind) || text(args.scope)];
    if (scopeName) chips.add(`Scope: ${scopeName}`);
  }
  const images = firstCount(args, 'images', 'image_refs', 'paths') ?? num(result.total);
  if (images !== null) chips.add(`Images ${images}`);
  if (!inspect) chips.add(`Mode: ${IMAGE_MODES[text(args.mode)] ?? 'Auto'}`);
  const previewable = num(result.previewable_count);
  if (previewable !== null) chips.add(`Previewable ${previewable}`);
  chips.add(prefixedChip('Instruction: ', args.instruction, 38));
  const analyzed = num(result.images_analyzed);
  if (analyzed !== null) chips.add(`Analyzed ${analyzed}`);
  return { headline, chips: chips.chips, nextStep: null };
}

function schedulerDescriptor(entry: ProgressItem): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const status = text(result.status);
  const headline =
    entry.status === 'failed' ? 'Failed to create scheduled task' : entry.status === 'completed' && (status === '' || status === 'created') ? 'Scheduled task created' : 'Creating scheduled task';
  const chips = new ChipList(4);
  const mode = text(args.trigger_mode) || text(result.trigger_mode);
  if (mode) chips.add(`Trigger: ${mode === 'after_minutes' ? 'Delay trigger' : mode === 'at_local_datetime' ? 'Specific time trigger' : mode}`);
  const task = isRecord(result.task) ? result.task : {};
  const at = text(result.one_time_at) || text(task.one_time_at) || text(result.trigger_at) || text(result.next_run_at);
  const when = at ? dayjs(at) : null;
  if (when && when.isValid()) {
    chips.add(`Run at: ${when.format('YYYY-MM-DD HH:mm')}`);
  } else if (text(args.local_datetime)) {
    chips.add(`Run at: ${text(args.local_datetime)}`);
  } else if (num(args.after_minutes) !== null) {
    chips.add(`Run at: In ${num(args.after_minutes)} min`);
  }
  chips.add(prefixedChip('Task: ', text(args.name) || text(task.name) || text(result.name), 28));
  chips.add(prefixedChip('Prompt: ', args.prompt, 36));
  return { headline, chips: chips.chips, nextStep: null };
}

export function describeActivity(entry: ProgressItem, language: UiLanguage = 'en', turn: readonly ProgressItem[] = []): ToolActivityDescriptor {
  const description = describeTool(entry.toolName, entry.mcpServerName, entry.mcpOriginalName, entry.mcpRole, language);
  const name = vocabularyName(entry, description);
  if (name === 'skills') return describeSkillsActivity(entry, turn);
  if (name === 'python') return pythonDescriptor(entry, turn);
  if (name === 'runtime') return runtimeDescriptor(entry);
  if (name === 'files') return filesDescriptor(entry);
  if (name === 'exec') return execDescriptor(entry);
  if (name === 'lumetra_search' || name === 'web_search' || name === 'search') return searchDescriptor(entry, name);
  if (name === 'web_fetch' || name === 'fetch') return fetchDescriptor(entry);
  if (name === 'patent_fetch') return patentFetchDescriptor(entry);
  if (name === 'ask') return askDescriptor(entry);
  if (isApprovalEntry(entry)) return approvalDescriptor(entry);
  if (name === 'mcp') return mcpDescriptor(entry);
  if (name === 'multimodal_preprocess') return multimodalDescriptor(entry);
  if (name === 'images') return imagesDescriptor(entry);
  if (name === 'scheduler') return schedulerDescriptor(entry);
  const chips = new ChipList();
  if (description.isMcp) for (const chip of description.metadataChips) chips.add(chip);
  for (const chip of argumentChips(entry.args, language, description.isMcp ? 3 : 4)) chips.add(chip);
  return { headline: description.friendlyName, chips: chips.chips, nextStep: null };
}

/** How a line's state is drawn; `declined`: a completed call or approval that did not let the step run. */
export type ToolLineStatus = 'running' | 'completed' | 'failed' | 'stopped' | 'declined';

/** The drawn state of a merged tool entry. */
export function toolLineStatus(entry: ProgressItem): ToolLineStatus {
  if (entry.status === 'failed' || entry.status === 'stopped') return entry.status;
  if (entry.status !== 'completed') return 'running';
  return isDeclinedResult(entry.result) || isDeclinedApproval(entry) ? 'declined' : 'completed';
}

export interface ToolLineText {
  status: ToolLineStatus;
  headline: string;
  chips: ActivityChip[];
  nextStep: { text: string; title: string } | null;
  failure: FailureMessage | null;
}

/** What a tool line shows: the failure label and message for a failed call, else its descriptor. */
export function toolLineText(entry: ProgressItem, turn: readonly ProgressItem[] = [], language: UiLanguage = 'en'): ToolLineText {
  const status = toolLineStatus(entry);
  if (status === 'failed') {
    const description = describeTool(entry.toolName, entry.mcpServerName, entry.mcpOriginalName, entry.mcpRole, language);
    const failure = failureMessage(entry, turn, language);
    return { status, headline: `${failure?.guidance ? 'Hint: ' : 'Failed: '}${failureLabel(entry, description)}`, chips: [], nextStep: null, failure };
  }
  const descriptor = describeActivity(entry, language, turn);
  return { status, headline: descriptor.headline, chips: descriptor.chips, nextStep: descriptor.nextStep, failure: null };
}

// ---- group lines -----------------------------------------------------------------------------------

export interface GroupLineText {
  headline: string;
  chips: ActivityChip[];
}

/** The summary line of consecutive calls grouped after the turn. */
export function groupLineText(entries: readonly ProgressItem[]): GroupLineText {
  const chips = new ChipList();
  const steps = entries.map((e) => e.step).filter((s): s is number => typeof s === 'number');
  if (steps.length > 0) {
    const first = Math.min(...steps);
    const last = Math.max(...steps);
    chips.add(first === last ? `Step ${first}` : `Steps ${first}-${last}`);
  }
  const count = entries.length;
  const firstEntry = entries[0];
  const name = (firstEntry?.toolName ?? '').trim();
  const args = firstEntry ? argsOf(firstEntry) : {};
  const lastEntry = entries[entries.length - 1];
  if (name === 'tool_result_read') {
    const refs = new Set(entries.map((e) => text(argsOf(e).artifact_ref) || text(argsOf(e).ref)).filter((r) => r !== ''));
    const pointers = entries.map((e) => text(argsOf(e).json_pointer) || text(argsOf(e).pointer)).filter((p) => p !== '');
    chips.add(countOf(refs.size, 'source'));
    if (pointers.length === 1) chips.add(cutChip(pointers[0], 56));
    else if (pointers.length > 1) chips.add(countOf(pointers.length, 'slice'));
    return { headline: refs.size > 1 ? `Reused ${countOf(count, 'result')} across ${countOf(refs.size, 'source')}` : `Reused ${countOf(count, 'result')}`, chips: chips.chips };
  }
  const description = firstEntry ? describeTool(firstEntry.toolName, firstEntry.mcpServerName, firstEntry.mcpOriginalName, firstEntry.mcpRole) : null;
  const vocabulary = firstEntry && description ? vocabularyName(firstEntry, description) : name;
  if (['search', 'web_search', 'lumetra_search', 'patent_search'].includes(vocabulary)) {
    chips.add(cutChip([args.query, args.semantic_query, args.semanticQuery].find((q) => text(q) !== ''), 56));
    return { headline: countOf(count, 'search', 'searches'), chips: chips.chips };
  }
  if (name === 'files') {
    chips.add(cutChip(basename(text(args.path)), 48));
    if (['grep', 'find'].includes(text(args.action))) chips.add(cutChip(args.pattern, 48));
    return { headline: countOf(count, 'file read'), chips: chips.chips };
  }
  if (name === 'exec') {
    chips.add(prefixedChip('Process ', args.process_id, 28));
    chips.add(prefixedChip('Command ', entries.map((e) => text(argsOf(e).command)).find((c) => c !== ''), 44));
    const lastArgs = lastEntry ? argsOf(lastEntry) : {};
    const lastResult = lastEntry ? resultOf(lastEntry) : {};
    const action = text(lastArgs.action);
    const running = text(lastResult.state) === 'running' || lastResult.running === true;
    chips.add(action === 'stop' ? 'Stopped' : action === 'write' ? 'Input sent' : running ? (lastResult.stdin_open === true ? 'Running, interactive' : 'Running') : action === 'run' ? 'Started' : null);
    return { headline: `${count} background command updates`, chips: chips.chips };
  }
  if (name === 'python') {
    chips.add(prefixedChip('Script ', text(args.script_ref) || text(args.script), 40));
    const lastResult = lastEntry ? resultOf(lastEntry) : {};
    const summary = text(lastResult.summary) || text(lastResult.message);
    if (summary !== '') chips.add(cutChip(summary, 44));
    else if (Array.isArray(lastResult.files)) chips.add(`Files ${lastResult.files.length}`);
    return { headline: `${count} Python script runs`, chips: chips.chips };
  }
  return { headline: countOf(count, 'Tool call'), chips: chips.chips };
}
