// How a tool call is named and coloured everywhere in the front end: one table of tool kinds,
// the description of a call (built-in, semantic or MCP), short argument chips, the file a
// `files` call worked on, and the decoding of escaped text in tool output.
import { pickText3, type UiLanguage } from '../../../shared/language';
import { isRecord } from '../../model/chatRecords';
import type { ToolInvocation } from '../../model/types';

export type ToolIcon =
  | 'search' | 'download' | 'newFolder' | 'document' | 'findInPage' | 'list' | 'terminal' | 'file'
  | 'help' | 'verifiedUser' | 'schedule' | 'build' | 'image' | 'error' | 'info' | 'robot';

export type ToolColour = 'blue' | 'green' | 'teal' | 'orange' | 'purple' | 'cyan' | 'emerald' | 'sky' | 'amber' | 'pink' | 'indigo' | 'slate';

export interface ToolKind {
  label: [en: string, zh: string, ja: string];
  icon: ToolIcon;
  colour: ToolColour;
}

const kind = (en: string, zh: string, ja: string, icon: ToolIcon, colour: ToolColour): ToolKind => ({ label: [en, zh, ja], icon, colour });

export const TOOL_KINDS: Readonly<Record<string, ToolKind>> = {
  patent_search: kind('Patent Search', '专利检索', '特許検索', 'search', 'blue'),
  patent_download: kind('Download Patent', '下载专利', '特許ダウンロード', 'download', 'green'),
  patent_download_batch: kind('Download Patents', '批量下载专利', '特許一括ダウンロード', 'download', 'green'),
  create_workspace: kind('Prepare Session Folder', '准备会话文件夹', 'セッションフォルダーを準備', 'newFolder', 'teal'),
  file_read: kind('Read File', '读取文件', 'ファイル読み込み', 'document', 'teal'),
  file_write: kind('Write File', '写入文件', 'ファイル書き込み', 'document', 'teal'),
  file_glob: kind('Find Files', '查找文件', 'ファイル検索', 'findInPage', 'teal'),
  file_list: kind('List Files', '列出文件', 'ファイル一覧', 'list', 'teal'),
  bash_run: kind('Run Command', '运行命令', 'コマンド実行', 'terminal', 'orange'),
  web_search: kind('Web Search', '网页搜索', 'ウェブ検索', 'search', 'blue'),
  web_fetch: kind('Web Fetch', '网页抓取', 'ウェブ取得', 'document', 'purple'),
  lumetra_search: kind('Lumetra Search', 'Lumetra 检索', 'Lumetra 検索', 'search', 'cyan'),
  lumetra_fetch: kind('Patent Fetch', '专利获取', '特許取得', 'download', 'emerald'),
  patent_fetch: kind('Patent Fetch', '专利获取', '特許取得', 'download', 'emerald'),
  search: kind('Search', '搜索', '検索', 'search', 'blue'),
  fetch: kind('Web Page', '网页', 'ウェブページ', 'document', 'purple'),
  files: kind('File Operation', '文件操作', 'ファイル操作', 'file', 'teal'),
  tool_result_read: kind('Reuse Result', '复用结果', '結果の再利用', 'document', 'sky'),
  download: kind('Download', '下载', 'ダウンロード', 'download', 'green'),
  bash: kind('Command', '命令', 'コマンド', 'terminal', 'orange'),
  python: kind('Python', 'Python', 'Python', 'terminal', 'orange'),
  exec: kind('Command', '命令', 'コマンド', 'terminal', 'orange'),
  runtime: kind('Runtime', '运行时', 'ランタイム', 'terminal', 'amber'),
  ask: kind('Question', '提问', '質問', 'help', 'pink'),
  approval: kind('Approval', '审批', '承認', 'verifiedUser', 'amber'),
  load_skill: kind('Read Skill Instructions', '读取技能说明', 'スキル手順を読む', 'document', 'indigo'),
  skills: kind('Skills', '技能', 'スキル', 'document', 'indigo'),
  scheduler: kind('Scheduler', '定时任务', 'スケジューラー', 'schedule', 'emerald'),
  mcp: kind('MCP Action', 'MCP 操作', 'MCP アクション', 'build', 'amber'),
  images: kind('Images', '图片', '画像', 'image', 'amber'),
  multimodal_preprocess: kind('Image Analysis', '图像分析', '画像解析', 'image', 'amber'),
  user: kind('User Input', '用户输入', 'ユーザー入力', 'error', 'slate'),
};

