// Texts of the conversation list: relative times and shown titles.
import { pickText3, uiLanguageLocaleTag, type UiLanguage } from '../../shared/language';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

export function relativeTimeText(timestamp: number, language: UiLanguage, now = Date.now()): string {
  const age = Math.max(0, now - timestamp);
  if (age < MINUTE) return pickText3(language, '刚刚', 'Just now', 'たった今');
  if (age < HOUR) return `${Math.floor(age / MINUTE)}m`;
  if (age < DAY) return `${Math.floor(age / HOUR)}h`;
  if (age < 7 * DAY) return `${Math.floor(age / DAY)}d`;
  return new Date(timestamp).toLocaleDateString(uiLanguageLocaleTag(language), { month: 'short', day: 'numeric' });
}

const PLACEHOLDER_TITLES = new Set(['New Task', 'New Chat', 'New session']);

export function conversationTitle(title: string | null | undefined, language: UiLanguage): string {
  const trimmed = (title ?? '').trim();
  return trimmed === '' || PLACEHOLDER_TITLES.has(trimmed) ? pickText3(language, '新任务', 'New Task', '新しいタスク') : (title ?? '');
}

/** The "More" button's text; none when everything matched is shown. */
export function moreButtonText(displayed: number, matched: number, language: UiLanguage): string | null {
  return displayed < matched ? `${pickText3(language, '更多', 'More', 'さらに表示')} (${displayed}/${matched})` : null;
}

export const VISIBLE_STEP = 10;
export const SESSION_REFRESH_MS = 2_000;
