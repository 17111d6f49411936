// Skill operations: the many progress events of one skill create, update or install (authoring,
// the mutation call, its stages, retried attempts and the final receipt) folded into one
// operation that is drawn as a single tool line; which raw `skills` lines stay hidden; and the
// headline, chips and next step of every `skills` line.
import { isRecord } from '../../model/chatRecords';
import type { ProgressItem } from '../../model/types';
import { ChipList, automaticApprovalChip, cutChip, nextStep, prefixedChip, runtimeChip, runtimeRecord, type ToolActivityDescriptor } from './chips';

export type SkillOperationKind = 'create' | 'update' | 'install';

export interface SkillOperationAttempt {
  attemptId: string;
  attemptSeq: number;
  status: string;
  phaseFamily: string;
  phase: string;
  lastEventAt: number;
}

export interface SkillOperationSnapshot {
  operationId: string;
  operationKind: SkillOperationKind;
  sourceMode: string;
  currentAttemptId: string | null;
  attemptSeq: number;
  currentStage: string;
  currentPhaseFamily: string;
  status: string;
  lastEventAt: number;
  skillName: string;
  packageRef: string;
  receipt: ProgressItem | null;
  artifacts: string[];
  attempts: SkillOperationAttempt[];
  retryCount: number;
  anchorIndex: number;
  currentProgress: ProgressItem | null;
  toolCallIds: string[];
}

const MUTATION_ACTIONS = new Set(['create', 'update', 'install']);
const TERMINAL = new Set(['completed', 'failed', 'stopped', 'interrupted']);
const FAMILIES = new Set(['authoring', 'mutation', 'package']);
const ROLES = new Set(['stage', 'receipt', 'artifact']);

const argsOf = (entry: ProgressItem): Record<string, unknown> => (isRecord(entry.args) ? entry.args : {});
const resultOf = (entry: ProgressItem): Record<string, unknown> => (isRecord(entry.result) ? entry.result : {});
const str = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
const positiveInt = (value: unknown): number | null => (typeof value === 'number' && Number.isInteger(value) && value > 0 ? value : null);

export const isSkillsEntry = (entry: ProgressItem) => entry.toolName === 'skills';
export const isTerminalStatus = (status: unknown) => TERMINAL.has(str(status));
export const isAuthoringEntry = (entry: ProgressItem) => str(argsOf(entry).progress_origin) === 'authoring';
/** The part of a tool call id before its first "::". */
export const baseToolCallId = (id: string | undefined) => (id ?? '').split('::')[0];

function isMutation(entry: ProgressItem, staged: boolean): boolean {
  const args = argsOf(entry);
  return isSkillsEntry(entry) && !isAuthoringEntry(entry) && MUTATION_ACTIONS.has(str(args.action)) && (str(args.phase) !== '') === staged;
}
export const isMutationCall = (entry: ProgressItem) => isMutation(entry, false);
export const isMutationStage = (entry: ProgressItem) => isMutation(entry, true);

interface SkillEntryClass {
  operationId: string;
  kind: SkillOperationKind;
  sourceMode: string;
  phaseFamily: string;
  role: string;
  attemptId: string;
  phase: string;
}