export const DEFAULT_TOOL_KIND = kind('Tool Call', '工具调用', 'ツール呼び出し', 'terminal', 'slate');

export type McpRole = 'discovery' | 'inspect' | 'execute' | 'unknown';

const MCP_ROLES: Record<McpRole, { name: [string, string, string]; icon: ToolIcon; colour: ToolColour }> = {
  discovery: { name: ['Discovery', '发现', '探索'], icon: 'search', colour: 'blue' },
  inspect: { name: ['Inspect', '检查', '確認'], icon: 'info', colour: 'indigo' },
  execute: { name: ['Execute', '执行', '実行'], icon: 'build', colour: 'emerald' },
  unknown: { name: ['Unknown', '未知', '不明'], icon: 'robot', colour: 'slate' },
};

export interface ToolDescription {
  toolName: string;
  semanticToolName: string | null;
  behavioralToolName: string | null;
  friendlyName: string;
  icon: ToolIcon;
  colour: ToolColour;
  isMcp: boolean;
  mcpServerName: string | null;
  mcpOriginalName: string | null;
  mcpRole: McpRole | null;
  metadataChips: string[];
  panelMetaPills: string[];
  aliasLabel: string | null;
}

const labelOf = (k: ToolKind, language: UiLanguage) => pickText3(language, k.label[1], k.label[0], k.label[2]);
const stripCallSuffix = (name: string) => name.replace(/__\d+$/, '');

export function normalizeToolName(name: string | null | undefined): string | null {
  const normalized = stripCallSuffix((name ?? '').trim()).toLowerCase();
  return normalized === '' ? null : normalized;
}

export function humanizeToolName(name: string): string {
  return stripCallSuffix(name)
    .split(/[_-]/)
    .filter((w) => w !== '')
    .map((w) => (w.length === 1 ? w.toUpperCase() : w === w.toUpperCase() ? w : w[0].toUpperCase() + w.slice(1)))
    .join(' ');
}

export function parseMcpAlias(name: string | null | undefined): { server: string; tool: string } | null {
  const text = name ?? '';
  if (!/^mcp_/i.test(text)) return null;
  const rest = text.slice(4);
  const split = rest.indexOf('__');
  if (split <= 0 || split >= rest.length - 2) return null;
  const server = rest.slice(0, split).trim();
  const tool = stripCallSuffix(rest.slice(split + 2)).trim();
  return server !== '' && tool !== '' ? { server, tool } : null;
}

const SEMANTIC = new Set(['lumetra_search', 'patent_fetch', 'web_search']);
const BEHAVIOURAL = new Set(['lumetra_search', 'patent_fetch', 'web_search', 'files', 'images']);
const readAsPatentFetch = (name: string | null) => (name === 'lumetra_fetch' ? 'patent_fetch' : name);

