// The sharing service client: publishing an HTML file or a skill package as a share, listing
// and managing shares, the passcode rule, the share-details text, and the sharing telemetry.
import { z } from '../../shared/schemaConfig';
import { desktopOnlyError, invokeCommand, isDesktopRuntime } from '../../shared/commands';
import { pickText3, type UiLanguage } from '../../shared/language';
import { readStoredTokens, userDisplayName } from '../clients/auth';
import { getServiceEnvironment } from '../clients/region';
import { ApiError, createServiceClient, requestWithCredentialRetry, type ServiceClient, type ServiceRequest } from '../clients/serviceApi';
import { trackUiEvent } from '../clients/telemetry';

export type ShareType = 'html' | 'skill';
export type ShareStatus = 'active' | 'deleted' | 'canceled' | 'outdated';
export type ExpiryOption = 'never' | '90d' | '30d' | '7d';
export type PasscodeMode = 'required' | 'none';

export const SHARE_PASSCODE_ERROR_CODE = 6030101007;
export const SHARE_PASSCODE_LENGTH = 6;
const SHARE_BASE = '/hub/file-shares';
const GENERATE_TIMEOUT_MS = 120_000;
const LIST_TIMEOUT_MS = 15_000;
const CHANGE_TIMEOUT_MS = 30_000;
const ERROR_BODY_LIMIT = 64 * 1024;

export const normalizeShareType = (value: unknown): ShareType => (value === 'skill' ? 'skill' : 'html');

// ---- checks ----------------------------------------------------------------------------------------

export const isValidSharePasscode = (text: unknown): boolean => typeof text === 'string' && /^[A-Za-z0-9]{6}$/.test(text);

export function requireSharePasscode(value: unknown, label = 'shared resource passcode'): string | undefined {
  if (value === undefined || value === null || value === '') return undefined;
  if (isValidSharePasscode(value)) return value as string;
  throw new Error(`Invalid ${label}: must be exactly ${SHARE_PASSCODE_LENGTH} letters or digits (A-Z, a-z, 0-9) with no spaces`);
}

export function requireShareText(value: unknown, label: string): string {
  const text = typeof value === 'string' ? value.trim() : '';
  if (text === '') throw new Error(`Invalid ${label}: must not be empty`);
  return text;
}

export function schemaError(label: string, error: z.ZodError | undefined): Error {
  const issue = error?.issues[0];
  if (!issue) return new Error(`Invalid ${label}: unknown schema validation failure`);
  const path = issue.path.length > 0 ? issue.path.map(String).join('.') : '<root>';
  return new Error(`Invalid ${label}: ${path}: ${issue.message}`);
}

function parse<T>(schema: z.ZodType<T>, value: unknown, label: string): T {
  const result = schema.safeParse(value);
  if (!result.success) throw schemaError(label, result.error);
  return result.data;
}

