// The approval card of a pending approval: headline, one-line reason, up to three badges,
// up to four details and the remember choice; and the rate-limit text of a turn error.
import dayjs from 'dayjs';
import { countOf } from '../../shared/language';
import { shortenHomePath } from '../common/helpers';

export interface ApprovalBadge {
  text: string;
  tone: 'warning' | 'neutral';
}

export interface ApprovalDetail {
  label: string;
  text: string;
}

export interface ApprovalCard {
  headline: string;
  reasonSummary: string;
  badges: ApprovalBadge[];
  details: ApprovalDetail[];
  rememberAvailable: boolean;
  rememberLabel: string;
  rememberDefaultChecked: boolean;
}

type Record_ = Record<string, unknown>;
const isRecord = (v: unknown): v is Record_ => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '').map((x) => x.trim()) : []);

const WARNING_CLASS_BADGES: Record<string, string> = {
  network_remote: 'Network access',
  filesystem_mutation: 'File change',
  sensitive_read: 'Sensitive read',
  shell_trampoline: 'Shell wrapper',
  supply_chain: 'Dependency install',
  persistence: 'Background process',
  privilege_system: 'System access',
};
const NEUTRAL_CLASS_BADGES: Record<string, string> = {
  script_exec: 'Script run',
  safe_read_only: 'Read-only inspect',
  system_metadata: 'System probe',
  tool_probe: 'Tool probe',
  archive_listing: 'Archive inspect',
  local_repeatable_process: 'Local command',
};

const CLASS_REASONS: Record<string, [string, string]> = {
  // class: [reason summary middle, reason detail]
  filesystem_mutation: ['this can change local files', 'This action can change local files.'],
  sensitive_read: ['this may read sensitive local information', 'This action may read sensitive local information.'],
  shell_trampoline: ['this will run through a shell command', 'This action will run through a shell command.'],
  supply_chain: ['this can install dependencies or fetch code', 'This action can install dependencies or fetch code.'],
  persistence: ['this can start a background or persistent process', 'This action can start a background or persistent process.'],
  privilege_system: ['this can access system privileges or settings', 'This action can access system privileges or settings.'],
  local_repeatable_process: ['this will run a local command', 'This action will run a local command.'],
};
const SCOPE_REASONS: Record<string, [string, string]> = {
  skill_registry: ['this changes installed skills', 'This action changes installed skills.'],
  mcp_registry: ['this changes MCP server configuration', 'This action changes MCP server configuration.'],
  workspace: ['this prepares the current session runtime', 'This action prepares the current session runtime.'],
};
const NOT_REMEMBERED_CLASSES = new Set(Object.keys(WARNING_CLASS_BADGES));

// Flag, phrase, sentence; the first flag set wins.
const INSPECTION_RISKS: [string[], string, string][] = [
  [['network_access'], 'this script can access network resources', 'This script can access network resources.'],
  [['file_mutation', 'destructive_operation'], 'this script can change local files', 'This script can change local files.'],
  [['sensitive_file_access', 'env_access'], 'this script may read sensitive local information', 'This script may read sensitive local information.'],
  [['privilege_escalation', 'permission_change'], 'this script can access system privileges or settings', 'This script can access system privileges or settings.'],
  [['package_install'], 'this script can install dependencies or fetch code', 'This script can install dependencies or fetch code.'],
  [['process_spawn'], 'this script can start other processes', 'This script can start other processes.'],
  [['persistence'], 'this script can start a background or persistent process', 'This script can start other processes.'],
  [['dynamic_code'], 'this script can dynamically run code', 'This script can dynamically run code.'],
  [['truncated'], 'this script is large and could not be fully inspected', 'This script is large and could not be fully inspected.'],
];

export const PROVENANCE: Record<string, string> = {
  official_skill_source: 'Official skill script',
  agent_authored: 'Authored by the agent in this session',
  user_uploaded: 'Uploaded by the user',
  user_selected_existing: 'User-selected existing local file',
  tool_materialized: 'Materialized from another tool result',
  unknown: 'Source not verified',
};

function inspectionRisk(inspection: unknown): [string, string] | null {
  if (!isRecord(inspection)) return null;
  for (const [flags, phrase, sentence] of INSPECTION_RISKS) if (flags.some((f) => inspection[f] === true)) return [phrase, sentence];
  return null;
}

