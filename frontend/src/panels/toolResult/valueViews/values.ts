// How a tool call's arguments and result read in the tool result panel: field labels, path
// fields and their cards, the cleaned result, and the command line of a `files` call.
import { decodeEscapes } from '../../../app/answer/tools/toolKinds';
import { looksLikeFileReference } from '../../../app/model/imageRefs';
import { pickText3, type UiLanguage } from '../../../shared/language';

export const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/** A string that counts (non-empty after trimming), or a finite number as text. */
export function readText(value: unknown): string | null {
  if (typeof value === 'string') return value.trim() === '' ? null : value;
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return null;
}

/** A finite number, or a string read as a decimal integer. */
export function readNumber(value: unknown): number | null {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && /^\s*-?\d+\s*$/.test(value)) return Number.parseInt(value, 10);
  return null;
}

export function readFlag(value: unknown): boolean | null {
  if (typeof value === 'boolean') return value;
  if (typeof value === 'string' && /^(true|false)$/i.test(value.trim())) return value.trim().toLowerCase() === 'true';
  return null;
}

export const cut = (text: string, n: number) => (text.length > n ? `${text.slice(0, n)}...` : text);

const FIELD_LABELS: Record<string, string> = {
  bundle_dir: 'Search Result Folder',
  results_ndjson: 'Search Result List',
  results_json: 'Search Result Content',
  search_trace_json: 'Search Trace Log',
  artifact_ref: 'Result Source ID',
  json_pointer_supported: 'JSON Pointer Supported',
  preferred_followup: 'Preferred Follow-up',
  json_pointer_applied: 'JSON Pointer Applied',
  workspace_path: 'Session Folder',
  runtime_mode: 'Python Environment',
  runtime_env_kind: 'Environment Kind',
  voc_path: 'VOC File',
  features_path: 'Features File',
  url: 'URL',
  after_minutes: 'Delay Minutes',
  one_time_at: 'Run At',
  task_id: 'Task ID',
  name: 'Server Name',
  deleted_name: 'Deleted Server',
  args: 'Arguments',
  activation_timing: 'Activation',
  last_checked_at: 'Last Checked',
};
// The table's other keys read as their title-cased name.
const TITLED_KEYS = new Set(
  'quick_access recommended_order hint matched_total keyword_degraded next_actions raw_shape primary_payload_kind preferred_read_source preferred_read_mode source_shape query keywords path file_path manifest_path output_path action project_name model_source files_written warnings type content tip trigger_mode local_datetime trigger_at assistant_message server servers transport launcher command status enabled tool_count success last_error'.split(' '),
);

function titleCase(key: string): string {
  const words = key.replace(/[_-]+/g, ' ').replace(/\s+/g, ' ').trim();
  if (words === '') return key;
  return words.replace(/(^|\s)(\S)/g, (_m, space: string, c: string) => space + c.toUpperCase());
}

export function formatFieldLabel(key: string, language: UiLanguage): string {
  const normalized = key.trim().toLowerCase().replace(/\s+/g, '_');
  const known = FIELD_LABELS[normalized] ?? (TITLED_KEYS.has(normalized) ? titleCase(normalized) : null);
  if (known) return known;
  if (language === 'en') return titleCase(key);
  return pickText3(language, `字段（${key}）`, titleCase(key), `項目（${key}）`);
}

