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

/** One text in Chinese, English and Japanese, in that order. */
export type Texts = readonly [zh: string, en: string, ja: string];
export const textIn = (language: UiLanguage, [zh, en, ja]: Texts) => pickText3(language, zh, en, ja);

const FIELD_LABELS: Record<string, Texts> = {
  bundle_dir: ['搜索结果文件夹', 'Search Result Folder', '検索結果フォルダー'],
  results_ndjson: ['搜索结果列表', 'Search Result List', '検索結果の一覧'],
  results_json: ['搜索结果内容', 'Search Result Content', '検索結果の内容'],
  search_trace_json: ['搜索追踪日志', 'Search Trace Log', '検索の追跡ログ'],
  artifact_ref: ['结果来源 ID', 'Result Source ID', '結果のソース ID'],
  json_pointer_supported: ['支持 JSON 指针', 'JSON Pointer Supported', 'JSON ポインター対応'],
  preferred_followup: ['建议的后续操作', 'Preferred Follow-up', '推奨される次の操作'],
  json_pointer_applied: ['已应用的 JSON 指针', 'JSON Pointer Applied', '適用した JSON ポインター'],
  workspace_path: ['会话文件夹', 'Session Folder', 'セッションフォルダー'],
  runtime_mode: ['Python 环境', 'Python Environment', 'Python 環境'],
  runtime_env_kind: ['环境类型', 'Environment Kind', '環境の種類'],
  voc_path: ['VOC 文件', 'VOC File', 'VOC ファイル'],
  features_path: ['特征文件', 'Features File', '特徴ファイル'],
  url: ['URL', 'URL', 'URL'],
  after_minutes: ['延时分钟数', 'Delay Minutes', '遅延（分）'],
  one_time_at: ['运行时间', 'Run At', '実行日時'],
  task_id: ['任务 ID', 'Task ID', 'タスク ID'],
  name: ['服务器名称', 'Server Name', 'サーバー名'],
  deleted_name: ['已删除的服务器', 'Deleted Server', '削除したサーバー'],
  args: ['参数', 'Arguments', '引数'],
  activation_timing: ['生效时机', 'Activation', '有効になる時期'],
  last_checked_at: ['上次检查', 'Last Checked', '最終確認'],
  total: ['总计', 'Total', '合計'],
  total_count: ['总数', 'Total Count', '合計数'],
  success_count: ['成功数', 'Success Count', '成功数'],
  failed_count: ['失败数', 'Failed Count', '失敗数'],
  file_size: ['文件大小', 'File Size', 'ファイルサイズ'],
  items: ['条目', 'Items', '項目'],
  results: ['结果', 'Results', '結果'],
  message: ['消息', 'Message', 'メッセージ'],
  error: ['错误', 'Error', 'エラー'],
};
// The table's other keys; in English they read as their title-cased name.
const TITLED_LABELS: Record<string, Texts> = {
  quick_access: ['快速访问', 'Quick Access', 'クイックアクセス'],
  recommended_order: ['推荐顺序', 'Recommended Order', '推奨の順序'],
  hint: ['提示', 'Hint', 'ヒント'],
  matched_total: ['匹配总数', 'Matched Total', '一致の合計'],
  keyword_degraded: ['关键词降级', 'Keyword Degraded', 'キーワードの簡略化'],
  next_actions: ['后续操作', 'Next Actions', '次の操作'],
  raw_shape: ['原始形态', 'Raw Shape', '元の形式'],
  primary_payload_kind: ['主要内容类型', 'Primary Payload Kind', '主な内容の種類'],
  preferred_read_source: ['建议读取来源', 'Preferred Read Source', '推奨の読み取り元'],
  preferred_read_mode: ['建议读取方式', 'Preferred Read Mode', '推奨の読み取り方法'],
  source_shape: ['来源形态', 'Source Shape', 'ソースの形式'],
  query: ['查询', 'Query', '検索語'],
  keywords: ['关键词', 'Keywords', 'キーワード'],
  path: ['路径', 'Path', 'パス'],
  file_path: ['文件路径', 'File Path', 'ファイルのパス'],
  manifest_path: ['清单路径', 'Manifest Path', 'マニフェストのパス'],
  output_path: ['输出路径', 'Output Path', '出力パス'],
  action: ['操作', 'Action', '操作'],
  project_name: ['项目名称', 'Project Name', 'プロジェクト名'],
  model_source: ['模型来源', 'Model Source', 'モデルの提供元'],
  files_written: ['已写入的文件', 'Files Written', '書き込んだファイル'],
  warnings: ['警告', 'Warnings', '警告'],
  type: ['类型', 'Type', '種類'],
  content: ['内容', 'Content', '内容'],
  tip: ['提示', 'Tip', 'ヒント'],
  trigger_mode: ['触发方式', 'Trigger Mode', 'トリガーの種類'],
  local_datetime: ['本地时间', 'Local Datetime', 'ローカル日時'],
  trigger_at: ['触发时间', 'Trigger At', 'トリガー日時'],
  assistant_message: ['助手消息', 'Assistant Message', 'アシスタントのメッセージ'],
  server: ['服务器', 'Server', 'サーバー'],
  servers: ['服务器', 'Servers', 'サーバー'],
  transport: ['传输方式', 'Transport', '通信方式'],
  launcher: ['启动器', 'Launcher', 'ランチャー'],
  command: ['命令', 'Command', 'コマンド'],
  status: ['状态', 'Status', '状態'],
  enabled: ['已启用', 'Enabled', '有効'],
  tool_count: ['工具数量', 'Tool Count', 'ツール数'],
  success: ['成功', 'Success', '成功'],
  last_error: ['上次错误', 'Last Error', '前回のエラー'],
};