const withoutQuery = (path: string) => path.split(/[?#]/)[0];
export const isHtmlSharePath = (path: string) => /\.html?$/i.test(withoutQuery(path ?? ''));
export const isSkillPackagePath = (path: string) => /\.(?:skill|zip)$/i.test(withoutQuery(path ?? ''));

export function fileNameOfPath(path: string): string {
  const trimmed = (path ?? '').replace(/[\\/]+$/, '');
  if (trimmed === '') return 'index.html';
  const cut = Math.max(trimmed.lastIndexOf('/'), trimmed.lastIndexOf('\\'));
  return cut < 0 ? trimmed : trimmed.slice(cut + 1);
}

export function defaultShareTitle(path: string): string {
  const name = fileNameOfPath(path);
  const bare = name.replace(/\.html?$/i, '');
  return bare === '' ? name : bare;
}

const EXPIRY_DAYS: Record<ExpiryOption, number | null> = { never: null, '90d': 90, '30d': 30, '7d': 7 };
export const expiryDays = (option: ExpiryOption): number | null => EXPIRY_DAYS[option] ?? null;
export const isPasscodeRequired = (mode: PasscodeMode) => mode === 'required';

// ---- shapes -------------------------------------------------------------------------------------------

const optionalText = z.preprocess((v) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined), z.string().optional());
const count = z.preprocess((v) => (v === undefined || v === null ? 0 : v), z.number().int().nonnegative());

const envelope = <T extends z.ZodType>(data: T) =>
  z.object({
    status: z.boolean(),
    error_code: z.number().int(),
    error_msg: optionalText,
    error_params: z.record(z.string(), z.unknown()).nullish().transform((v) => v ?? {}),
    data: data.nullish(),
  });

export const generatedShareSchema = z.object({
  share_code: z.string(),
  share_type: z.string(),
  share_link: z.string(),
  passcode_required: z.boolean().nullish().transform((v) => v ?? false),
  passcode: z.string().nullish().transform((v) => (v ?? '').trim()),
  expires_at: z.string().nullish(),
});
export type GeneratedShare = z.infer<typeof generatedShareSchema>;

const recordFields = {
  share_code: z.string(),
  share_type: z.string(),
  description: z.string().nullish().transform((v) => v ?? ''),
  sharer_name: z.string().nullish().transform((v) => v ?? ''),
  sharer_id: z.string().nullish().transform((v) => v ?? ''),
  enterprise_id: z.string().nullish().transform((v) => v ?? ''),
  source_from: z.string().nullish().transform((v) => v ?? ''),
  platform: z.string().nullish().transform((v) => v ?? ''),
  share_link: optionalText,
  expires_at: z.string().nullish(),
  original_filename: z.string().nullish(),
  content_type: z.string().nullish(),
  passcode_required: z.boolean().nullish().transform((v) => v ?? false),
  status: z.string().nullish().transform((v) => v ?? 'active'),
  created_at: z.string().nullish().transform((v) => v ?? ''),
  updated_at: z.string().nullish().transform((v) => v ?? ''),
};

/** `share_title` falls back to `title`, `file_size` to `size_bytes`. */
const withFallbacks = (v: unknown) => {
  if (typeof v !== 'object' || v === null) return v;
  const o = v as Record<string, unknown>;
  return { ...o, share_title: o.share_title ?? o.title ?? '', file_size: o.file_size ?? o.size_bytes ?? 0 };
};

export const shareRecordSchema = z.preprocess(withFallbacks, z.object({ ...recordFields, share_title: z.string(), file_size: count, passcode: z.string().nullish() }));
export type ShareRecord = z.infer<typeof shareRecordSchema>;
export const shareMetadataSchema = z.preprocess(withFallbacks, z.object({ ...recordFields, share_title: z.string(), file_size: count }));

export const sharePageSchema = z.object({
  page: z.number().int().positive(),
  size: z.number().int().nullish().transform((v) => v ?? 20),
  total: count,
  items: z.array(shareRecordSchema).nullish().transform((v) => v ?? []),
});

const updateDataSchema = z.preprocess(
  (v) => {
    if (typeof v !== 'object' || v === null) return v;
    const o = { ...(v as Record<string, unknown>) };
    if (o.share_title === undefined && o.title !== undefined) o.share_title = o.title;
    return o;
  },
  z.object({
    share_code: z.string(),
    expires_at: z.string().nullish(),
    updated_at: z.string().nullish().transform((v) => v ?? ''),
    share_title: z.string().optional(),
    description: z.string().optional(),
    passcode_required: z.boolean().optional(),
    passcode: z.string().nullish(),
  }),
);
const deleteDataSchema = z.object({ share_code: z.string(), deleted: z.boolean() });
const cancelDataSchema = z.object({ share_code: z.string(), canceled: z.boolean().optional(), status: z.literal('canceled').optional() });

export const uploadFileSchema = z.object({
  filename: z.string().min(1),
  content_type: z.string().nullish().transform((v) => v || 'text/html'),
  file_size: z.number().int().positive(),
  data_base64: z.string().min(1),
});

// ---- requests -------------------------------------------------------------------------------------------

export interface ShareGenerateRequest {
  share_type?: string;
  session_id?: string;
  file_path?: string;
  base_dir?: string;
  base_dirs?: string[];
  share_title?: string;
  description?: string;
  expires_at?: string;
  expires_days?: number | null;
  generate_passcode?: boolean;
  passcode?: string;
}

export interface CheckedShareRequest {
  share_type: ShareType;
  session_id?: string;
  file_path: string;
  base_dir?: string;
  base_dirs?: string[];
  share_title?: string;
  description?: string;
  expires_at?: string;
  expires_days?: number | null;
  generate_passcode: boolean;
  passcode?: string;
}

const GENERATE = 'shared resource generate request';

export function validateShareRequest(request: ShareGenerateRequest): CheckedShareRequest {
  const type = normalizeShareType(request.share_type);
  const filePath = requireShareText(request.file_path, `${GENERATE}.file_path`);
  const generatePasscode = request.generate_passcode !== false;
  const sessionId = type === 'html' ? requireShareText(request.session_id, `${GENERATE}.session_id`) : request.session_id?.trim() || undefined;
  if (type === 'html' && !isHtmlSharePath(filePath)) throw new Error(`Invalid ${GENERATE}.file_path: only HTML files can be shared`);
  if (type === 'skill' && !isSkillPackagePath(filePath)) throw new Error(`Invalid ${GENERATE}.file_path: only .skill or .zip packages can be shared`);
  const baseDirs = (request.base_dirs ?? []).map((d) => d.trim()).filter((d) => d !== '');
  const checked: CheckedShareRequest = {
    share_type: type,
    session_id: sessionId,
    file_path: filePath,
    base_dir: request.base_dir?.trim() || undefined,
    base_dirs: baseDirs.length > 0 ? baseDirs : undefined,
    share_title: request.share_title?.trim(),
    description: request.description?.trim(),
    expires_at: request.expires_at,
    expires_days: request.expires_days,
    generate_passcode: generatePasscode,
  };
  if (generatePasscode) checked.passcode = requireSharePasscode(request.passcode, `${GENERATE}.passcode`);
  return checked;
}

// ---- operations ---------------------------------------------------------------------------------------------

async function shareClient(): Promise<ServiceClient> {
  const env = await getServiceEnvironment();
  return createServiceClient({ baseUrl: env.trellis_domain, headerMode: 'connect_bearer' });
}

async function envelopeCall<T extends z.ZodType>(data: T, label: string, request: ServiceRequest, failureMessage: string) {
  const answer = await requestWithCredentialRetry(await shareClient(), request, { failureMessage, unwrapData: false, returnErrorEnvelope: true });
  return parse(envelope(data), answer, label);
}

const codePath = (code: string) => `${SHARE_BASE}/${encodeURIComponent(code)}`;
const typePath = (type: ShareType, tail: string) => `${SHARE_BASE}/${encodeURIComponent(type)}/${tail}`;

export function sharerDisplayName(): string {
  const info = readStoredTokens().userInfo;
  const name = userDisplayName(info);
  if (name) return name;
  const id = info?.user_id;
  return typeof id === 'string' ? id.trim() : '';
}

/** Decodes Base64 in slices of 8,192 characters. */
export function decodeBase64(data: string): Uint8Array {
  const clean = data.replace(/\s+/g, '');
  const parts: Uint8Array[] = [];
  let total = 0;
  const SLICE = 8192;
  for (let i = 0; i < clean.length; i += SLICE) {
    const binary = atob(clean.slice(i, i + SLICE));
    const bytes = new Uint8Array(binary.length);
    for (let j = 0; j < binary.length; j++) bytes[j] = binary.charCodeAt(j);
    parts.push(bytes);
    total += bytes.length;
  }
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export async function prepareShareUploadFile(request: { share_type: ShareType; session_id?: string; file_path: string; base_dir?: string; base_dirs?: string[] }) {
  return parse(uploadFileSchema, await invokeCommand('prepare_shared_resource_upload_file', { request }), 'prepared shared resource upload file');
}

export async function createShare(request: ShareGenerateRequest) {
  if (!isDesktopRuntime()) throw desktopOnlyError('shared resource generation');
  const checked = validateShareRequest(request);
  const file = await prepareShareUploadFile({
    share_type: checked.share_type,
    session_id: checked.session_id,
    file_path: checked.file_path,
    base_dir: checked.base_dir,
    base_dirs: checked.base_dirs,
  });
  const form = new FormData();
  form.append('file', new Blob([decodeBase64(file.data_base64) as BlobPart], { type: file.content_type || 'text/html' }), file.filename);
  form.append('title', checked.share_title ?? '');
  form.append('description', checked.description ?? '');
  form.append('sharer_name', sharerDisplayName());
  form.append('generate_passcode', checked.generate_passcode ? 'true' : 'false');
  if (checked.expires_days !== undefined && checked.expires_days !== null) form.append('expires_days', String(checked.expires_days));
  if (checked.generate_passcode && checked.passcode) form.append('passcode', checked.passcode);
  return envelopeCall(generatedShareSchema, 'shared resource generate response', { method: 'POST', path: typePath(checked.share_type, 'generate'), data: form, timeoutMs: GENERATE_TIMEOUT_MS }, 'Failed to generate shared resource');
}

export interface ShareListQuery {
  share_type?: string;
  keyword?: string | null;
  status?: string | null;
  page?: number;
  size?: number;
}

export function normalizeListQuery(query: ShareListQuery) {
  const intOr = (v: unknown, fallback: number) => (typeof v === 'number' && Number.isFinite(v) ? Math.trunc(v) : fallback);
  const keyword = query.keyword?.trim() || null;
  const status = query.status === 'active' || query.status === 'deleted' || query.status === 'canceled' ? query.status : null;
  return {
    share_type: normalizeShareType(query.share_type),
    keyword,
    status,
    page: Math.max(1, intOr(query.page, 1)),
    size: Math.min(100, Math.max(1, intOr(query.size, 20))),
  };
}

export async function listShares(query: ShareListQuery) {
  const q = normalizeListQuery(query);
  if (!isDesktopRuntime()) {
    return { status: true, error_code: 0, error_msg: undefined, error_params: {}, data: { page: q.page, size: q.size, total: 0, items: [] as ShareRecord[] } };
  }
  return envelopeCall(
    sharePageSchema,
    'shared resource list response',
    { method: 'POST', path: typePath(q.share_type, 'list'), data: { keyword: q.keyword ?? '', status: q.status ?? '', page: q.page, size: q.size }, timeoutMs: LIST_TIMEOUT_MS },
    'Failed to list shared resources',
  );
}

export async function getShareMetadata(shareCode: string) {
  const code = requireShareText(shareCode, 'file share metadata request.share_code');
  return envelopeCall(shareMetadataSchema, 'file share public metadata response', { path: codePath(code), timeoutMs: LIST_TIMEOUT_MS }, 'Failed to load shared file metadata');
}

/** The share's file; a refused download raises an ApiError with the service's code. */
export async function downloadShareContent(shareCode: string, passcode?: string | null): Promise<ArrayBuffer> {
  const code = requireShareText(shareCode, 'file share content request.share_code');
  const failure = 'Failed to download shared file';
  const client = await shareClient();
  const secret = passcode?.trim();
  const request: ServiceRequest = {
    path: `${codePath(code)}/content`,
    responseType: 'binary',
    timeoutMs: GENERATE_TIMEOUT_MS,
    ...(secret ? { headers: { 'x-share-passcode': secret } } : {}),
  };
  let answer = await client.send(request);
  if ((answer.status === 401 || answer.status === 403) && answer.source === 'lumetra_access_key') answer = await client.send(request, { forceRefresh: true });
  const body = answer.body instanceof ArrayBuffer ? answer.body : new ArrayBuffer(0);
  const media = (answer.contentType ?? '').split(';')[0].trim().toLowerCase();
  const readable = media.includes('json') || media === 'text/plain' || body.byteLength <= ERROR_BODY_LIMIT;
  if (readable) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(new TextDecoder().decode(body));
    } catch {
      parsed = undefined;
    }
    const refused = envelope(z.unknown()).safeParse(parsed);
    if (refused.success && refused.data.status === false) {
      throw new ApiError(refused.data.error_msg ?? failure, { code: refused.data.error_code, httpStatus: answer.status, credentialSource: answer.source });
    }
  }
  if (answer.status < 200 || answer.status > 299) throw new ApiError(`${failure}: ${answer.status}`, { httpStatus: answer.status, credentialSource: answer.source });
  return body;
}

