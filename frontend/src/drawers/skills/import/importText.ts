// Texts and names of a skill package import: the message a failed step shows (with the package
// issue a core error may carry, which enables the automatic repair), the texts for what the
// link parser rejects, and the file name of a downloaded package.
import { SkillImportInputError, type SkillImportInputErrorCode } from '../../../app/deepLinks';
import { errorMessageOf } from '../../../shared/errors';
import { pickText3, type UiLanguage } from '../../../shared/language';

export interface SkillPackageIssue {
  kind: string;
  failing_path: string;
  hint: string;
  repair_kind?: string;
  suggested_path?: string;
  reason?: string;
}

export interface ImportErrorText {
  message: string;
  issue: SkillPackageIssue | null;
}

export type ImportErrorContext = 'default' | 'open_platform';

type Texts = [zh: string, en: string, ja: string];

const INVALID_PACKAGE: Texts = ['下载的内容不是有效的技能包。', 'The downloaded content is not a valid skill package.', 'ダウンロードした内容は有効なスキルパッケージではありません。'];

// Codes whose own wording is only for developers: the step's fallback is shown instead.
const FALLBACK_CODES = new Set([
  'SHARED_SKILL_IMPORT_BASE64_INVALID',
  'SHARED_SKILL_IMPORT_DEST_INVALID',
  'SHARED_SKILL_IMPORT_DIR_CREATE_FAILED',
  'SHARED_SKILL_IMPORT_WRITE_FAILED',
  'SHARED_SKILL_IMPORT_ACTIVATE_FAILED',
  'SHARED_SKILL_IMPORT_FILENAME_REQUIRED',
  'SHARED_SKILL_IMPORT_FILENAME_INVALID',
  'SHARED_SKILL_IMPORT_SHARE_CODE_REQUIRED',
  'SHARED_SKILL_IMPORT_SHARE_CODE_INVALID',
]);

const CODE_TEXTS: Record<string, Texts> = {
  SHARED_SKILL_IMPORT_CONTENT_TYPE_UNSUPPORTED: INVALID_PACKAGE,
  SHARED_SKILL_IMPORT_FILE_TYPE_UNSUPPORTED: INVALID_PACKAGE,
  SHARED_RESOURCE_SKILL_PACKAGE_ZIP_INVALID: INVALID_PACKAGE,
  SHARED_SKILL_IMPORT_FILE_EMPTY: ['下载的技能包是空的。', 'The downloaded skill package is empty.', 'ダウンロードしたスキルパッケージは空です。'],
  SHARED_SKILL_IMPORT_FILE_TOO_LARGE: ['技能包超过 20 MB，无法安装。', 'The skill package is larger than 20 MB and cannot be installed.', 'スキルパッケージが 20 MB を超えているため、インストールできません。'],
  SHARED_RESOURCE_SKILL_PACKAGE_SKILL_MD_REQUIRED: ['技能包缺少 SKILL.md，无法安装。', 'The skill package is missing SKILL.md and cannot be installed.', 'スキルパッケージに SKILL.md がないため、インストールできません。'],
  SHARED_RESOURCE_SKILL_PACKAGE_PATH_FORBIDDEN: ['技能包包含不安全的路径，无法安装。', 'The skill package contains unsafe paths and cannot be installed.', 'スキルパッケージに安全でないパスがあるため、インストールできません。'],
};

const textField = (record: Record<string, unknown>, key: string) => {
  const value = record[key];
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : '';
};

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

// The core may send a JSON object as the whole text or after a "CODE:" prefix.
function embeddedObject(raw: string): Record<string, unknown> | null {
  const whole = parseObject(raw);
  if (whole) return whole;
  const colon = raw.indexOf(':');
  return colon >= 0 ? parseObject(raw.slice(colon + 1).trim()) : null;
}

function issueOf(record: Record<string, unknown>): SkillPackageIssue | null {
  const kind = textField(record, 'kind');
  const failingPath = textField(record, 'failing_path');
  const hint = textField(record, 'hint');
  if (!kind || !failingPath || !hint) return null;
  const issue: SkillPackageIssue = { kind, failing_path: failingPath, hint };
  for (const key of ['repair_kind', 'suggested_path', 'reason'] as const) {
    const value = textField(record, key);
    if (value) issue[key] = value;
  }
  return issue;
}

const httpStatusOf = (error: unknown): number | null => {
  if (error === null || typeof error !== 'object') return null;
  const { httpStatus, status } = error as { httpStatus?: unknown; status?: unknown };
  if (typeof httpStatus === 'number') return httpStatus;
  return typeof status === 'number' ? status : null;
};

const codeOf = (text: string) => {
  const colon = text.indexOf(':');
  return (colon >= 0 ? text.slice(0, colon) : text).trim();
};