function lastPathSegment(value: string): string {
  const cleaned = value.replace(/[?#].*$/, '').replace(/[\\/]+$/, '');
  return cleaned.split(/[\\/]/).pop() ?? '';
}

const SCRIPT_PREFIXES = ['Run Python script ', 'Allow Halvet to run Python script ', '运行 Python 脚本 ', '允许 Halvet 运行 Python 脚本 '];

function scriptName(proposal: Record_, question: string): string {
  const fromPath = lastPathSegment(str(proposal.script_path));
  if (fromPath) return fromPath;
  const fromDestination = lastPathSegment(str(proposal.destination_summary));
  if (fromDestination) return fromDestination;
  for (const source of [str(proposal.summary), question]) {
    const cleaned = source.replace(/[?.。]+$/, '');
    for (const prefix of SCRIPT_PREFIXES) if (cleaned.startsWith(prefix)) return cleaned.slice(prefix.length).trim();
  }
  return '';
}

const joinFirstFour = (values: string[]) => values.slice(0, 4).join(', ') + (values.length > 4 ? ' ...' : '');

export interface ApprovalInput {
  question?: unknown;
  proposal?: unknown;
  remember_option?: unknown;
}

export function buildApprovalCard(approval: ApprovalInput, sessionFolder: string | null | undefined): ApprovalCard | null {
  const question = str(approval.question);
  const proposal = isRecord(approval.proposal) ? approval.proposal : null;
  if (!proposal && question === '') return null;
  const p = proposal ?? {};
  const remember = approval.remember_option;
  const rememberAvailable = remember === true || isRecord(remember);
  const localFamily = isRecord(remember) && (remember.family === 'local_code_execution' || remember.key === 'approval.session.local_code_execution');
  const opClass = str(p.operation_class);
  const scope = str(p.runtime_scope);
  const destination = str(p.destination_summary);
  const summary = str(p.summary);
  const risk = inspectionRisk(p.script_inspection);
  const autoReview = isRecord(p.auto_review) ? p.auto_review : null;
  const autoReason = str(autoReview?.reason);
  const riskReason = str(p.risk_reason);

  // Headline.
  let headline: string;
  if (opClass === 'script_exec') {
    const name = scriptName(p, question);
    const language = isRecord(p.script_inspection) ? str(p.script_inspection.language).toLowerCase() : '';
    const python = language === 'python' || /python/i.test(summary) || /python/i.test(question);
    headline = (python ? 'Run Python script' : 'Run script') + (name ? ` ${name}` : '');
  } else if (localFamily) headline = 'Run local command';
  else headline = summary || question;

  // Reason summary and detail.
  let reasonSummary = '';
  let reasonDetail = '';
  const because = (middle: string) => `Because ${middle}, please approve before continuing.`;
  if (opClass === 'network_remote') {
    reasonSummary = because(destination ? `this will access ${destination}` : 'this will access network resources');
    reasonDetail = destination ? `This action will access ${destination}.` : 'This action will access network resources.';
  } else if (CLASS_REASONS[opClass]) {
    reasonSummary = because(CLASS_REASONS[opClass][0]);
    reasonDetail = CLASS_REASONS[opClass][1];
  } else if (opClass === 'script_exec') {
    reasonSummary = because(risk ? risk[0] : 'this will run a local script');
    reasonDetail = risk ? risk[1] : 'This action will run a local script.';
  } else if (SCOPE_REASONS[scope]) {
    reasonSummary = because(SCOPE_REASONS[scope][0]);
    reasonDetail = SCOPE_REASONS[scope][1];
  } else if (riskReason || autoReason) reasonSummary = 'This action needs confirmation before continuing.';
  const hasReasonDetail = opClass !== '' || riskReason !== '' || autoReason !== '';
  if (!hasReasonDetail) reasonDetail = '';
  if (hasReasonDetail && !rememberAvailable && NOT_REMEMBERED_CLASSES.has(opClass)) {
    const note = 'This kind of operation must be confirmed each time instead of being remembered for the session.';
    reasonDetail = reasonDetail ? `${reasonDetail} ${note}` : note;
  }

  // Safer path and provenance.
  const provenance = str(p.script_provenance);
  const unchanged = p.script_provenance_hash_matches !== false;
  let saferPath = '';
  if (opClass === 'script_exec' && !((provenance === 'agent_authored' || provenance === 'official_skill_source') && unchanged)) {
    saferPath = 'Let Halvet recreate the script in this session so future runs are easier to trust.';
  } else if (opClass === 'network_remote') saferPath = 'Prefer a read-only web or API tool before running a local network command.';
  let provenanceLabel = PROVENANCE[provenance] ?? '';
  if (provenanceLabel && p.script_provenance_hash_matches === false) provenanceLabel += ', and the script contents have changed';

  const autoReviewText = autoReview
    ? [
        str(autoReview.audit_label),
        str(autoReview.decision) && `decision: ${str(autoReview.decision)}`,
        str(autoReview.status) && `status: ${str(autoReview.status)}`,
        str(autoReview.risk_level) && `risk: ${str(autoReview.risk_level)}`,
        autoReason,
      ].filter((x) => x !== '').join(' · ')
    : '';

  // Badges.
  const badges: ApprovalBadge[] = [];
  if (localFamily) badges.push({ text: 'Local command', tone: 'neutral' });
  else if (WARNING_CLASS_BADGES[opClass]) badges.push({ text: WARNING_CLASS_BADGES[opClass], tone: 'warning' });
  else if (NEUTRAL_CLASS_BADGES[opClass]) badges.push({ text: NEUTRAL_CLASS_BADGES[opClass], tone: 'neutral' });
  const cwd = str(p.cwd_path);
  const folder = (sessionFolder ?? '').trim();
  const dependencies = list(p.dependencies);
  if (scope === 'workspace_process') {
    badges.push({ text: 'Current session', tone: 'neutral' });
    badges.push(p.background === true ? { text: 'Background process', tone: 'warning' } : { text: 'Foreground run', tone: 'neutral' });
    if (cwd) badges.push({ text: folder !== '' && cwd === folder ? 'Session folder' : 'Working directory', tone: 'neutral' });
  } else if (scope === 'workspace') {
    badges.push({ text: 'Current session', tone: 'neutral' });
    if (str(p.python_version)) badges.push({ text: `Python ${str(p.python_version)}`, tone: 'neutral' });
    badges.push(dependencies.length > 0 ? { text: countOf(dependencies.length, 'dependency', 'dependencies'), tone: 'warning' } : { text: 'Runtime prepare', tone: 'neutral' });
  } else if (scope === 'mcp_registry') badges.push({ text: 'Config change', tone: 'warning' });
  else if (scope === 'skill_registry') badges.push({ text: 'Skill change', tone: 'warning' });
  const changes = list(p.changed_paths).length + list(p.remove_paths).length;
  if (changes > 0) badges.push({ text: countOf(changes, 'file change'), tone: 'warning' });

  // Details.
  const all: ApprovalDetail[] = [];
  const add = (label: string, text: string) => {
    if (text !== '') all.push({ label, text });
  };
  add('Target', destination);
  add('Source', provenanceLabel);
  add('Auto review', autoReviewText);
  add('Reason', reasonDetail);
  add('Safer path', saferPath);
  add('Command', str(p.command_preview));
  const place = cwd || str(p.workspace_path);
  if (place) add(folder !== '' && place === folder ? 'Session folder' : 'Path', shortenHomePath(place));
  if (scope !== 'workspace' && str(p.python_version)) add('Python', `Python ${str(p.python_version)}`);
  if (dependencies.length > 0) add('Dependencies', joinFirstFour(dependencies));
  const envKeys = list(p.env_keys);
  if (envKeys.length > 0) add('Environment', joinFirstFour(envKeys));
  add('Rollback', str(p.rollback));

  const rememberLabel = localFamily
    ? 'Allow similar local commands this session'
    : scope === 'workspace_process' && str(p.command_preview)
      ? 'Allow similar commands this session'
      : scope === 'workspace'
        ? 'Allow similar runtime setup this session'
        : 'Allow similar actions this session';

  return {
    headline,
    reasonSummary,
    badges: badges.slice(0, 3),
    details: firstFourDetails(all),
    rememberAvailable,
    rememberLabel,
    rememberDefaultChecked: localFamily,
  };
}

const KEPT_DETAILS = new Set(['Auto review', 'Command']);

/** The first four details; "Auto review" and "Command" replace the last others shown when they fall outside. */
export function firstFourDetails(all: readonly ApprovalDetail[]): ApprovalDetail[] {
  const shown = all.slice(0, 4);
  for (const kept of all.slice(4).filter((d) => KEPT_DETAILS.has(d.label))) {
    let at = -1;
    for (let i = shown.length - 1; i >= 0; i--) {
      if (!KEPT_DETAILS.has(shown[i]!.label)) {
        at = i;
        break;
      }
    }
    if (at < 0) break;
    shown.splice(at, 1);
    shown.push(kept);
  }
  return shown;
}

// ---- rate limits -----------------------------------------------------------------------------------

const RATE_LIMIT_MARKER = 'E_RATE_LIMIT:';

/** The warning of a rate-limit error, or none for other errors and unparsable payloads. */
export function rateLimitText(message: string, now: Date): string | null {
  const at = message.indexOf(RATE_LIMIT_MARKER);
  if (at < 0) return null;
  const rest = message.slice(at + RATE_LIMIT_MARKER.length);
  const open = rest.indexOf('{');
  const close = rest.lastIndexOf('}');
  if (open < 0 || close < open) return null;
  let payload: unknown;
  try {
    payload = JSON.parse(rest.slice(open, close + 1));
  } catch {
    return null;
  }
  if (!isRecord(payload)) return null;
  if (payload.window === 'daily') return 'Daily limit reached. Try again tomorrow.';
  const seconds = typeof payload.retry_after_secs === 'number' && Number.isFinite(payload.retry_after_secs) ? payload.retry_after_secs : 0;
  const when = dayjs(now.getTime() + seconds * 1000);
  return `Hourly limit reached. Try again after ${when.format('HH:mm')}.`;
}
