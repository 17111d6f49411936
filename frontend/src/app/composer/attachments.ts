// What a message carries besides its text: selected files (picked, dropped, pasted), the
// pasted-image pipeline, skill flows from the skills drawer and the guard that keeps a
// package repair bound to its package.
import { extractErrorMessage, guessMimeType, readFileAsDataUrl } from '../common/helpers';
import type { MessageAttachment } from '../model/types';
import type { FlowContext } from '../chat/types';
import type { UiLanguage } from '../../shared/language';
import { pickText3 } from '../../shared/language';

export type AttachmentSource = 'picker' | 'drop' | 'paste';

export const MAX_PASTED_IMAGES = 8;
export const FILE_INPUT_ACCEPT = '.pdf,.xlsx,.xls,.docx,.pptx,.png,.jpg,.jpeg,.gif,.webp,.svg,.txt,.csv,.json,.md,.zip,.skill';

export const PASTE_UNSUPPORTED = 'Current environment does not support direct image paste. Please use upload.';
export const PASTE_NO_SESSION = 'Session is still initializing. Please paste again in a moment.';
export const PASTE_NOTHING_READABLE = 'No readable image data found in clipboard.';
export const PASTE_FAILED = 'Failed to paste images. Please try using upload.';
export const pasteLimitMessage = () => `Only the first ${MAX_PASTED_IMAGES} pasted images were attached.`;
export const unresolvedPathsMessage = (count: number) =>
  `Unable to resolve absolute path for ${count} file(s). Please use desktop picker or drag from Finder/Explorer.`;
export const REPAIR_CONTEXT_LOST = 'The skill package repair context was lost. Start the repair flow again from the Skills sidebar.';
export const REPAIR_CONFLICT =
  'This repair flow is already bound to one package. Remove the newly attached .skill/.zip file, or restart the repair flow from the Skills sidebar.';

export function newAttachmentId(now = Date.now()): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return `attachment-${uuid}`;
  const random = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `attachment-${now}-${random}`;
}

const lastSegment = (path: string) => path.split(/[\\/]/).filter((p) => p !== '').pop() ?? '';

/** An attachment for a path: name from its last segment, MIME type from its extension. */
export function attachmentForPath(path: string, source: AttachmentSource, extra: { name?: string; size?: number; mimeType?: string } = {}): MessageAttachment {
  const trimmed = path.trim();
  const out: MessageAttachment = { id: newAttachmentId(), name: extra.name?.trim() || lastSegment(trimmed) || 'file', path: trimmed, source };
  const mime = extra.mimeType ?? guessMimeType(trimmed);
  if (mime) out.mimeType = mime;
  if (extra.size !== undefined) out.size = extra.size;
  return out;
}

/** Adds entries keyed by trimmed path: a known path keeps its position with the new values. */
export function mergeAttachments(current: readonly MessageAttachment[], added: readonly MessageAttachment[]): MessageAttachment[] {
  const out = [...current];
  for (const entry of added) {
    const path = (entry.path ?? '').trim();
    if (path === '') continue;
    const next = { ...entry, path, name: entry.name?.trim() || lastSegment(path) || 'file' };
    const at = out.findIndex((a) => a.path.trim() === path);
    if (at >= 0) out[at] = next;
    else out.push(next);
  }
  return out;
}

// ---- pasted images ------------------------------------------------------------------------------------

export interface PastedImageFile {
  name: string;
  path: string;
  size?: number;
  mimeType?: string;
}

export interface PasteDeps {
  desktop: boolean;
  sessionId: string | null;
  save: (sessionId: string, images: { name?: string; mimeType: string; dataBase64: string }[]) => Promise<PastedImageFile[]>;
  readDataUrl?: (file: File) => Promise<string>;
}

export type PasteOutcome = { attachments: MessageAttachment[]; error: string | null };