/** Files one `skills` entry under its operation; null when it belongs to none. */
export function classifySkillEntry(entry: ProgressItem): SkillEntryClass | null {
  if (!isSkillsEntry(entry)) return null;
  const args = argsOf(entry);
  const authoring = isAuthoringEntry(entry);
  const action = str(args.action);
  const kind = (MUTATION_ACTIONS.has(action) ? action : authoring ? 'create' : null) as SkillOperationKind | null;
  if (!kind) return null;
  const sourceMode = str(args.source_mode) || (kind === 'install' ? 'package' : args.from_official === true ? 'official_fork' : kind === 'update' ? 'user_skill' : 'scratch');
  const idKind = str(args.operation_kind) || action;
  const target = str(args.skill) || str(args.name) || str(args.target_name) || str(args.package_ref);
  const operationId =
    str(args.operation_id) ||
    (str(args.attempt_id) ? `skill-op::attempt::${str(args.attempt_id)}` : '') ||
    (str(args.mutation_key) ? `skill-op::${str(args.mutation_key)}` : '') ||
    (idKind && target ? `skill-op::${sourceMode}::${idKind}:${target}` : '');
  if (!operationId) return null;
  const phaseFamily = FAMILIES.has(str(args.phase_family)) ? str(args.phase_family) : authoring ? 'authoring' : kind === 'install' ? 'package' : 'mutation';
  const terminal = isTerminalStatus(entry.status);
  const role = ROLES.has(str(args.presentation_role)) ? str(args.presentation_role) : terminal && str(args.phase) === '' ? 'receipt' : 'stage';
  const attemptId = str(args.attempt_id) || (phaseFamily !== 'authoring' ? baseToolCallId(entry.toolCallId) : '');
  const phase = str(args.phase) || (phaseFamily === 'authoring' ? 'authoring' : '');
  return { operationId, kind, sourceMode, phaseFamily, role, attemptId, phase };
}

// ---- receipt paths --------------------------------------------------------------------------------

const isAbsolutePath = (path: string) => /^[A-Za-z]:[\\/]/.test(path) || path.startsWith('\\\\') || path.startsWith('/');

function joinReceiptPath(base: string, relative: string): string {
  if (isAbsolutePath(relative)) return relative;
  const separator = base.includes('\\') && !base.includes('/') ? '\\' : '/';
  const rest = relative.replace(/[\\/]/g, separator).replace(/^[\\/]+/, '');
  if (base === '') return rest;
  return base.endsWith(separator) ? `${base}${rest}` : `${base}${separator}${rest}`;
}

const textList = (value: unknown) => (Array.isArray(value) ? value.map(str).filter((t) => t !== '') : []);

/** The paths a completed `skills` call produced, absolute under its result's `path`. */
export function extractSkillMutationReceiptPaths(entry: ProgressItem): string[] {
  const result = resultOf(entry);
  const base = str(result.path);
  const kind = str(argsOf(entry).operation_kind) || str(argsOf(entry).action);
  const joined = (list: string[]) => [...new Set(list.map((p) => joinReceiptPath(base, p)))];
  const artifacts = textList(result.artifacts);
  if (artifacts.length > 0) return joined(artifacts);
  if (kind === 'install') return base === '' ? [] : [base];
  if (kind === 'create' || kind === 'update') {
    const applied = textList(result.applied_text_paths);
    return joined(applied.length > 0 ? applied : textList(result.changed_paths));
  }
  return [];
}

// ---- operations -----------------------------------------------------------------------------------

