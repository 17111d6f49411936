// The tool result panel's model of one call: status, quick facts, section titles, the
// arguments as shown, the file it wrote and the image sources of its result.
import dayjs from 'dayjs';
import { mcpHeadline, mcpPanelValues } from '../../app/answer/tools/activityLines';
import { describeTool, resolveFilesCallTarget, type ToolDescription } from '../../app/answer/tools/toolKinds';
import { extractImagePreviewSourcesFromArtifacts, extractImagePreviewSourcesFromToolContext, toolOutputFilePath, type AssetMap, type ImagePreviewSource } from '../../app/model/imageRefs';
import type { ProgressItem, ToolInvocation } from '../../app/model/types';
import { mcpGatewayErrorText } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import { cut, filesCommandPreview, isRecord, readNumber, readText, shownText, textIn, type Texts } from './valueViews/values';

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

export function statusOf(entry: ProgressItem, language: UiLanguage = 'en'): { state: StatusState; label: string } {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const resultStatus = isRecord(entry.result) && typeof entry.result.status === 'string' ? entry.result.status.trim().toLowerCase() : '';
  if (entry.status !== 'failed' && resultStatus === 'error') return { state: 'result_failed', label: t('结果失败', 'Result Failed', '結果が失敗') };
  if (entry.status === 'completed' && resultStatus === 'partial') return { state: 'partial', label: t('部分完成', 'Partial', '一部完了') };
  if (entry.status === 'completed') return { state: 'completed', label: t('完成', 'Done', '完了') };
  if (entry.status === 'failed') return { state: 'failed', label: t('失败', 'Failed', '失敗') };
  return { state: 'working', label: t('处理中...', 'Working...', '処理中...') };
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

export function localMinuteText(iso: string): string | null {
  const at = dayjs(iso);
  return at.isValid() ? at.format('YYYY-MM-DD HH:mm') : null;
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
const STAGES: Record<string, Texts> = {
  env_validation: ['检查图像服务配置', 'Checking image service config', '画像サービスの設定を確認中'],
  upload: ['正在上传图像', 'Uploading image', '画像をアップロード中'],
  vision: ['正在分析图像', 'Analyzing image', '画像を分析中'],
  cleanup: ['正在清理临时文件', 'Cleaning temp file', '一時ファイルを削除中'],
};
const MODES: Record<string, Texts> = { ref: ['引用', 'Ref', '参照'], local: ['本地', 'Local', 'ローカル'], url: ['URL', 'URL', 'URL'] };
const SCOPES: Record<string, Texts> = { recommended: ['推荐', 'Recommended', '推奨'], full_sweep: ['全部', 'Full', 'すべて'], custom: ['自定义', 'Custom', 'カスタム'] };

export function quickFacts(entry: ProgressItem, name: string, invocation: ToolInvocation, language: UiLanguage): QuickFact[] {
  if (entry.toolName === 'mcp') return mcpPanelValues(entry, language).quickFacts.map((f) => ({ ...f, tone: 'default' as const })).slice(0, QUICK_FACT_LIMIT);
  const args = isRecord(entry.args) ? entry.args : {};
  const result = entry.result;
  const facts = new Facts();
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  if (name === 'scheduler') {
    const mode = readText(args.trigger_mode);
    if (mode) facts.add(t('触发', 'Trigger', 'トリガー'), mode === 'after_minutes' ? t('延时触发', 'Delay trigger', '遅延トリガー') : mode === 'at_local_datetime' ? t('定时触发', 'Specific time trigger', '日時指定トリガー') : mode, 'info');
    const r = isRecord(result) ? result : {};
    const at = readText(r.trigger_at) ?? readText(r.one_time_at);
    const delay = readNumber(args.after_minutes);
    const runAt = t('运行时间', 'Run at', '実行日時');
    if (at) facts.add(runAt, localMinuteText(at) ?? at, 'info');
    else if (readText(args.local_datetime)) facts.add(runAt, String(args.local_datetime), 'info');
    else if (delay !== null && delay > 0) facts.add(t('延时', 'Delay', '遅延'), t(`${delay} 分钟后`, `In ${delay} min`, `${delay} 分後`), 'info');
    const status = readText(r.status);
    if (status) facts.add(t('状态', 'Status', '状態'), status === 'created' ? t('已创建', 'Created', '作成済み') : status === 'failed' ? t('失败', 'Failed', '失敗') : status, status === 'created' ? 'success' : status === 'failed' ? 'danger' : 'default');
    const task = isRecord(r.task) ? r.task : {};
    const id = readText(task.id) ?? readText(r.task_id);
    if (id) facts.add(t('任务 ID', 'Task ID', 'タスク ID'), cut(id, 20));
    return facts.list.slice(0, QUICK_FACT_LIMIT);
  }
  if (readText(args.query)) facts.add(t('查询', 'Query', '検索語'), cut(shownText(String(args.query)), 28), 'info');
  if (readText(args.keywords)) facts.add(t('关键词', 'Keywords', 'キーワード'), cut(shownText(String(args.keywords)), 26), 'info');
  const address = readText(args.url) ?? readText(args.link);
  if (address) facts.add(t('主机', 'Host', 'ホスト'), hostOf(address), 'info');
  if (name === 'files') {
    const target = resolveFilesCallTarget(invocation, new Map());
    if (target?.resolved) facts.add(t('路径', 'Path', 'パス'), cut(target.shortPath, 24));
    else if (target?.rawRef) facts.add(t('句柄', 'Handle', 'ハンドル'), cut(target.rawRef, 24));
  } else {
    const path = readText(args.path_ref) ?? readText(args.path);
    if (path) facts.add(t('路径', 'Path', 'パス'), cut(path.split('/').pop() ?? path, 24));
  }
  const action = readText(args.action);
  if (action) facts.add(t('操作', 'Action', '操作'), name === 'images' ? ({ inspect: t('查看', 'Inspect', '確認'), analyze: t('分析', 'Analyze', '分析') }[action] ?? action) : action, 'info');
  if (IMAGE_TOOLS.has(name)) {
    const stage = STAGES[String(args.stage)];
    if (readText(args.stage)) facts.add(t('阶段', 'Stage', '段階'), stage ? textIn(language, stage) : t('处理中', 'Processing', '処理中'));
    const mode = MODES[String(args.mode).trim().toLowerCase()];
    if (readText(args.mode)) facts.add(t('模式', 'Mode', 'モード'), mode ? textIn(language, mode) : t('自动', 'Auto', '自動'));
    if (name === 'images') {
      if (readText(args.instruction)) facts.add(t('指令', 'Instruction', '指示'), cut(shownText(String(args.instruction)), 26));
      const images = Array.isArray(args.images) ? args.images.filter((x) => typeof x === 'string' && x.trim() !== '').length : readNumber(args.images);
      if (images !== null) facts.add(t('图像', 'Images', '画像'), images);
    }
  }
  if (Array.isArray(result)) facts.add(t('条目', 'Items', '項目'), result.length);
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
    if (matched !== null) facts.add(t('匹配', 'Matched', '一致'), matched, 'info');
    else {
      const total = count('total', 'total_count');
      if (total !== null) facts.add(t('总计', 'Total', '合計'), total);
    }
    const success = count('success_count');
    if (success !== null) facts.add(t('成功', 'Success', '成功'), success, 'success');
    const failed = count('failed_count', 'failed');
    if (failed !== null) facts.add(t('失败', 'Failed', '失敗'), failed, failed > 0 ? 'danger' : 'default');
    const downloaded = count('downloaded');
    if (downloaded !== null) facts.add(t('已下载', 'Downloaded', 'ダウンロード済み'), downloaded, 'success');
    if (Array.isArray(result.patents)) facts.add(t('专利', 'Patents', '特許'), result.patents.length);
    const results = Array.isArray(result.results) ? result.results.length : Array.isArray(result.items) ? result.items.length : count('returned_count', 'row_count');
    if (results !== null) facts.add(t('结果', 'Results', '結果'), results);
    if (IMAGE_TOOLS.has(name)) {
      const analyzed = count('images_analyzed');
      if (analyzed !== null) facts.add(t('已分析', 'Analyzed', '分析済み'), analyzed, 'success');
      const batch = count('batch_index');
      const batches = count('batch_count');
      if (batch !== null && batches !== null) facts.add(t('批次', 'Batch', 'バッチ'), `${batch}/${batches}`);
      const scope = count('total_in_scope');
      const remaining = count('remaining_count');
      if (scope !== null) facts.add(t('进度', 'Progress', '進捗'), `${Math.max(0, scope - (remaining ?? 0))}/${scope}`, 'success');
      if (remaining !== null) facts.add(t('剩余', 'Remaining', '残り'), remaining);
      const scopeKind = readText(result.scope_kind);
      const scopeText = SCOPES[scopeKind ?? ''];
      if (scopeKind) facts.add(t('范围', 'Scope', '範囲'), scopeText ? textIn(language, scopeText) : scopeKind);
    }
    const size = count('file_size');
    if (size !== null) facts.add(t('大小', 'Size', 'サイズ'), fileSizeText(size));
  }
  if (typeof entry.step === 'number') facts.add(t('步骤', 'Step', 'ステップ'), entry.step);
  if (entry.status === 'failed') {
    const error = errorSummary(result, language);
    if (error) facts.add(t('错误', 'Error', 'エラー'), cut(error, 28), 'danger');
  }
  return facts.list.slice(0, QUICK_FACT_LIMIT);
}

const MCP_ROLE_INPUT: Record<string, Texts> = {
  discovery: ['发现输入', 'Discovery inputs', '検出の入力'],
  inspect: ['查看请求', 'Inspection request', '確認のリクエスト'],
  execute: ['执行输入', 'Execution inputs', '実行の入力'],
};
const MCP_ROLE_RESULT: Record<string, Texts> = {
  discovery: ['发现的工具', 'Discovered tools', '見つかったツール'],
  inspect: ['工具详情', 'Tool details', 'ツールの詳細'],
  execute: ['执行结果', 'Execution result', '実行結果'],
};
const SEARCHED: Texts = ['我搜索了什么', 'What I searched', '検索した内容'];
const FOUND: Texts = ['我找到了什么', 'What I found', '見つかった内容'];
const FETCH_DETAILS: Texts = ['获取详情', 'Fetch details', '取得の詳細'];
const FETCHED: Texts = ['获取结果', 'Fetched result', '取得結果'];
const IMAGE_ANALYSIS: Texts = ['图像分析结果', 'Image analysis result', '画像分析の結果'];
const RESULT: Texts = ['结果', 'Result', '結果'];
const INPUT_TITLES: Record<string, Texts> = {
  web_search: SEARCHED,
  search: SEARCHED,
  lumetra_search: ['搜索输入（查询 / 关键词）', 'Search inputs (query / keywords)', '検索の入力（検索語 / キーワード）'],
  web_fetch: FETCH_DETAILS,
  patent_fetch: FETCH_DETAILS,
  fetch: FETCH_DETAILS,
  files: ['参数', 'Parameters', 'パラメーター'],
  download: ['下载详情', 'Download details', 'ダウンロードの詳細'],
  bash: ['命令详情', 'Command details', 'コマンドの詳細'],
  python: ['Python 参数', 'Python parameters', 'Python のパラメーター'],
  skills: ['技能操作', 'Skill operation', 'スキルの操作'],
  scheduler: ['计划参数', 'Schedule parameters', 'スケジュールのパラメーター'],
  multimodal_preprocess: ['进度', 'Progress', '進捗'],
  images: ['图像输入', 'Image inputs', '画像の入力'],
};
const RESULT_TITLES: Record<string, Texts> = {
  web_search: FOUND,
  lumetra_search: FOUND,
  search: FOUND,
  web_fetch: FETCHED,
  patent_fetch: FETCHED,
  fetch: FETCHED,
  files: RESULT,
  download: ['已下载', 'Downloaded', 'ダウンロード済み'],
  bash: ['输出', 'Output', '出力'],
  python: ['Python 输出', 'Python output', 'Python の出力'],
  skills: ['技能结果', 'Skill outcome', 'スキルの結果'],
  scheduler: ['创建结果', 'Creation result', '作成結果'],
  multimodal_preprocess: IMAGE_ANALYSIS,
};

export function sectionTitles(entry: ProgressItem, description: ToolDescription, language: UiLanguage = 'en'): { input: string; result: string } {
  if (entry.toolName === 'mcp') {
    const values = mcpPanelValues(entry, language);
    return { input: values.inputTitle, result: values.resultTitle };
  }
  const name = description.semanticToolName ?? entry.toolName ?? '';
  const pick = (texts: Texts | undefined, fallback: Texts) => textIn(language, texts ?? fallback);
  if (description.isMcp) {
    const role = description.mcpRole ?? '';
    return { input: pick(MCP_ROLE_INPUT[role], ['MCP 请求', 'MCP request', 'MCP リクエスト']), result: pick(MCP_ROLE_RESULT[role], ['工具结果', 'Tool result', 'ツールの結果']) };
  }
  const images = name === 'images' ? (isRecord(entry.args) && entry.args.action === 'inspect' ? (['预览结果', 'Preview result', 'プレビュー結果'] as const) : IMAGE_ANALYSIS) : undefined;
  return { input: pick(INPUT_TITLES[name], ['详情', 'Details', '詳細']), result: pick(images ?? RESULT_TITLES[name], RESULT) };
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

export function panelTitle(entry: ProgressItem, description: ToolDescription, language: UiLanguage = 'en'): string {
  if (entry.toolName === 'mcp') return mcpHeadline(entry);
  return description.friendlyName || pickText3(language, '操作', 'Action', '操作');
}

export function describeEntry(entry: ProgressItem, language: UiLanguage): ToolDescription {
  return describeTool(entry.toolName, entry.mcpServerName, entry.mcpOriginalName, entry.mcpRole, language);
}