/** Saves up to eight pasted images and gives their attachments and the message to show. */
export async function savePastedImages(files: readonly File[], deps: PasteDeps): Promise<PasteOutcome> {
  if (!deps.desktop) return { attachments: [], error: PASTE_UNSUPPORTED };
  if (!deps.sessionId) return { attachments: [], error: PASTE_NO_SESSION };
  const taken = files.slice(0, MAX_PASTED_IMAGES);
  if (taken.length === 0) return { attachments: [], error: PASTE_NOTHING_READABLE };
  const read = deps.readDataUrl ?? readFileAsDataUrl;
  try {
    const images = [];
    for (const file of taken) {
      const url = await read(file);
      const comma = url.indexOf(',');
      const data = (comma >= 0 ? url.slice(comma + 1) : '').trim();
      if (data === '') throw new Error(`Unable to encode pasted image: ${file.name || 'unnamed image'}`);
      images.push({ name: file.name || undefined, mimeType: file.type || 'image/png', dataBase64: data });
    }
    const saved = await deps.save(deps.sessionId, images);
    const attachments = saved.map((f) => attachmentForPath(f.path, 'paste', { name: f.name, size: f.size, mimeType: f.mimeType }));
    return { attachments, error: files.length > MAX_PASTED_IMAGES ? pasteLimitMessage() : null };
  } catch (error) {
    return { attachments: [], error: extractErrorMessage(error, PASTE_FAILED) };
  }
}

/** The image files of a clipboard, and whether it also holds text to paste normally. */
export function clipboardImages(data: Pick<DataTransfer, 'items' | 'types'> | null): { images: File[]; hasText: boolean } {
  const images: File[] = [];
  for (const item of Array.from(data?.items ?? [])) {
    if (item.kind !== 'file' || !item.type.startsWith('image/')) continue;
    const file = item.getAsFile();
    if (file) images.push(file);
  }
  const types = Array.from(data?.types ?? []);
  return { images, hasText: types.includes('text/plain') || types.includes('text/html') };
}

// ---- skill flows ----------------------------------------------------------------------------------------

export type SkillFlowMode = 'create' | 'update' | 'repair_package';

export interface SkillFlowRequest {
  mode: SkillFlowMode;
  skillName?: string;
  packageName?: string;
  packageRef?: string;
  packagePath?: string;
  originalPackagePath?: string;
  repairedPackagePath?: string;
  errorMessage?: string;
  repairSummary?: string;
  packageIssue?: unknown;
}

export interface PreparedSkillFlow {
  prompt: string;
  attachments: MessageAttachment[];
  flowContext: FlowContext | null;
}

const text = (value: string | undefined) => (value ?? '').trim();

const SKILL_ADDON = {
  zh: '可选：如需组合官方技能，请用 @skill:名称 引用它们。',
  en: 'Optional: to compose official skills, mention them with @skill:name.',
  ja: '任意: 公式スキルを組み合わせる場合は @skill:名前 で指定してください。',
};

function createPrompt(language: UiLanguage): string {
  return pickText3(
    language,
    `帮我创建一个新技能。\n请按下面的示例改写成你的需求：作为专利分析师，我希望在 30 分钟内完成新颖性初筛：拆解权利要求，提取检索要点，检索专利和论文，阅读关键段落，输出结构化结论、证据摘要和风险提示。\n${SKILL_ADDON.zh}`,
    `Help me create a new skill.\nRewrite this example with your own needs: as a patent analyst I want a novelty pre-screening within 30 minutes: decompose the claims, extract search points, search patents and papers, read key passages, and output a structured conclusion, an evidence summary and risk notes.\n${SKILL_ADDON.en}`,
    `新しいスキルの作成を手伝ってください。\n次の例をあなたの要件に書き換えてください: 特許アナリストとして 30 分以内に新規性の予備調査を行いたい: クレームを分解し、検索観点を抽出し、特許と論文を検索し、重要な箇所を読み、構造化された結論・証拠の要約・リスクの注記を出力する。\n${SKILL_ADDON.ja}`,
  );
}

function updatePrompt(language: UiLanguage, skillName: string): string {
  const name = skillName || '[skill-name]';
  return pickText3(
    language,
    `帮我更新技能：${name}\n请说明哪些步骤需要改变、要增加或删除什么、哪些保持不变，以及输出应包含什么。\n示例：在检索之后增加一步，按申请日排序并标出最早的三篇文献。\n${SKILL_ADDON.zh}`,
    `Help me update skill: ${name}\nSay which steps change, what to add or remove, what stays, and what the output should include.\nExample: after the search, add a step that sorts the hits by filing date and marks the three earliest documents.\n${SKILL_ADDON.en}`,
    `スキルの更新を手伝ってください: ${name}\nどの手順を変えるか、何を追加・削除するか、何を残すか、出力に何を含めるかを書いてください。\n例: 検索の後に、出願日順に並べて最も古い 3 件に印を付ける手順を追加する。\n${SKILL_ADDON.ja}`,
  );
}