/** The operations of one turn's entries, ordered by their first entry. */
export function buildSkillOperationSnapshots(history: readonly ProgressItem[]): SkillOperationSnapshot[] {
  const classes = history.map((entry) => classifySkillEntry(entry));
  const operationOfAttempt = new Map<string, string>();
  history.forEach((entry, i) => {
    const c = classes[i];
    if (c && c.attemptId && str(argsOf(entry).operation_id) && !operationOfAttempt.has(c.attemptId)) operationOfAttempt.set(c.attemptId, c.operationId);
  });
  const snapshots = new Map<string, SkillOperationSnapshot>();
  history.forEach((entry, index) => {
    const c = classes[index];
    if (!c) return;
    const args = argsOf(entry);
    const operationId = (c.attemptId && operationOfAttempt.get(c.attemptId)) || c.operationId;
    const at = typeof entry.timestamp === 'number' ? entry.timestamp : 0;
    const skillName = str(args.skill) || str(args.name) || str(args.target_name);
    let snapshot = snapshots.get(operationId);
    if (!snapshot) {
      snapshot = {
        operationId,
        operationKind: c.kind,
        sourceMode: c.sourceMode,
        currentAttemptId: null,
        attemptSeq: 1,
        currentStage: '',
        currentPhaseFamily: c.phaseFamily,
        status: 'executing',
        lastEventAt: at,
        skillName,
        packageRef: str(args.package_ref),
        receipt: null,
        artifacts: [],
        attempts: [],
        retryCount: 0,
        anchorIndex: index,
        currentProgress: null,
        toolCallIds: [],
      };
      snapshots.set(operationId, snapshot);
    } else {
      snapshot.operationKind = c.kind;
      if (str(args.source_mode)) snapshot.sourceMode = c.sourceMode;
      if (skillName) snapshot.skillName = skillName;
      if (str(args.package_ref)) snapshot.packageRef = str(args.package_ref);
      snapshot.anchorIndex = Math.min(snapshot.anchorIndex, index);
      snapshot.lastEventAt = Math.max(snapshot.lastEventAt, at);
    }
    if (entry.toolCallId && !snapshot.toolCallIds.includes(entry.toolCallId)) snapshot.toolCallIds.push(entry.toolCallId);

    const givenSeq = positiveInt(args.attempt_seq);
    if (!c.attemptId) {
      snapshot.attemptSeq = givenSeq ?? snapshot.attemptSeq ?? 1;
    } else {
      let attempt = snapshot.attempts.find((a) => a.attemptId === c.attemptId);
      if (!attempt) {
        const seq = givenSeq ?? snapshot.attempts.reduce((m, a) => Math.max(m, a.attemptSeq), 0) + 1;
        attempt = { attemptId: c.attemptId, attemptSeq: seq, status: 'executing', phaseFamily: c.phaseFamily, phase: c.phase || c.phaseFamily, lastEventAt: at };
        snapshot.attempts.push(attempt);
        snapshot.attempts.sort((a, b) => a.attemptSeq - b.attemptSeq);
      }
      attempt.status = str(entry.status) || 'executing';
      attempt.phaseFamily = c.phaseFamily;
      attempt.phase = c.phase || c.phaseFamily;
      attempt.lastEventAt = at;
      snapshot.currentAttemptId = attempt.attemptId;
      snapshot.attemptSeq = attempt.attemptSeq;
    }
    if (c.role === 'receipt') {
      snapshot.receipt = { ...entry };
      snapshot.status = str(entry.status) || snapshot.status;
      snapshot.artifacts = extractSkillMutationReceiptPaths(entry);
    } else if (c.role === 'stage' && (c.phaseFamily === 'authoring' || str(args.phase) !== '' || snapshot.currentProgress === null)) {
      snapshot.currentProgress = { ...entry };
      snapshot.currentStage = c.phase;
      snapshot.currentPhaseFamily = c.phaseFamily;
      snapshot.status = str(entry.status) || 'executing';
    }
    snapshot.retryCount = Math.max(0, snapshot.attempts.length - 1);
  });
  return [...snapshots.values()].sort((a, b) => a.anchorIndex - b.anchorIndex || a.lastEventAt - b.lastEventAt);
}

export const buildSkillOperationToolCallId = (operationId: string) => `skill-operation::${operationId}`;

/** The entry an operation is drawn as; null when it has neither a stage nor a receipt. */
export function buildSkillOperationDisplayProgress(op: SkillOperationSnapshot): ProgressItem | null {
  const terminal = isTerminalStatus(op.status);
  const asReceipt = terminal && op.receipt !== null;
  const chosen = asReceipt ? op.receipt : (op.currentProgress ?? op.receipt);
  if (!chosen) return null;
  const receiptFamily = op.receipt ? (classifySkillEntry(op.receipt)?.phaseFamily ?? op.currentPhaseFamily) : op.currentPhaseFamily;
  const name = op.skillName || str(argsOf(chosen).skill) || str(argsOf(chosen).name);
  const args: Record<string, unknown> = {
    ...argsOf(chosen),
    action: op.operationKind,
    operation_kind: op.operationKind,
    operation_id: op.operationId,
    source_mode: op.sourceMode,
    phase_family: chosen === op.receipt && asReceipt ? receiptFamily : op.currentPhaseFamily,
    presentation_role: asReceipt ? 'receipt' : 'stage',
    attempt_id: op.currentAttemptId,
    attempt_seq: op.attemptSeq,
    skill: name,
    name,
    package_ref: op.packageRef,
    retry_count: op.retryCount,
  };
  if (!terminal && op.currentPhaseFamily === 'authoring') {
    args.progress_origin = 'authoring';
    args.phase = 'authoring';
  }
  return { ...chosen, toolCallId: buildSkillOperationToolCallId(op.operationId), status: op.status, args };
}