export interface ShareUpdateRequest {
  share_code: string;
  share_title?: string;
  description?: string;
  expires_days?: number | null;
  generate_passcode?: boolean;
  passcode?: string | null;
}

export async function updateShare(request: ShareUpdateRequest) {
  const code = requireShareText(request.share_code, 'shared resource update request.share_code');
  const payload: Record<string, unknown> = {};
  if (request.share_title !== undefined) payload.title = request.share_title.trim();
  if (request.description !== undefined) payload.description = request.description.trim();
  if ('expires_days' in request) payload.expires_days = request.expires_days ?? null;
  if (typeof request.generate_passcode === 'boolean') payload.generate_passcode = request.generate_passcode;
  if ('passcode' in request && request.generate_passcode !== true) {
    const trimmed = (request.passcode ?? '').trim();
    payload.passcode = requireSharePasscode(trimmed, 'shared resource update request.passcode') ?? '';
  }
  return envelopeCall(updateDataSchema, 'shared resource update response', { method: 'PUT', path: codePath(code), data: payload, timeoutMs: CHANGE_TIMEOUT_MS }, 'Failed to update shared resource');
}

export async function deleteShare(shareCode: string) {
  const code = requireShareText(shareCode, 'shared resource delete request.share_code');
  return envelopeCall(deleteDataSchema, 'shared resource delete response', { method: 'DELETE', path: codePath(code), timeoutMs: CHANGE_TIMEOUT_MS }, 'Failed to delete shared resource');
}