const IMAGE_ARGS: Record<string, string> = {
  images: 'Images',
  images_requested: 'Requested images',
  images_local: 'Local images',
  images_remote: 'Remote images',
  images_uploaded: 'Uploaded images',
  images_vision_input: 'Vision input images',
  stage: 'Current stage',
  instruction: 'Instruction',
  mode: 'Mode',
};
const SCHEDULER_ARGS: Record<string, string> = {
  action: 'Action',
  prompt: 'Task prompt',
  name: 'Task name',
  trigger_mode: 'Trigger mode',
  after_minutes: 'Delay minutes',
  local_datetime: 'Local datetime',
  trigger_at: 'Trigger at',
  one_time_at: 'Run at',
  assistant_message: 'Assistant message',
  task: 'Task',
  task_id: 'Task ID',
  status: 'Status',
};
const SKILLS_ARGS: Record<string, string> = {
  action: 'Action',
  name: 'Skill name',
  target_name: 'Target skill',
  package_ref: 'Skill package',
  resource_id: 'Resource ID',
  kind: 'Resource type',
  path: 'Resource path',
  path_ref: 'Resource handle',
  script_id: 'Script ID',
  script_ref: 'Script reference',
  runner: 'Runner',
  args: 'Script arguments',
  script_args: 'Script arguments',
  cwd_ref: 'Working directory handle',
  output_refs: 'Output handles',
  timeout_sec: 'Timeout seconds',
  status: 'Status',
  phase: 'Phase',
  current_path: 'Current file',
  index: 'Current index',
  total: 'Total',
};
const OTHER_ARGS: Record<string, string> = {
  query: 'Semantic query (query)',
  semantic_query: 'Semantic query (semantic_query)',
  keywords: 'Lexical keywords (keywords)',
  url: 'URL',
  path: 'File path',
  path_ref: 'Path handle',
  path_ref_resolved: 'Resolved path',
  dest: 'Destination',
  dest_ref: 'Destination handle',
  dest_ref_resolved: 'Resolved destination',
  action: 'Action',
  pattern: 'Pattern',
  lines: 'Lines',
  offset: 'Offset',
  recursive: 'Recursive',
  content: 'Content',
  artifact_ref: 'Result Source ID',
  source: 'Source',
  json_pointer: 'JSON Pointer',
  command: 'Command',
  type: 'Type',
};

export function argumentLabel(toolName: string, key: string, language: UiLanguage): string {
  const table =
    toolName === 'multimodal_preprocess' || toolName === 'images' ? IMAGE_ARGS : toolName === 'scheduler' ? SCHEDULER_ARGS : toolName === 'skills' ? SKILLS_ARGS : OTHER_ARGS;
  const lookup = toolName === 'skills' ? key.trim().toLowerCase().replace(/\s+/g, '_') : key;
  return table[lookup] ?? formatFieldLabel(key, language);
}

// ---- path fields and cards ----------------------------------------------------------------------

const KNOWN_PATH_KEYS: Record<string, string> = {
  bundle_dir: 'Search Result Folder',
  results_ndjson: 'Search Result List',
  results_json: 'Search Result Content',
  search_trace_json: 'Search Trace Log',
  manifest_path: 'Result Index File',
  workspace_path: 'Session Folder',
  download_path: 'Downloaded File',
  display_ref: 'Result Entry',
  recovery_entry_ref: 'Recovery Entry',
  file_path: 'File',
  path: 'File Path',
  path_ref_resolved: 'Resolved Path',
  dest: 'Destination Path',
  dest_ref_resolved: 'Resolved Destination Path',
};
const PATH_WORDS = /path|dir|folder|file|bundle|trace|results?_(?:json|ndjson)/i;

export function isPathField(key: string, value: unknown): value is string {
  if (typeof value !== 'string' || !looksLikeFileReference(value)) return false;
  return key.toLowerCase() in KNOWN_PATH_KEYS || PATH_WORDS.test(key);
}

export function pathKind(path: string): 'file' | 'directory' {
  const normalized = path.replace(/\\/g, '/').replace(/\/+$/, '');
  const last = normalized.split('/').pop() ?? '';
  if (last === '' || last === '.' || last === '..') return 'directory';
  return last.includes('.') ? 'file' : 'directory';
}