// ---- hidden raw lines -----------------------------------------------------------------------------

/** The tool call ids of raw `skills` lines that are not drawn. */
export function hiddenSkillsLines(history: readonly ProgressItem[]): Set<string> {
  const skills = history.filter(isSkillsEntry);
  const stages = skills.filter(isMutationStage);
  const stageBases = new Set(stages.map((s) => baseToolCallId(s.toolCallId)));
  const attemptOf = (e: ProgressItem) => str(argsOf(e).attempt_id);
  const hasMutation = skills.some((e) => isMutationCall(e) || isMutationStage(e));
  const hidden = new Set<string>();
  const authoring = skills.filter(isAuthoringEntry);
  for (const e of authoring) {
    const attempt = attemptOf(e);
    if ((!attempt && !isTerminalStatus(e.status) && hasMutation) || (attempt && stageBases.has(attempt))) hidden.add(e.toolCallId ?? '');
  }
  const shownAuthoring = authoring.filter((e) => !hidden.has(e.toolCallId ?? ''));
  const withoutStages = (e: ProgressItem) => !stageBases.has(attemptOf(e));
  for (const e of skills) {
    if (isAuthoringEntry(e)) continue;
    const args = argsOf(e);
    if (isMutationCall(e) && ['create', 'update'].includes(str(args.action)) && !isTerminalStatus(e.status) && !hasOwnStage(e, stages)) {
      const base = baseToolCallId(e.toolCallId);
      if (shownAuthoring.some((a) => attemptOf(a) === base && withoutStages(a))) hidden.add(e.toolCallId ?? '');
    }
    if (str(args.phase) === '' && str(args.action) === '' && shownAuthoring.some((a) => !attemptOf(a) || withoutStages(a))) hidden.add(e.toolCallId ?? '');
  }
  hidden.delete('');
  return hidden;
}

function hasOwnStage(call: ProgressItem, stages: readonly ProgressItem[]): boolean {
  const prefix = `${baseToolCallId(call.toolCallId)}::`;
  return stages.some((s) => s !== call && (s.toolCallId ?? '').startsWith(prefix));
}

/** A waiting create or update call with no stage of its own speaks as authoring. */
export function speaksAsAuthoring(entry: ProgressItem, turn: readonly ProgressItem[]): boolean {
  if (isAuthoringEntry(entry)) return true;
  return isMutationCall(entry) && ['create', 'update'].includes(str(argsOf(entry).action)) && !isTerminalStatus(entry.status) && !hasOwnStage(entry, turn.filter(isMutationStage));
}

// ---- line text ------------------------------------------------------------------------------------

const basename = (path: string) => path.replace(/\\/g, '/').replace(/\/+$/, '').split('/').pop() ?? path;
const withName = (headline: string, name: string) => (name ? `${headline} ${name}` : headline);

