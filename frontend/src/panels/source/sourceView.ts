// What the source reference panel shows of one cited source: the core's registered detail
// wins over the answer's own sources list; intermediate records point on to a citable source.
import { normalizeSourceId, type SourceEntry } from '../../app/answer/answerText';
import { pickText3, type UiLanguage } from '../../shared/language';

export interface SourceDetail {
  id?: unknown;
  is_intermediate?: unknown;
  related_source_ids?: unknown;
  source_title?: unknown;
  patent_number?: unknown;
  source_id?: unknown;
  source_type?: unknown;
  claim?: unknown;
  url_or_path?: unknown;
  locator?: unknown;
  confidence?: unknown;
  retrieved_at?: unknown;
  request_id?: unknown;
  step?: unknown;
}

const PLACEHOLDERS = new Set(['n/a', 'na', 'null', 'undefined', 'none', '-', '未标注']);

/** A text that says something: non-empty after trimming and not a placeholder word. */
export function cleanText(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  const trimmed = value.trim();
  if (trimmed === '' || PLACEHOLDERS.has(trimmed.toLowerCase())) return undefined;
  return trimmed;
}

export function confidenceText(value: unknown): string | undefined {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? `${Math.round(value * 100)}%` : undefined;
}

/** The panel's id for a marker: "S" and a number, else the text trimmed in capitals. */
export function currentSourceId(sourceId: string): string {
  return normalizeSourceId(sourceId) ?? sourceId.trim().toUpperCase();
}

export interface SourceViewModel {
  intermediate: boolean;
  relatedIds: string[];
  title?: string;
  type?: string;
  summary?: string;
  target?: string;
  locator?: string;
  raw?: string;
  advanced: { label: string; value: string }[];
  showCore: boolean;
}

export function buildSourceView(detail: SourceDetail | null, inline: SourceEntry | undefined, language: UiLanguage = 'en'): SourceViewModel {
  const t = (zh: string, en: string, ja: string) => pickText3(language, zh, en, ja);
  const intermediate = detail?.is_intermediate === true;
  const relatedIds = Array.isArray(detail?.related_source_ids) ? detail.related_source_ids.map(cleanText).filter((v): v is string => v !== undefined) : [];
  const identifier = cleanText(detail?.patent_number) ?? cleanText(detail?.source_id) ?? cleanText(inline?.sourceId);
  const title = intermediate ? t('系统中间记录', 'System intermediate record', 'システムの中間記録') : (cleanText(detail?.source_title) ?? cleanText(inline?.title) ?? identifier);
  const type = intermediate ? t('中间记录', 'Intermediate record', '中間記録') : (cleanText(detail?.source_type) ?? cleanText(inline?.sourceType));
  const summary = intermediate
    ? relatedIds.length > 0
      ? t('正在切换到可引用的来源...', 'Switching to a citable source...', '引用できる出典に切り替えています...')
      : t('此条目是系统中间记录，不是最终证据来源。', 'This item is a system intermediate record, not a final evidence source.', 'この項目はシステムの中間記録で、最終的な根拠の出典ではありません。')
    : (cleanText(detail?.claim) ?? cleanText(inline?.raw));
  const target = cleanText(detail?.url_or_path) ?? cleanText(inline?.url);
  const locator = cleanText(detail?.locator) ?? cleanText(inline?.locator);
  const raw = summary === undefined ? (cleanText(inline?.raw) ?? cleanText(detail?.claim)) : undefined;
  const advanced: { label: string; value: string }[] = [];
  const push = (label: string, value: string | undefined) => value !== undefined && advanced.push({ label, value });
  push(t('类型', 'Type', '種類'), type);
  if (!intermediate) {
    const patent = cleanText(detail?.patent_number);
    if (patent) push(t('专利号', 'Patent number', '特許番号'), patent);
    else push(t('标识', 'Identifier', '識別子'), identifier);
  }
  push(t('获取时间', 'Retrieved at', '取得日時'), cleanText(detail?.retrieved_at));
  push(t('置信度', 'Confidence', '信頼度'), confidenceText(detail?.confidence));
  push(t('请求 ID', 'Request ID', 'リクエスト ID'), cleanText(detail?.request_id));
  const step = typeof detail?.step === 'number' && Number.isFinite(detail.step) ? String(detail.step) : cleanText(detail?.step);
  push(t('步骤', 'Step', 'ステップ'), step);
  const showCore = (detail !== null || inline !== undefined) && [title, target, summary, locator].some((v) => v !== undefined);
  return { intermediate, relatedIds, title, type, summary, target, locator, raw, advanced, showCore };
}

/**
 * The source to move on to from an intermediate record, with the key that stops the same
 * move twice; null when nothing should happen.
 */
export function redirectFor(detail: SourceDetail | null, view: SourceViewModel, currentId: string, requestId: string, lastKey: string | null): { target: string; key: string } | null {
  if (!detail || !view.intermediate) return null;
  const own = typeof detail.id === 'string' ? currentSourceId(detail.id) : null;
  if (own !== null && own !== currentId) return null;
  const first = view.relatedIds[0];
  const target = first === undefined ? null : currentSourceId(first);
  if (!target || target === currentId) return null;
  const key = `${requestId}:${currentId}->${target}`;
  return key === lastKey ? null : { target, key };
}