function titleCase(key: string): string {
  const words = key.replace(/[_-]+/g, ' ').replace(/\s+/g, ' ').trim();
  if (words === '') return key;
  return words.replace(/(^|\s)(\S)/g, (_m, space: string, c: string) => space + c.toUpperCase());
}

export function formatFieldLabel(key: string, language: UiLanguage): string {
  const normalized = key.trim().toLowerCase().replace(/\s+/g, '_');
  const known = FIELD_LABELS[normalized] ?? TITLED_LABELS[normalized];
  if (known) return textIn(language, known);
  if (language === 'en') return titleCase(key);
  return pickText3(language, `字段（${key}）`, titleCase(key), `項目（${key}）`);
}

const IMAGE_ARGS: Record<string, Texts> = {
  images: ['图像', 'Images', '画像'],
  images_requested: ['请求的图像', 'Requested images', '要求された画像'],
  images_local: ['本地图像', 'Local images', 'ローカルの画像'],
  images_remote: ['远程图像', 'Remote images', 'リモートの画像'],
  images_uploaded: ['已上传的图像', 'Uploaded images', 'アップロードした画像'],
  images_vision_input: ['视觉输入图像', 'Vision input images', '画像認識に渡した画像'],
  stage: ['当前阶段', 'Current stage', '現在の段階'],
  instruction: ['指令', 'Instruction', '指示'],
  mode: ['模式', 'Mode', 'モード'],
};
const SCHEDULER_ARGS: Record<string, Texts> = {
  action: ['操作', 'Action', '操作'],
  prompt: ['任务提示词', 'Task prompt', 'タスクのプロンプト'],
  name: ['任务名称', 'Task name', 'タスク名'],
  trigger_mode: ['触发方式', 'Trigger mode', 'トリガーの種類'],
  after_minutes: ['延时分钟数', 'Delay minutes', '遅延（分）'],
  local_datetime: ['本地时间', 'Local datetime', 'ローカル日時'],
  trigger_at: ['触发时间', 'Trigger at', 'トリガー日時'],
  one_time_at: ['运行时间', 'Run at', '実行日時'],
  assistant_message: ['助手消息', 'Assistant message', 'アシスタントのメッセージ'],
  task: ['任务', 'Task', 'タスク'],
  task_id: ['任务 ID', 'Task ID', 'タスク ID'],
  status: ['状态', 'Status', '状態'],
};
const SKILLS_ARGS: Record<string, Texts> = {
  action: ['操作', 'Action', '操作'],
  name: ['技能名称', 'Skill name', 'スキル名'],
  target_name: ['目标技能', 'Target skill', '対象のスキル'],
  package_ref: ['技能包', 'Skill package', 'スキルパッケージ'],
  resource_id: ['资源 ID', 'Resource ID', 'リソース ID'],
  kind: ['资源类型', 'Resource type', 'リソースの種類'],
  path: ['资源路径', 'Resource path', 'リソースのパス'],
  path_ref: ['资源句柄', 'Resource handle', 'リソースのハンドル'],
  script_id: ['脚本 ID', 'Script ID', 'スクリプト ID'],
  script_ref: ['脚本引用', 'Script reference', 'スクリプトの参照'],
  runner: ['运行器', 'Runner', '実行環境'],
  args: ['脚本参数', 'Script arguments', 'スクリプトの引数'],
  script_args: ['脚本参数', 'Script arguments', 'スクリプトの引数'],
  cwd_ref: ['工作目录句柄', 'Working directory handle', '作業フォルダーのハンドル'],
  output_refs: ['输出句柄', 'Output handles', '出力のハンドル'],
  timeout_sec: ['超时秒数', 'Timeout seconds', 'タイムアウト（秒）'],
  status: ['状态', 'Status', '状態'],
  phase: ['阶段', 'Phase', '段階'],
  current_path: ['当前文件', 'Current file', '現在のファイル'],
  index: ['当前序号', 'Current index', '現在の番号'],
  total: ['总计', 'Total', '合計'],
};
const OTHER_ARGS: Record<string, Texts> = {
  query: ['语义查询（query）', 'Semantic query (query)', '意味検索（query）'],
  semantic_query: ['语义查询（semantic_query）', 'Semantic query (semantic_query)', '意味検索（semantic_query）'],
  keywords: ['词法关键词（keywords）', 'Lexical keywords (keywords)', '語句キーワード（keywords）'],
  url: ['URL', 'URL', 'URL'],
  path: ['文件路径', 'File path', 'ファイルのパス'],
  path_ref: ['路径句柄', 'Path handle', 'パスのハンドル'],
  path_ref_resolved: ['解析后的路径', 'Resolved path', '解決したパス'],
  dest: ['目标位置', 'Destination', '保存先'],
  dest_ref: ['目标句柄', 'Destination handle', '保存先のハンドル'],
  dest_ref_resolved: ['解析后的目标位置', 'Resolved destination', '解決した保存先'],
  action: ['操作', 'Action', '操作'],
  pattern: ['模式', 'Pattern', 'パターン'],
  lines: ['行数', 'Lines', '行数'],
  offset: ['偏移', 'Offset', 'オフセット'],
  recursive: ['递归', 'Recursive', '再帰'],
  content: ['内容', 'Content', '内容'],
  artifact_ref: ['结果来源 ID', 'Result Source ID', '結果のソース ID'],
  source: ['来源', 'Source', 'ソース'],
  json_pointer: ['JSON 指针', 'JSON Pointer', 'JSON ポインター'],
  command: ['命令', 'Command', 'コマンド'],
  type: ['类型', 'Type', '種類'],
};