export function describeTool(
  toolName: string | null | undefined,
  mcpServerName?: string | null,
  mcpOriginalName?: string | null,
  mcpRole?: string | null,
  language: UiLanguage = 'en',
): ToolDescription {
  const name = (toolName ?? '').trim();
  const alias = parseMcpAlias(name);
  const originalGiven = (mcpOriginalName ?? '').trim() || null;
  const originalRaw = originalGiven ?? alias?.tool ?? null;
  const normalized = readAsPatentFetch(normalizeToolName(name));
  const originalNormalized = readAsPatentFetch(normalizeToolName(originalRaw));
  const semantic = normalized && SEMANTIC.has(normalized) ? normalized : originalNormalized === 'patent_fetch' ? 'patent_fetch' : null;
  const behavioural =
    [name, originalGiven, alias?.tool ?? null].map((n) => readAsPatentFetch(normalizeToolName(n))).find((n): n is string => n !== null && BEHAVIOURAL.has(n)) ?? null;
  const base = { toolName: name, semanticToolName: semantic, behavioralToolName: behavioural };
  const plain = (k: ToolKind, friendlyName: string): ToolDescription => ({
    ...base,
    friendlyName,
    icon: k.icon,
    colour: k.colour,
    isMcp: false,
    mcpServerName: null,
    mcpOriginalName: null,
    mcpRole: null,
    metadataChips: [],
    panelMetaPills: [],
    aliasLabel: null,
  });
  const direct = Object.hasOwn(TOOL_KINDS, name) ? TOOL_KINDS[name] : undefined;
  if (direct) return plain(direct, labelOf(direct, language));
  const semanticKind = semantic ? TOOL_KINDS[semantic] : undefined;
  const server = (mcpServerName ?? '').trim() || alias?.server || null;
  if (!alias && !server && !originalGiven) {
    if (semanticKind) return plain(semanticKind, labelOf(semanticKind, language));
    return plain(DEFAULT_TOOL_KIND, humanizeToolName(name) || name || labelOf(DEFAULT_TOOL_KIND, language));
  }
  const roleText = (mcpRole ?? '').trim().toLowerCase();
  const role: McpRole = roleText === 'discovery' || roleText === 'inspect' || roleText === 'execute' ? roleText : 'unknown';
  const roleInfo = MCP_ROLES[role];
  const original = originalRaw ? humanizeToolName(originalRaw) || null : null;
  const roleName = pickText3(language, roleInfo.name[1], roleInfo.name[0], roleInfo.name[2]);
  let friendlyName: string;
  if (semanticKind) friendlyName = labelOf(semanticKind, language);
  else if (alias) friendlyName = original ? `Running ${original}` : 'Running MCP tool';
  else if (role === 'discovery') friendlyName = `Browsing ${server ?? 'MCP'} tools`;
  else if (role === 'inspect') friendlyName = `Inspecting ${original ?? 'MCP tool'}`;
  else if (role === 'execute') friendlyName = `Running ${original ?? 'MCP tool'}`;
  else friendlyName = 'Running MCP tool';
  return {
    ...base,
    friendlyName,
    icon: semanticKind?.icon ?? roleInfo.icon,
    colour: semanticKind?.colour ?? roleInfo.colour,
    isMcp: true,
    mcpServerName: server,
    mcpOriginalName: original,
    mcpRole: role,
    metadataChips: [`Server: ${server ?? 'MCP'}`, `Tool: ${original ?? 'MCP Tool'}`],
    panelMetaPills: [`Server ${server ?? 'MCP'}`, `Role ${roleName}`],
    aliasLabel: name,
  };
}

// ---- argument chips ---------------------------------------------------------------------------

const shortText = (value: unknown): string => {
  if (typeof value === 'number' || typeof value === 'boolean') return String(value);
  if (typeof value !== 'string') return '';
  const collapsed = value.replace(/\s+/g, ' ').trim();
  return collapsed.length > 40 ? `${collapsed.slice(0, 40)}...` : collapsed;
};

const countOf = (value: unknown): string => {
  if (Array.isArray(value)) return String(value.length);
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  if (typeof value === 'string' && /^\s*-?\d+\s*$/.test(value)) return String(parseInt(value, 10));
  return '';
};

type ChipRule = [keys: string[], make: (value: unknown) => string];
const withPrefix = (prefix: string, text: string) => (text === '' ? '' : `${prefix}${text}`);

const CHIP_RULES: ChipRule[] = [
  [['query', 'semantic_query', 'semanticQuery'], (v) => withPrefix('Query: ', shortText(v))],
  [['pattern'], (v) => withPrefix('Pattern: ', shortText(v))],
  [['url'], (v) => withPrefix('URL: ', shortText(v))],
  [['path', 'path_ref'], (v) => withPrefix('Path: ', shortText(v))],
  [['dest', 'dest_ref'], (v) => withPrefix('Target: ', shortText(v))],
  [['tool_name', 'original_name'], (v) => withPrefix('Tool: ', typeof v === 'string' ? humanizeToolName(v) : '')],
  [['tool_names'], (v) => withPrefix('Tools ', countOf(v))],
  [['keys'], (v) => withPrefix('Keys ', countOf(v))],
  [['keywords'], (v) => withPrefix('Keywords ', countOf(v))],
  [['images'], (v) => withPrefix('Images ', countOf(v))],
  [['count', 'limit', 'max_results'], (v) => withPrefix('Count ', countOf(v))],
];