const INSTALL_HEADLINES: Record<string, string> = {
  prepare_install: 'Preparing skill package install',
  installing: 'Installing skill package',
  validating: 'Validating installed skill',
  runtime_sync: 'Syncing installed skill runtime',
  session_refresh: 'Refreshing skill sessions',
};
const MUTATION_HEADLINES: Record<string, [create: string, update: string]> = {
  draft_payload: ['Drafting skill payload', 'Drafting skill update'],
  awaiting_approval: ['Awaiting create approval', 'Awaiting skill update approval'],
  prepare_write: ['Preparing skill files', 'Preparing updated skill files'],
  validating: ['Validating skill', 'Validating skill update'],
  runtime_sync: ['Syncing skill runtime', 'Syncing updated skill runtime'],
  session_refresh: ['Refreshing skill sessions', 'Refreshing skill sessions'],
  auto_load: ['Reading new skill instructions', 'Reading new skill instructions'],
};
const RESOURCE_HEADLINES: Record<string, string> = { reference: 'Reading skill reference', skill_md: 'Reading skill instructions', script: 'Reading skill script', asset: 'Reading skill asset' };
const RESOURCE_TYPES: Record<string, string> = { reference: 'reference', skill_md: 'instructions', script: 'script', asset: 'asset', manifest: 'manifest' };
const RUNNERS: Record<string, string> = { python: 'Python', node: 'Node' };
const SIMPLE_HEADLINES: Record<string, string> = { disable: 'Disabling skill', enable: 'Enabling skill', delete: 'Deleting skill' };
const TARGET_HEADLINES: Record<string, string> = { preview_install: 'Previewing skill package', repair_package: 'Repairing skill package', install: 'Installing skill package' };

function progressText(args: Record<string, unknown>): string {
  const index = positiveInt(args.file_index ?? args.current_index ?? args.index);
  const total = positiveInt(args.file_total ?? args.total_files ?? args.total);
  if (index !== null && total !== null) return ` (${index}/${total})`;
  const one = index ?? total;
  return one !== null ? ` (${one})` : '';
}