export function cardMetadata(key: string, path: string): { title: string; kind: 'file' | 'directory' } {
  const known = KNOWN_PATH_KEYS[key.toLowerCase()];
  const kind = pathKind(path);
  if (known) return { title: known, kind };
  const last = (path.replace(/\\/g, '/').replace(/\/+$/, '').split('/').pop() ?? '').toLowerCase();
  if (last.endsWith('.ndjson')) return { title: 'NDJSON List', kind: 'file' };
  if (last.endsWith('.json')) return { title: 'JSON Content File', kind: 'file' };
  return { title: kind === 'directory' ? 'Folder' : 'File', kind };
}

export interface PathCard {
  id: string;
  sourceKey: string;
  title: string;
  kind: 'file' | 'directory';
  path: string;
  pathKey: string;
  priority: number;
}

export function pathKeyOf(path: string): string {
  const slashed = path.trim().replace(/\\/g, '/');
  if (slashed === '/' || /^[A-Za-z]:\/$/.test(slashed)) return slashed;
  return slashed.replace(/\/+$/, '');
}

function cardPriority(key: string): number {
  const k = key.trim().toLowerCase();
  const fixed: Record<string, number> = { bundle_dir: 0, results_ndjson: 1, results_json: 2, search_trace_json: 3, manifest_path: 4, workspace_path: 5, download_path: 6, output_path: 7, file_path: 80, path: 90 };
  if (k in fixed) return fixed[k];
  if (k.startsWith('result_files_')) return 10;
  if (k.endsWith('_path')) return 40;
  if (k.includes('path')) return 60;
  return 70;
}

export function isSkillResourceRead(value: unknown): boolean {
  if (!isRecord(value)) return false;
  const action = readText(value.action) ?? readText(value.tool_action);
  const kind = typeof value.kind === 'string' ? value.kind.trim() : '';
  const path = typeof value.path === 'string' ? value.path.trim().replace(/\\/g, '/') : '';
  return action === 'read_resource' && ['', 'reference', 'asset', 'skill_md'].includes(kind) && (path === 'SKILL.md' || path.startsWith('references/') || path.startsWith('assets/'));
}

const isOpenTransactionalWrite = (o: Record<string, unknown>) => o.transactional === true && o.committed !== true && typeof o.write_id === 'string';

function makeCard(id: string, key: string, path: string, priority: number, title?: string): PathCard {
  const meta = cardMetadata(key, path);
  return { id, sourceKey: key, title: title ?? meta.title, kind: meta.kind, path: path.trim(), pathKey: pathKeyOf(path), priority };
}

/** Cards found anywhere in a result, one per path (the smallest priority), in display order. */
export function discoverPathCards(result: unknown): PathCard[] {
  const found: PathCard[] = [];
  const walk = (value: unknown, chain: string[]) => {
    if (isSkillResourceRead(value)) return;
    if (Array.isArray(value)) {
      value.forEach((item, i) => walk(item, [...chain, String(i)]));
      return;
    }
    if (!isRecord(value)) return;
    const open = isOpenTransactionalWrite(value);
    for (const [key, item] of Object.entries(value)) {
      if (key === 'path_handles') continue;
      if (isPathField(key, item)) {
        if (!open) found.push(makeCard(`${[...chain, key].join('.')}::${item}`, key, item, cardPriority(key)));
      } else walk(item, [...chain, key]);
    }
  };
  walk(result, []);
  const best = new Map<string, PathCard>();
  for (const card of found) {
    const kept = best.get(card.pathKey);
    if (!kept || card.priority < kept.priority) best.set(card.pathKey, card);
  }
  return [...best.values()].sort((a, b) => a.priority - b.priority || a.title.localeCompare(b.title) || a.path.localeCompare(b.path));
}

export interface ExplicitCardInput {
  outputPath: string | null;
  artifacts?: readonly { kind?: string; pathOrUrl?: string | null; label?: string | null }[];
  result: unknown;
}