export async function cancelShare(shareCode: string) {
  const code = requireShareText(shareCode, 'shared resource cancel request.share_code');
  return envelopeCall(cancelDataSchema, 'shared resource cancel response', { method: 'POST', path: `${codePath(code)}/cancel`, timeoutMs: CHANGE_TIMEOUT_MS }, 'Failed to cancel shared resource');
}

// ---- texts -------------------------------------------------------------------------------------------------

export function formatShareDetails(
  input: { shareType: string; title?: string; sharerName?: string; shareLink: string; passcode?: string; expiryText: string },
  language: UiLanguage,
): string | null {
  const link = input.shareLink.trim();
  if (link === '') return null;
  const skill = normalizeShareType(input.shareType) === 'skill';
  const title = (input.title ?? '').trim();
  const who = (input.sharerName ?? '').trim();
  const intro = pickText3(
    language,
    `分享详情：${who || '有人'}与你分享了${skill ? '一个技能' : '一个网页'}${title ? `「${title}」` : ''}。`,
    `Share details: ${who || 'Someone'} shared ${skill ? 'a skill' : 'a web page'}${title ? ` "${title}"` : ''} with you.`,
    `共有の詳細: ${who || '誰か'}が${skill ? 'スキル' : 'Webページ'}${title ? `「${title}」` : ''}を共有しました。`,
  );
  const passcode = (input.passcode ?? '').trim() || pickText3(language, '无密码', 'No password', 'パスワードなし');
  return [
    intro,
    `${pickText3(language, '分享链接：', 'Share link: ', '共有リンク: ')}${link}`,
    `${pickText3(language, '访问密码：', 'Passcode: ', 'パスコード: ')}${passcode}`,
    `${pickText3(language, '有效期：', 'Validity: ', '有効期限: ')}${input.expiryText}`,
  ].join('\n');
}

