// The rules of a share record row and of its settings dialog: texts, which menu entries a
// record offers, and the patch of only what the user changed.
import { formatExpiryDate } from '../../app/share/ShareDialog';
import { formatShareDetails, isValidSharePasscode, type ShareRecord } from '../../app/share/shareClient';
import type { UiLanguage } from '../../shared/language';

export const SHARE_PAGE_SIZE = 20;

export const shareDisplayTitle = (r: Pick<ShareRecord, 'share_title' | 'original_filename' | 'share_code'>) =>
  r.share_title?.trim() || r.original_filename?.trim() || r.share_code;

const STATUS_TEXT: Record<string, string> = { active: 'Published', canceled: 'Canceled', deleted: 'Deleted', outdated: 'Expired' };
export const shareStatusText = (status: string) => STATUS_TEXT[status] ?? status;

export const sharePasscodeText = (passcode: string | null | undefined) => ((passcode ?? '').trim() ? `Password: ${(passcode ?? '').trim()}` : 'No password');

export const shareValidityText = (r: Pick<ShareRecord, 'expires_at'>, language: UiLanguage) =>
  r.expires_at?.trim() ? `Valid Until: ${formatExpiryDate(r.expires_at, language)}` : 'Valid indefinitely';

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
      expiryText: r.expires_at?.trim() ? formatExpiryDate(r.expires_at, language) : 'Valid indefinitely',
    },
    language,
  );
}

// ---- settings dialog ---------------------------------------------------------------------------

export type SettingsExpiry = 'keep' | 'none' | '7' | '14' | '30' | '90';
export const SETTINGS_EXPIRY_OPTIONS: { value: SettingsExpiry; label: string }[] = [
  { value: 'keep', label: 'Keep current' },
  { value: 'none', label: 'Never expires' },
  { value: '7', label: '7 days' },
  { value: '14', label: '14 days' },
  { value: '30', label: '30 days' },
  { value: '90', label: '90 days' },
];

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