/** The follow-up cards: explicit ones first, then the discovered ones of other paths. */
export function followUpCards({ outputPath, artifacts, result }: ExplicitCardInput): PathCard[] {
  const explicit: PathCard[] = [];
  const taken = new Set<string>();
  const take = (key: string, path: unknown, title?: string) => {
    if (!isPathField(key, path) || path.trim() === '' || taken.has(path.trim())) return;
    taken.add(path.trim());
    explicit.push(makeCard(`explicit::${key}::${path}`, key, path, 0, title));
  };
  if (outputPath) take('output_path', outputPath);
  for (const artifact of artifacts ?? []) {
    if (artifact.kind === 'file') take('artifact_path', artifact.pathOrUrl, artifact.label?.trim() || undefined);
  }
  if (isRecord(result)) {
    take('display_ref', result.display_ref);
    take('recovery_entry_ref', result.recovery_entry_ref);
    if (Array.isArray(result.output_paths)) for (const path of result.output_paths) take('output_path', path);
  }
  const explicitKeys = new Set(explicit.map((c) => c.path));
  return [...explicit, ...discoverPathCards(result).filter((c) => !explicitKeys.has(c.path))];
}

/** The result without what the cards show: path fields, `path_handles`, empty leftovers. */
export function cleanResult(value: unknown): unknown {
  if (Array.isArray(value)) {
    return value.map(cleanResult).filter((item) => !isEmptyContainer(item));
  }
  if (!isRecord(value)) return value;
  const skillRead = isSkillResourceRead(value);
  const out: Record<string, unknown> = {};
  for (const [key, item] of Object.entries(value)) {
    if (key === 'path_handles' || isPathField(key, item) || (skillRead && key.endsWith('path_ref'))) continue;
    const cleaned = cleanResult(item);
    if ((Array.isArray(item) || isRecord(item)) && isEmptyContainer(cleaned)) continue;
    out[key] = cleaned;
  }
  return out;
}

function isEmptyContainer(value: unknown): boolean {
  return (Array.isArray(value) && value.length === 0) || (isRecord(value) && Object.keys(value).length === 0);
}

// ---- command line of a `files` call -------------------------------------------------------------

export function shellQuote(value: string): string {
  if (value === '') return '""';
  if (/^[A-Za-z0-9_./:@%+=,-]+$/.test(value)) return value;
  return `"${value.replace(/["\\$`]/g, (c) => `\\${c}`)}"`;
}

export function filesCommandPreview(args: unknown): string | null {
  if (!isRecord(args)) return null;
  const action = readText(args.action);
  if (!action) return null;
  const parts = ['files', shellQuote(action)];
  const textFlag = (flag: string, value: unknown) => {
    const t = readText(value);
    if (t !== null) parts.push(flag, shellQuote(t));
  };
  textFlag('--path-ref', readText(args.path_ref) ?? args.path);
  textFlag('--dest-ref', readText(args.dest_ref) ?? args.dest);
  textFlag('--artifact-ref', args.artifact_ref);
  textFlag('--source', args.source);
  textFlag('--json-pointer', args.json_pointer);
  textFlag('--pattern', args.pattern);
  const lines = readNumber(args.lines);
  if (lines !== null) parts.push('--lines', String(lines));
  const offset = readNumber(args.offset);
  if (offset !== null) parts.push('--offset', String(offset));
  const recursive = readFlag(args.recursive);
  if (recursive !== null) parts.push('--recursive', String(recursive));
  textFlag('--type', args.type);
  const chars = readNumber(args.content_chars);
  const content =
    typeof args.content === 'string'
      ? `<${args.content.length} chars>`
      : chars !== null
        ? `<${chars} chars>`
        : args.content_redacted === true
          ? '<redacted>'
          : args.content !== undefined && args.content !== null
            ? '<provided>'
            : null;
  if (content !== null) parts.push('--content', shellQuote(content));
  return parts.join(' ');
}

/** A displayed string: escapes decoded. */
export const shownText = (text: string) => decodeEscapes(text);