export function importErrorText(error: unknown, fallback: string, language: UiLanguage, context: ImportErrorContext = 'default'): ImportErrorText {
  const t = (texts: Texts) => pickText3(language, ...texts);
  const raw = errorMessageOf(error).trim();
  let message = raw || fallback;
  let issue: SkillPackageIssue | null = null;
  const record = raw ? embeddedObject(raw) : null;
  if (record) {
    message = textField(record, 'hint') || textField(record, 'reason') || raw;
    issue = issueOf(record);
  }
  if (context === 'open_platform' && httpStatusOf(error) === 404) {
    return { message: t(['该开放平台技能不存在或已下架。', 'The Open Platform skill does not exist or is no longer available.', 'この Open Platform のスキルは存在しないか、もう提供されていません。']), issue };
  }
  const lower = `${message}\n${raw}`.toLowerCase();
  if (lower.includes('invalid marketplace skill detail response') || lower.includes('failed to load marketplace skill metadata')) {
    return { message: t(['无法获取该开放平台技能的详情，暂时无法安装。', 'The Open Platform skill details are unavailable, so it cannot be installed right now.', 'この Open Platform のスキルの詳細を取得できないため、今はインストールできません。']), issue };
  }
  if (lower.includes('failed to download marketplace skill package')) {
    return { message: t(['下载开放平台技能包失败，请稍后重试。', 'Failed to download the Open Platform skill package. Try again later.', 'Open Platform のスキルパッケージをダウンロードできませんでした。しばらくしてからもう一度お試しください。']), issue };
  }
  const code = codeOf(raw || message);
  if (FALLBACK_CODES.has(code)) return { message: fallback, issue };
  if (CODE_TEXTS[code]) return { message: t(CODE_TEXTS[code]), issue };
  return { message: message || fallback, issue };
}

export const OPEN_PLATFORM_GUIDE_PATH = '/marketplace/agent-skills';

export function openPlatformGuideAddress(openDomain: string | null | undefined): string {
  const domain = (openDomain ?? '').trim().replace(/\/+$/, '');
  return domain ? `${domain}${OPEN_PLATFORM_GUIDE_PATH}` : `{open_domain}${OPEN_PLATFORM_GUIDE_PATH}`;
}

const INPUT_TEXTS: Record<Exclude<SkillImportInputErrorCode, 'SKILL_IMPORT_MARKETPLACE_LINK_INVALID'>, Texts> = {
  SKILL_IMPORT_INPUT_REQUIRED: ['请输入分享链接、分享码、安装链接或开放平台技能页面链接。', 'Enter a share link, share code, install link, or Open Platform skill page link.', '共有リンク、共有コード、インストールリンク、または Open Platform のスキルページのリンクを入力してください。'],
  SKILL_IMPORT_INPUT_INVALID: ['请输入有效的分享链接、分享码、安装链接或开放平台技能页面链接。', 'Enter a valid share link, share code, install link, or Open Platform skill page link.', '有効な共有リンク、共有コード、インストールリンク、または Open Platform のスキルページのリンクを入力してください。'],
  SKILL_IMPORT_DEEP_LINK_UNSUPPORTED: ['仅支持 halvet-desktop://skill/install 安装链接。', 'Only halvet-desktop://skill/install install links are supported.', '使えるインストールリンクは halvet-desktop://skill/install だけです。'],
  SKILL_IMPORT_DEEP_LINK_MISSING_SHARE_CODE: ['安装链接缺少 id 或 share_code。', 'The install link is missing id or share_code.', 'インストールリンクに id または share_code がありません。'],
  SKILL_IMPORT_SHARED_LINK_MISSING_SHARE_CODE: ['分享链接缺少 share_code；开放平台技能请粘贴完整的技能页面链接。', 'The share link is missing share_code; for Open Platform skills, paste the full skill page link.', '共有リンクに share_code がありません。Open Platform のスキルはページのリンクをそのまま貼り付けてください。'],
  SKILL_IMPORT_NOT_SHARED_LINK: ['此链接不是技能分享链接。', 'This link is not a shared skill link.', 'このリンクはスキルの共有リンクではありません。'],
};

// The link dialog's text for a rejected input; the guide address names the example page.
export function importInputErrorText(error: unknown, guideAddress: string, language: UiLanguage): string {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  if (error instanceof SkillImportInputError) {
    if (error.code === 'SKILL_IMPORT_MARKETPLACE_LINK_INVALID') {
      return t(
        `开放平台技能页面链接必须包含 /marketplace/agent-skills/<slug>，例如 ${guideAddress}/<slug>。`,
        `Open Platform skill page links must include /marketplace/agent-skills/<slug>, for example ${guideAddress}/<slug>.`,
        `Open Platform のスキルページのリンクには /marketplace/agent-skills/<slug> が必要です（例：${guideAddress}/<slug>）。`,
      );
    }
    return pickText3(language, ...INPUT_TEXTS[error.code]);
  }
  return errorMessageOf(error).trim() || t('请输入有效的分享链接、share_code 或技能市场页面链接。', 'Enter a valid share link, share_code, or marketplace skill page link.', '有効な共有リンク、share_code、またはマーケットのスキルページのリンクを入力してください。');
}

