// UI languages and the choice of a text by language.

export type UiLanguage = 'zh' | 'en' | 'ja';

/** The languages in the order every list shows them. */
export const UI_LANGUAGES: readonly UiLanguage[] = ['zh', 'en', 'ja'];

export interface LocalizedText {
  zh: string;
  en: string;
  ja: string;
}

const NAMES: Record<UiLanguage, string> = { zh: '中文', en: 'English', ja: '日本語' };
const LOCALE_TAGS: Record<UiLanguage, string> = { zh: 'zh-CN', en: 'en-US', ja: 'ja-JP' };

export function pickText(language: UiLanguage, texts: LocalizedText): string {
  return texts[language];
}

/** A count and its noun in English, agreeing in number: "1 tool call", "2 tool calls". */
export function countOf(count: number, singular: string, plural = `${singular}s`): string {
  return `${count} ${count === 1 ? singular : plural}`;
}

export function pickText3(language: UiLanguage, zh: string, en: string, ja: string): string {
  return language === 'zh' ? zh : language === 'ja' ? ja : en;
}

export function isUiLanguage(value: unknown): value is UiLanguage {
  return value === 'zh' || value === 'en' || value === 'ja';
}

/** A locale string ("zh-TW", "ja-JP", "fr") to a UI language; en for anything else. */
export function normalizeUiLanguage(locale: string | null | undefined): UiLanguage {
  const lower = (locale ?? '').toLowerCase();
  if (lower.startsWith('zh')) return 'zh';
  if (lower.startsWith('ja')) return 'ja';
  return 'en';
}

export function uiLanguageName(language: UiLanguage): string {
  return NAMES[language];
}

export function uiLanguageLocaleTag(language: UiLanguage): string {
  return LOCALE_TAGS[language];
}