export async function copyTextToClipboard(text: string): Promise<void> {
  let first: unknown = null;
  try {
    if (!navigator.clipboard?.writeText) throw new Error('Clipboard copy failed');
    await navigator.clipboard.writeText(text);
    return;
  } catch (error) {
    first = error;
  }
  const area = document.createElement('textarea');
  area.value = text;
  area.readOnly = true;
  area.setAttribute('aria-hidden', 'true');
  Object.assign(area.style, { position: 'fixed', top: '-10000px', left: '-10000px', opacity: '0' });
  document.body.appendChild(area);
  let copied = false;
  try {
    area.focus();
    area.select();
    copied = typeof document.execCommand === 'function' && document.execCommand('copy');
  } finally {
    area.remove();
  }
  if (!copied) throw first instanceof Error ? first : new Error('Clipboard copy failed');
}

// ---- telemetry -----------------------------------------------------------------------------------------------

const dropEmpty = (properties: Record<string, unknown>) =>
  Object.fromEntries(Object.entries(properties).filter(([, v]) => v !== undefined && v !== ''));

export interface ShareEventFields {
  shareType?: string;
  status?: string;
  sourceSurface?: string;
  skillName?: string;
  skillAuthor?: string;
  passcodeRequired?: boolean;
  expiresDays?: number | null;
  sessionId?: string;
  failureStage?: string;
}

export function shareEventProperties(fields: ShareEventFields): Record<string, unknown> {
  const props: Record<string, unknown> = dropEmpty({
    share_type: normalizeShareType(fields.shareType),
    status: fields.status,
    source_surface: fields.sourceSurface,
    skill_name: fields.skillName,
    skill_author: fields.skillAuthor,
    passcode_required: typeof fields.passcodeRequired === 'boolean' ? fields.passcodeRequired : undefined,
    session_id: fields.sessionId,
    failure_stage: fields.failureStage,
  });
  // No expiry is sent as null; an absent field stays absent.
  if ('expiresDays' in fields) props.expires_days = typeof fields.expiresDays === 'number' ? fields.expiresDays : null;
  return props;
}

export const trackShareEvent = (eventName: string, fields: ShareEventFields) => void trackUiEvent(eventName, shareEventProperties(fields));

export function trackSkillImportEvent(eventName: string, fields: Record<string, unknown>): void {
  void trackUiEvent(eventName, dropEmpty(fields));
}

export function trackSkillExportEvent(eventName: string, fields: Record<string, unknown>): void {
  void trackUiEvent(eventName, dropEmpty(fields));
}