export function argumentLabel(toolName: string, key: string, language: UiLanguage): string {
  const table =
    toolName === 'multimodal_preprocess' || toolName === 'images' ? IMAGE_ARGS : toolName === 'scheduler' ? SCHEDULER_ARGS : toolName === 'skills' ? SKILLS_ARGS : OTHER_ARGS;
  const lookup = toolName === 'skills' ? key.trim().toLowerCase().replace(/\s+/g, '_') : key;
  const known = table[lookup];
  return known ? textIn(language, known) : formatFieldLabel(key, language);
}

// ---- path fields and cards ----------------------------------------------------------------------

const KNOWN_PATH_KEYS: Record<string, Texts> = {
  bundle_dir: ['搜索结果文件夹', 'Search Result Folder', '検索結果フォルダー'],
  results_ndjson: ['搜索结果列表', 'Search Result List', '検索結果の一覧'],
  results_json: ['搜索结果内容', 'Search Result Content', '検索結果の内容'],
  search_trace_json: ['搜索追踪日志', 'Search Trace Log', '検索の追跡ログ'],
  manifest_path: ['结果索引文件', 'Result Index File', '結果のインデックスファイル'],
  workspace_path: ['会话文件夹', 'Session Folder', 'セッションフォルダー'],
  download_path: ['已下载的文件', 'Downloaded File', 'ダウンロードしたファイル'],
  display_ref: ['结果条目', 'Result Entry', '結果の項目'],
  recovery_entry_ref: ['恢复条目', 'Recovery Entry', '復旧用の項目'],
  file_path: ['文件', 'File', 'ファイル'],
  path: ['文件路径', 'File Path', 'ファイルのパス'],
  path_ref_resolved: ['解析后的路径', 'Resolved Path', '解決したパス'],
  dest: ['目标路径', 'Destination Path', '保存先のパス'],
  dest_ref_resolved: ['解析后的目标路径', 'Resolved Destination Path', '解決した保存先のパス'],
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

export function cardMetadata(key: string, path: string, language: UiLanguage = 'en'): { title: string; kind: 'file' | 'directory' } {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const known = KNOWN_PATH_KEYS[key.toLowerCase()];
  const kind = pathKind(path);
  if (known) return { title: textIn(language, known), kind };
  const last = (path.replace(/\\/g, '/').replace(/\/+$/, '').split('/').pop() ?? '').toLowerCase();
  if (last.endsWith('.ndjson')) return { title: t('NDJSON 列表', 'NDJSON List', 'NDJSON の一覧'), kind: 'file' };
  if (last.endsWith('.json')) return { title: t('JSON 内容文件', 'JSON Content File', 'JSON の内容ファイル'), kind: 'file' };
  return { title: kind === 'directory' ? t('文件夹', 'Folder', 'フォルダー') : t('文件', 'File', 'ファイル'), kind };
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

function makeCard(id: string, key: string, path: string, priority: number, language: UiLanguage, title?: string): PathCard {
  const meta = cardMetadata(key, path, language);
  return { id, sourceKey: key, title: title ?? meta.title, kind: meta.kind, path: path.trim(), pathKey: pathKeyOf(path), priority };
}

/** Cards found anywhere in a result, one per path (the smallest priority), in display order. */
export function discoverPathCards(result: unknown, language: UiLanguage = 'en'): PathCard[] {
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
        if (!open) found.push(makeCard(`${[...chain, key].join('.')}::${item}`, key, item, cardPriority(key), language));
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
export function followUpCards({ outputPath, artifacts, result }: ExplicitCardInput, language: UiLanguage = 'en'): PathCard[] {
  const explicit: PathCard[] = [];
  const taken = new Set<string>();
  const take = (key: string, path: unknown, title?: string) => {
    if (!isPathField(key, path) || path.trim() === '' || taken.has(path.trim())) return;
    taken.add(path.trim());
    explicit.push(makeCard(`explicit::${key}::${path}`, key, path, 0, language, title));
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
  return [...explicit, ...discoverPathCards(result, language).filter((c) => !explicitKeys.has(c.path))];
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