export function argumentChips(args: unknown, _language: UiLanguage = 'en', limit = 4): string[] {
  if (!isRecord(args)) return [];
  const chips: string[] = [];
  for (const [keys, make] of CHIP_RULES) {
    const key = keys.find((k) => args[k] !== undefined);
    if (key === undefined) continue;
    const chip = make(args[key]);
    if (chip !== '' && !chips.includes(chip) && chips.length < limit) chips.push(chip);
  }
  return chips;
}

/** A result with a present, non-null `error` field is a failure. */
export function resultHasError(result: unknown): boolean {
  return isRecord(result) && result.error !== undefined && result.error !== null;
}

// ---- the file of a `files` call -----------------------------------------------------------------

export type FilesCallSource = 'args_path' | 'args_dest' | 'result_path' | 'result_path_handles' | 'upstream_path_handles' | 'fallback_ref';

export interface FilesCallTarget {
  rawRef: string | null;
  resolvedPath: string | null;
  basename: string;
  shortPath: string;
  source: FilesCallSource;
  resolved: boolean;
}

const trimmedText = (value: unknown) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);

function target(path: string, rawRef: string | null, source: FilesCallSource): FilesCallTarget {
  const normalized = path.replace(/\\/g, '/').replace(/\/+$/, '');
  const segments = normalized.split('/').filter((s) => s !== '');
  return {
    rawRef,
    resolvedPath: path,
    basename: segments[segments.length - 1] ?? normalized,
    shortPath: segments.length <= 4 ? normalized : `.../${segments.slice(-4).join('/')}`,
    source,
    resolved: true,
  };
}

function fromHandles(result: unknown, handle: string): string | null {
  const handles = isRecord(result) && Array.isArray(result.path_handles) ? result.path_handles : [];
  for (const entry of handles) {
    if (isRecord(entry) && trimmedText(entry.handle) === handle) {
      const path = trimmedText(entry.path);
      if (path) return path;
    }
  }
  return null;
}

export function resolveFilesCallTarget(
  invocation: ToolInvocation,
  byCallId: ReadonlyMap<string, ToolInvocation>,
  which: 'path' | 'dest' = 'path',
): FilesCallTarget | null {
  if (invocation.toolName !== 'files') return null;
  const args = isRecord(invocation.args) ? invocation.args : {};
  const value = trimmedText(args[which]);
  const ref = trimmedText(args[`${which}_ref`]);
  if (value && !value.startsWith('@')) return target(value, ref, which === 'path' ? 'args_path' : 'args_dest');
  if (which === 'path') {
    const resultPath = isRecord(invocation.result) ? trimmedText(invocation.result.path) : null;
    if (resultPath && !resultPath.startsWith('@')) return target(resultPath, ref, 'result_path');
  }
  const handle = ref ?? (value?.startsWith('@') ? value : null);
  if (!handle) return null;
  const own = fromHandles(invocation.result, handle);
  if (own) return target(own, handle, 'result_path_handles');
  const upstream = /^@tool:([^:]+):/.exec(handle);
  if (upstream) {
    const earlier = byCallId.get(upstream[1]) ?? [...byCallId.values()].find((i) => i.toolCallId === upstream[1]);
    const path = earlier ? fromHandles(earlier.result, handle) : null;
    if (path) return target(path, handle, 'upstream_path_handles');
  }
  return { rawRef: handle, resolvedPath: null, basename: handle, shortPath: handle, source: 'fallback_ref', resolved: false };
}

// ---- escaped text -------------------------------------------------------------------------------

const ESCAPED = /\\(?:u[0-9a-fA-F]{4}|[nrt])/;

/** Decodes \uXXXX, \n, \r and \t sequences (up to three rounds); a text without one is returned as is. */
export function decodeEscapes(text: string): string {
  if (!ESCAPED.test(text)) return text;
  let current = text;
  for (let round = 0; round < 3; round++) {
    const next = current
      .replace(/\\u([0-9a-fA-F]{4})/g, (_m, hex: string) => String.fromCharCode(parseInt(hex, 16)))
      .replace(/\\r\\n|\\n/g, '\n')
      .replace(/\\r/g, '\r')
      .replace(/\\t/g, '\t');
    if (next === current) break;
    current = next;
  }
  return current;
}