/** Headline, chips and next step of a `skills` line. */
export function describeSkillsActivity(entry: ProgressItem, turn: readonly ProgressItem[] = []): ToolActivityDescriptor {
  const args = argsOf(entry);
  const result = resultOf(entry);
  const action = str(args.action);
  const phase = str(args.phase);
  const stalled = str(entry.status) === 'stalled';
  const skill = str(args.skill) || str(args.name);
  const name = str(args.name) || str(args.skill);
  const chips = new ChipList();
  const skillChip = (value: string) => chips.add(value ? `Skill: ${value}` : null);
  const validation = isRecord(result.validation) ? str(result.validation.message) : '';
  let headline: string;

  if (speaksAsAuthoring(entry, turn)) {
    headline = action === 'update' ? 'Drafting skill update' : 'Drafting skill payload';
    skillChip(skill);
    if (stalled) chips.add('Waiting for the next authoring event');
  } else if (MUTATION_ACTIONS.has(action) && phase !== '') {
    if (skill) skillChip(skill);
    else chips.add(prefixedChip('Target: ', args.package_ref, 44));
    if (stalled) chips.add('Waiting for the next authoring event');
    if (action === 'install') {
      headline = INSTALL_HEADLINES[phase] ?? 'Processing skill package install';
      if (!INSTALL_HEADLINES[phase]) chips.add(`Phase: ${phase}`);
      if (phase === 'validating' && validation) chips.add(cutChip(`Result: ${validation}`, 60));
    } else {
      const update = action === 'update';
      const currentPath = str(args.current_path);
      if (phase === 'writing') {
        headline = `Writing ${currentPath ? basename(currentPath) : update ? 'updated skill file' : 'skill file'}${progressText(args)}`;
        chips.add(currentPath ? cutChip(`File: ${currentPath}`, 60) : null);
      } else if (MUTATION_HEADLINES[phase]) {
        headline = MUTATION_HEADLINES[phase][update ? 1 : 0];
        const total = positiveInt(args.file_total ?? args.total_files ?? args.total);
        if (phase === 'prepare_write' && total !== null) chips.add(`Files ${total}`);
        if (phase === 'validating' && validation) chips.add(cutChip(`Result: ${validation}`, 60));
      } else {
        headline = 'Processing skill operation';
        chips.add(`Phase: ${phase}`);
      }
    }
  } else {
    const currentPath = str(args.current_path);
    switch (action) {
      case 'load':
        headline = 'Reading skill instructions';
        skillChip(name);
        if (stalled) chips.add('Still waiting for the next skill-load event');
        break;
      case 'read_resource': {
        const kind = str(args.resource_kind) || str(args.kind);
        const resourceFile = currentPath ? basename(currentPath) : basename(str(args.resource_id).split(':').slice(2).join(':'));
        headline = withName(RESOURCE_HEADLINES[kind] ?? 'Reading skill resource', resourceFile);
        skillChip(name);
        chips.add(kind ? `Type: ${RESOURCE_TYPES[kind] ?? kind}` : null);
        break;
      }
      case 'materialize_resource': {
        const kind = str(args.resource_kind) || str(args.kind);
        headline = withName('Preparing skill asset', currentPath ? basename(currentPath) : '');
        skillChip(name);
        chips.add(kind ? `Type: ${RESOURCE_TYPES[kind] ?? kind}` : null);
        const destination = str(args.destination_ref) || str(args.dest);
        chips.add(destination ? `Destination: ${basename(destination)}` : null);
        break;
      }
      case 'run_script': {
        const script = str(args.script_ref) || currentPath || str(args.script_id);
        headline = withName('Running skill script', script ? basename(script) : '');
        skillChip(name);
        const runner = str(args.runner) || str(result.runner);
        chips.add(runner ? `Runner: ${RUNNERS[runner] ?? runner}` : null);
        break;
      }
      case 'list':
        headline = 'Listing available skills';
        break;
      case 'export':
        headline = 'Exporting skill package';
        skillChip(name);
        if (stalled) chips.add('Waiting for the next event');
        break;
      case 'create':
      case 'update':
        headline = action === 'create' ? 'Creating skill' : 'Updating skill';
        skillChip(name);
        if (stalled) chips.add(action === 'create' ? 'Still preparing the next skill-create step' : 'Still preparing the next skill-update step');
        break;
      default:
        if (SIMPLE_HEADLINES[action]) {
          headline = SIMPLE_HEADLINES[action];
          skillChip(name);
        } else if (TARGET_HEADLINES[action]) {
          headline = TARGET_HEADLINES[action];
          chips.add(prefixedChip('Target: ', name || str(args.package_ref), 44));
        } else {
          headline = 'Processing skill operation';
          chips.add(action ? `Action: ${action}` : null);
        }
    }
  }

  chips.add(automaticApprovalChip(entry, turn));
  chips.add(runtimeChip(result));
  const refreshed = isRecord(result.session_refresh) ? positiveInt(result.session_refresh.refreshed_sessions) : null;
  if (refreshed !== null) chips.add(`Refreshed ${refreshed} ${refreshed === 1 ? 'session' : 'sessions'}`);
  const packagePath = str(result.package_path);
  if (action === 'export') chips.add(prefixedChip('Package: ', packagePath, 44));
  return { headline, chips: chips.chips, nextStep: skillsNextStep(action, args, result, packagePath) };
}

function skillsNextStep(action: string, args: Record<string, unknown>, result: Record<string, unknown>, packagePath: string) {
  const actions = [str(result.next_action), ...textList(result.next_actions)];
  if (actions.some((a) => a.startsWith('ask_user_'))) return nextStep('Provide the requested details, then continue this step');
  if (action === 'export' && packagePath) return nextStep('The exported .skill package is ready to share or reinstall');
  const runtime = str(runtimeRecord(result).status);
  if (runtime === 'deferred') return nextStep('The runtime will prepare automatically the first time you use this skill in chat');
  if (runtime === 'applied' || runtime === 'ready') {
    const name = str(args.name) || str(args.target_name) || str(args.skill) || str(result.skill);
    return nextStep(name ? `You can use ${name} directly in this chat now` : 'You can use this skill directly in this chat now');
  }
  return null;
}