const unquote = (value: string) => {
  const text = value.trim();
  return text.length >= 2 && text.startsWith('"') && text.endsWith('"') ? text.slice(1, -1) : text;
};

// Parameters of a Content-Disposition header, split on ";" outside quotes.
function dispositionParams(header: string): Map<string, string> {
  const params = new Map<string, string>();
  let current = '';
  let quoted = false;
  const flush = () => {
    const eq = current.indexOf('=');
    if (eq > 0) params.set(current.slice(0, eq).trim().toLowerCase(), current.slice(eq + 1).trim());
    current = '';
  };
  for (let i = 0; i < header.length; i += 1) {
    const ch = header[i];
    if (ch === '\\' && quoted && i + 1 < header.length) {
      current += ch + header[i + 1];
      i += 1;
    } else if (ch === '"') {
      quoted = !quoted;
      current += ch;
    } else if (ch === ';' && !quoted) {
      flush();
    } else {
      current += ch;
    }
  }
  flush();
  return params;
}

// The file name a download names; `filename*` (RFC 5987) wins over `filename`.
export function dispositionFileName(header: string | null | undefined): string {
  const params = dispositionParams(header ?? '');
  const extended = params.get('filename*');
  if (extended !== undefined) {
    const value = unquote(extended);
    const prefix = value.match(/^[^']*'[^']*'/);
    const encoded = prefix ? value.slice(prefix[0].length) : value;
    try {
      return decodeURIComponent(encoded);
    } catch {
      return encoded;
    }
  }
  const plain = params.get('filename');
  return plain === undefined ? '' : unquote(plain).replace(/\\(.)/g, '$1');
}

// eslint-disable-next-line no-control-regex
const cleanPackageName = (name: string) => name.replace(/[/\\]+/g, '-').replace(/[\u0000-\u001f\u007f]/g, '').trim();

// A downloaded package's name, safe to stage: no separators or control characters, and a
// package extension.
export function sanitizePackageFileName(name: string, skillName?: string | null): string {
  const base = cleanPackageName(name) || `${cleanPackageName(skillName ?? '') || 'marketplace-skill'}.zip`;
  return /\.(skill|zip)$/i.test(base) ? base : `${base}.zip`;
}

export function conflictText(conflict: { kind: string; message: string }, targetName: string, language: UiLanguage): string {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  if (conflict.kind === 'USER_SKILL_EXISTS') return t(`用户技能“${targetName}”已存在，安装时可以替换。`, `User skill "${targetName}" already exists and can be replaced during install.`, `ユーザースキル「${targetName}」はすでにあり、インストール時に置き換えられます。`);
  if (conflict.kind === 'OFFICIAL_NAME_RESERVED') return t(`官方技能“${targetName}”已存在，不能被导入的技能包替换。`, `Official skill "${targetName}" already exists and cannot be replaced by an imported package.`, `公式スキル「${targetName}」はすでにあり、取り込んだパッケージでは置き換えられません。`);
  return conflict.message;
}

export function warningText(warning: { kind: string; message: string; entries?: readonly string[] }, uiLanguage: string): string {
  const language: UiLanguage = uiLanguage.startsWith('zh') ? 'zh' : uiLanguage.startsWith('ja') ? 'ja' : 'en';
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const entries = warning.entries?.length ? warning.entries.join(language === 'en' ? ', ' : '\u3001') : t('未知', 'unknown', '不明');
  if (warning.kind === 'NON_CANONICAL_PACKAGE_ROOTS') {
    return t(
      `兼容性提示：已保留位于 ${entries} 的非标准技能包内容。Halvet 导入时允许这些额外的根目录而不拒绝该包，但只有 SKILL.md、skill.manifest.json、references/、scripts/ 和 assets/ 是正式管理的根目录。`,
      `Compatibility note: preserved non-canonical package content at ${entries}. Halvet allows these extra roots during import instead of rejecting the package, but only SKILL.md, skill.manifest.json, references/, scripts/, and assets/ are first-class managed roots.`,
      `互換性の注意：${entries} にある標準外のパッケージ内容を残しました。Halvet は取り込み時にこれらの追加ルートを拒否せず受け入れますが、正式に管理するのは SKILL.md、skill.manifest.json、references/、scripts/、assets/ だけです。`,
    );
  }
  if (warning.kind === 'SCRIPT_LIKE_FILES_OUTSIDE_SCRIPTS') {
    return t(
      `安全提示：在 ${entries} 下发现 scripts/ 之外的类脚本文件。为兼容已保留它们，但 Halvet 不把这些位置视为正式的辅助脚本目录。`,
      `Safety note: detected script-like files outside scripts/ under ${entries}. They were kept for compatibility, but Halvet does not treat those locations as canonical helper-script roots.`,
      `安全の注意：${entries} の scripts/ の外にスクリプトらしいファイルがあります。互換性のため残しましたが、Halvet はこれらの場所を正式な補助スクリプトの置き場とは見なしません。`,
    );
  }
  return warning.message;
}