function repairPrompt(request: SkillFlowRequest): string {
  const lines = [`Help me repair the installation issue for the skill package I uploaded. Target package: ${text(request.packageName) || '[uploaded skill package]'}.`];
  if (text(request.errorMessage)) lines.push(`Current preview failure: ${text(request.errorMessage)}`);
  if (text(request.repairSummary)) lines.push(`Existing repair summary: ${text(request.repairSummary)}`);
  lines.push(
    'Please figure out why it cannot be installed, keep the fix minimal, and explain what is already fixed, what still needs attention, and how to finish the installation.',
  );
  return lines.join('\n');
}

/** The repair flow's context as the request carries it; texts trimmed, empty ones left out. */
export function repairFlowContext(request: SkillFlowRequest): FlowContext {
  const context: FlowContext = { kind: 'skill_flow', mode: 'repair_package', package_ref: text(request.packageRef) || '@package', source: 'sidebar' };
  const fields: [string, string | undefined][] = [
    ['package_name', request.packageName],
    ['package_path', request.packagePath],
    ['original_package_path', request.originalPackagePath],
    ['repaired_package_path', request.repairedPackagePath],
    ['error_message', request.errorMessage],
    ['repair_summary', request.repairSummary],
  ];
  for (const [key, value] of fields) if (text(value) !== '') context[key] = text(value);
  if (request.packageIssue !== undefined) context.package_issue = request.packageIssue;
  return context;
}

export function prepareSkillFlow(request: SkillFlowRequest, language: UiLanguage): PreparedSkillFlow {
  const prompt =
    request.mode === 'create' ? createPrompt(language) : request.mode === 'update' ? updatePrompt(language, text(request.skillName)) : repairPrompt(request);
  const path = text(request.packagePath);
  const attachments = path
    ? [attachmentForPath(path, 'picker', { name: text(request.packageName) || lastSegment(path) || 'skill-package' })]
    : [];
  return { prompt, attachments, flowContext: request.mode === 'repair_package' ? repairFlowContext(request) : null };
}

// ---- submit guard ------------------------------------------------------------------------------------

/** Trimmed, "/" separators, no trailing "/", and macOS's /private prefix of /tmp and /var removed. */
export function normalizeFlowPath(path: unknown): string {
  if (typeof path !== 'string') return '';
  let out = path.trim().replace(/\\/g, '/').replace(/\/+$/, '');
  if (/^\/private\/(?:tmp|var)(?:\/|$)/.test(out)) out = out.slice('/private'.length);
  return out;
}

const isPackage = (value: string | undefined) => /\.(?:skill|zip)$/i.test((value ?? '').trim());

export type FlowGuard = { ok: true; flowContext: FlowContext | null } | { ok: false; reason: 'missing_repair_context' | 'conflicting_package_attachment' };

export function guardSkillFlow(flow: FlowContext | null | undefined, attachments: readonly MessageAttachment[]): FlowGuard {
  if (!flow || flow.kind !== 'skill_flow') return { ok: true, flowContext: null };
  if (flow.mode !== 'repair_package') return { ok: true, flowContext: flow };
  const known = [flow.package_path, flow.repaired_package_path, flow.original_package_path].map(normalizeFlowPath).filter((p) => p !== '');
  if (known.length === 0) return { ok: false, reason: 'missing_repair_context' };
  const foreign = attachments.some((a) => (isPackage(a.path) || isPackage(a.name)) && !known.includes(normalizeFlowPath(a.path)));
  if (foreign) return { ok: false, reason: 'conflicting_package_attachment' };
  return { ok: true, flowContext: flow };
}

/** The fields of the repair warning events. */
export function repairWarningFields(flow: FlowContext | null | undefined, attachments: readonly MessageAttachment[]): Record<string, unknown> {
  const has = (key: string) => typeof flow?.[key] === 'string' && (flow[key] as string).trim() !== '';
  return {
    source: typeof flow?.source === 'string' && flow.source !== '' ? flow.source : 'sidebar',
    has_package_path: has('package_path'),
    has_original_package_path: has('original_package_path'),
    has_repaired_package_path: has('repaired_package_path'),
    attachment_count: attachments.length,
    package_attachment_count: attachments.filter((a) => isPackage(a.path) || isPackage(a.name)).length,
  };
}
