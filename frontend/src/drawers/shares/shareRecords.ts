// The rules of a share record row and of its settings dialog: texts, which menu entries a
// record offers, and the patch of only what the user changed.
import { formatExpiryDate } from '../../app/share/ShareDialog';
import { formatShareDetails, isValidSharePasscode, type ShareRecord } from '../../app/share/shareClient';
import { pickText3, type UiLanguage } from '../../shared/language';

export const SHARE_PAGE_SIZE = 20;

export const shareDisplayTitle = (r: Pick<ShareRecord, 'share_title' | 'original_filename' | 'share_code'>) =>
  r.share_title?.trim() || r.original_filename?.trim() || r.share_code;

type Texts = [zh: string, en: string, ja: string];

const STATUS_TEXT: Record<string, Texts> = {
  active: ['已发布', 'Published', '公開中'],
  canceled: ['已取消', 'Canceled', '非公開'],
  deleted: ['已删除', 'Deleted', '削除済み'],
  outdated: ['已过期', 'Expired', '期限切れ'],
};
export const shareStatusText = (status: string, language: UiLanguage) => (STATUS_TEXT[status] ? pickText3(language, ...STATUS_TEXT[status]) : status);

export const sharePasscodeText = (passcode: string | null | undefined, language: UiLanguage) =>
  (passcode ?? '').trim() ? `${pickText3(language, '访问码', 'Password', 'パスコード')}: ${(passcode ?? '').trim()}` : pickText3(language, '无访问码', 'No password', 'パスコードなし');

const indefinitelyText = (language: UiLanguage) => pickText3(language, '永久有效', 'Valid indefinitely', '無期限');

export const shareValidityText = (r: Pick<ShareRecord, 'expires_at'>, language: UiLanguage) =>
  r.expires_at?.trim() ? `${pickText3(language, '有效期至', 'Valid Until', '有効期限')}: ${formatExpiryDate(r.expires_at, language)}` : indefinitelyText(language);

/** The creation date, always year first (the year-first form is the non-English expiry form). */
export function shareCreatedText(text: string | null | undefined): string {
  const trimmed = (text ?? '').trim();
  return trimmed === '' ? '--' : formatExpiryDate(trimmed, 'zh');
}

export function shareSizeText(bytes: unknown): string {
  let n = typeof bytes === 'number' && Number.isFinite(bytes) ? bytes : 0;
  if (n <= 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB'];
  let unit = 0;
  while (n >= 1024 && unit < units.length - 1) {
    n /= 1024;
    unit++;
  }
  return `${unit === 0 || n >= 10 ? Math.round(n) : n.toFixed(1)} ${units[unit]}`;
}

export const isHtmlShareRecord = (r: Pick<ShareRecord, 'content_type' | 'original_filename'>) =>
  (r.content_type ?? '').toLowerCase().includes('html') || /\.html?$/i.test(r.original_filename ?? '');

export interface ShareMenuState {
  editSettings: boolean;
  /** The last entry: unpublish, delete or none, and whether it can be chosen. */
  last: { kind: 'unpublish' | 'delete'; enabled: boolean } | null;
}

export function shareMenuState(r: Pick<ShareRecord, 'status'>, mutating: boolean): ShareMenuState {
  const editable = r.status === 'active' || r.status === 'outdated';
  let last: ShareMenuState['last'] = null;
  if (editable) last = { kind: 'unpublish', enabled: !mutating && r.status === 'active' };
  else if (r.status === 'canceled') last = { kind: 'delete', enabled: !mutating };
  return { editSettings: editable && !mutating, last };
}

export function buildShareDetailsText(r: ShareRecord, language: UiLanguage): string | null {
  if (!(r.share_link ?? '').trim()) return null;
  return formatShareDetails(
    {
      shareType: r.share_type,
      title: shareDisplayTitle(r),
      sharerName: r.sharer_name,
      shareLink: r.share_link ?? '',
      passcode: r.passcode ?? '',
      expiryText: r.expires_at?.trim() ? formatExpiryDate(r.expires_at, language) : indefinitelyText(language),
    },
    language,
  );
}

// ---- settings dialog ---------------------------------------------------------------------------

export type SettingsExpiry = 'keep' | 'none' | '7' | '14' | '30' | '90';
export function settingsExpiryOptions(language: UiLanguage): { value: SettingsExpiry; label: string }[] {
  const days = (n: number) => pickText3(language, `${n} 天`, `${n} days`, `${n} 日`);
  return [
    { value: 'keep', label: pickText3(language, '保持当前', 'Keep current', '今のまま') },
    { value: 'none', label: pickText3(language, '永不过期', 'Never expires', '無期限') },
    { value: '7', label: days(7) },
    { value: '14', label: days(14) },
    { value: '30', label: days(30) },
    { value: '90', label: days(90) },
  ];
}

export interface ShareSettingsForm {
  title: string;
  description: string;
  expiry: SettingsExpiry;
  passcodeMode: 'required' | 'none';
  passcode: string;
}

export interface ShareSettingsPatch {
  share_title?: string;
  description?: string;
  expires_days?: number | null;
  passcode?: string;
}

export function initialShareSettings(r: ShareRecord): ShareSettingsForm {
  const current = (r.passcode ?? '').trim();
  return { title: shareDisplayTitle(r), description: (r.description ?? '').trim(), expiry: 'keep', passcodeMode: current ? 'required' : 'none', passcode: current };
}

/** Switching the passcode mode: "none" empties the field, "required" brings the current passcode back. */
export function switchPasscodeMode(form: ShareSettingsForm, mode: 'required' | 'none', r: ShareRecord): ShareSettingsForm {
  return { ...form, passcodeMode: mode, passcode: mode === 'none' ? '' : (r.passcode ?? '').trim() };
}

export interface SettingsCheck {
  patch: ShareSettingsPatch;
  passcodeError: boolean;
  canSave: boolean;
}

export function checkShareSettings(form: ShareSettingsForm, r: ShareRecord): SettingsCheck {
  const initial = initialShareSettings(r);
  const patch: ShareSettingsPatch = {};
  const title = form.title.trim();
  if (title !== initial.title.trim()) patch.share_title = title;
  if (form.description.trim() !== initial.description) patch.description = form.description.trim();
  if (form.expiry !== 'keep') patch.expires_days = form.expiry === 'none' ? null : Number(form.expiry);
  const passcodeChanged = form.passcodeMode !== initial.passcodeMode || (form.passcodeMode === 'required' && form.passcode !== initial.passcode);
  let passcodeError = false;
  if (passcodeChanged) {
    if (form.passcodeMode === 'required') {
      passcodeError = !isValidSharePasscode(form.passcode);
      patch.passcode = form.passcode;
    } else patch.passcode = '';
  }
  return { patch, passcodeError, canSave: title !== '' && Object.keys(patch).length > 0 && !passcodeError };
}
