// The value views of the tool result panel: the generic structured view with its folding
// limits, and the views of a reused result and of a stored result's receipt.
import { useEffect, useState, type ReactNode } from 'react';
import { LocalFileCard } from '../../../app/answer/localFiles/LocalFiles';
import { openExternalUrl } from '../../../shared/externalLinks';
import { countOf, pickText3, type UiLanguage } from '../../../shared/language';
import { cardMetadata, cut, formatFieldLabel, isPathField, isRecord, readFlag, readNumber, readText, shownText } from './values';

export const TEXT_FOLD = 160;
export const LIST_FIRST = 6;
export const OBJECT_FIRST = 8;

export interface ViewSettings {
  language: UiLanguage;
  label?: (key: string) => string;
  sessionId?: string | null;
  sessionWorkspacePath?: string | null;
  localBaseDirs?: readonly string[];
}

type Pick = (zh: string, en: string, ja: string) => string;
const textsIn = (language: UiLanguage): Pick => (zh, en, ja) => pickText3(language, zh, en, ja);

const isUrl = (text: string) => /^https?:\/\//i.test(text);
const isPrimitive = (v: unknown) => v === null || ['string', 'number', 'boolean'].includes(typeof v);

function ExternalLink({ href, children }: { href: string; children: ReactNode }) {
  return (
    <a
      href={href}
      className="break-all"
      style={{ color: 'var(--brand-text)' }}
      onClick={(e) => {
        e.preventDefault();
        void openExternalUrl(href);
      }}
    >
      {children}
    </a>
  );
}

function TextValue({ text, language }: { text: string; language: UiLanguage }) {
  const t = textsIn(language);
  const decoded = shownText(text);
  const [full, setFull] = useState(false);
  if (isUrl(decoded.trim())) return <ExternalLink href={decoded.trim()}>{decoded}</ExternalLink>;
  if (decoded.length <= TEXT_FOLD) return <span className="whitespace-pre-wrap break-words">{decoded}</span>;
  return (
    <span className="whitespace-pre-wrap break-words">
      {full ? decoded : `${decoded.slice(0, TEXT_FOLD)}...`}{' '}
      <button type="button" className="text-xs underline" onClick={() => setFull((v) => !v)}>
        {full ? t('收起', 'Show less', '折りたたむ') : t('显示全文', 'Show full text', '全文を表示')}
      </button>
    </span>
  );
}

function summaryOf(value: unknown, language: UiLanguage): string {
  if (value === null) return 'null';
  if (typeof value === 'string') {
    try {
      if (isUrl(value.trim())) return new URL(value.trim()).host;
    } catch {
      // Not an address after all: the text itself.
    }
    return cut(value, 56);
  }
  const t = textsIn(language);
  if (Array.isArray(value)) return t(`${value.length} 项`, countOf(value.length, 'item'), `${value.length} 件`);
  if (isRecord(value)) {
    const n = Object.keys(value).length;
    return t(`${n} 个字段`, countOf(n, 'field'), `${n} 個のフィールド`);
  }
  return String(value);
}

function isLong(value: unknown): boolean {
  if (typeof value === 'string') return value.length > TEXT_FOLD;
  if (Array.isArray(value)) return value.length > LIST_FIRST || value.some((v) => Array.isArray(v) || isRecord(v));
  if (isRecord(value)) return Object.keys(value).length > 4;
  return false;
}

function FieldValue({ name, value, depth, settings }: { name: string; value: unknown; depth: number; settings: ViewSettings }) {
  const long = isLong(value);
  const [open, setOpen] = useState(!long);
  useEffect(() => setOpen(!isLong(value)), [value]);
  if (isPathField(name, value)) {
    const meta = cardMetadata(name, value, settings.language);
    return <LocalFileCard path={value.trim()} title={meta.title} kind={meta.kind} sessionId={settings.sessionId ?? undefined} sessionWorkspacePath={settings.sessionWorkspacePath ?? undefined} localBaseDirs={settings.localBaseDirs ? [...settings.localBaseDirs] : undefined} uiLanguage={settings.language} />;
  }
  if (!open) {
    return (
      <button type="button" className="text-left text-xs underline" onClick={() => setOpen(true)}>
        {summaryOf(value, settings.language)}
      </button>
    );
  }
  return <StructuredValue value={value} depth={depth + 1} settings={settings} />;
}

function isRecordCard(value: Record<string, unknown>): boolean {
  return (readText(value.patent_id) ?? readText(value.id)) !== null && (readText(value.title) !== null || readText(value.snippet) !== null || readText(value.abstract) !== null);
}

export function StructuredValue({ value, depth = 0, settings }: { value: unknown; depth?: number; settings: ViewSettings }) {
  const [more, setMore] = useState(false);
  const t = textsIn(settings.language);
  if (value === null || value === undefined) return <i>null</i>;
  if (typeof value === 'boolean') return <span style={{ color: value ? 'var(--success-text)' : 'var(--error-text)' }}>{String(value)}</span>;
  if (typeof value === 'number') return <span style={{ color: 'var(--info-text)' }}>{value}</span>;
  if (typeof value === 'string') return <TextValue text={value} language={settings.language} />;
  if (Array.isArray(value)) {
    if (value.length === 0) return <span>[]</span>;
    const shown = more ? value : value.slice(0, LIST_FIRST);
    const chips = value.every((v) => isPrimitive(v) && String(v).length <= 28);
    const toggle =
      value.length > LIST_FIRST ? (
        <button type="button" className="text-xs underline" onClick={() => setMore((v) => !v)}>
          {more ? t('收起', 'Show less', '折りたたむ') : t(`再显示 ${value.length - LIST_FIRST} 项`, `Show ${countOf(value.length - LIST_FIRST, 'more item')}`, `さらに ${value.length - LIST_FIRST} 件を表示`)}
        </button>
      ) : null;
    if (chips) {
      return (
        <div className="flex flex-wrap items-center gap-1" data-value="chips">
          {shown.map((item, i) => (
            <span key={i} className="rounded-full border px-2 text-xs" style={{ borderColor: 'var(--surface-border)' }}>
              {`${i + 1}. ${item === null ? 'null' : shownText(String(item))}`}
            </span>
          ))}
          {toggle}
        </div>
      );
    }
    return (
      <div>
        <ol className="m-0 flex list-decimal flex-col gap-1 pl-5" data-value="list">
          {shown.map((item, i) => (
            <li key={i}>
              <StructuredValue value={item} depth={depth + 1} settings={settings} />
            </li>
          ))}
        </ol>
        {toggle}
      </div>
    );
  }
  if (!isRecord(value)) return <span>{String(value)}</span>;
  const entries = Object.entries(value);
  if (entries.length === 0) return <span>{'{}'}</span>;
  if (depth > 0 && isRecordCard(value)) {
    const id = readText(value.patent_id) ?? readText(value.id);
    const snippet = readText(value.snippet) ?? readText(value.abstract);
    const link = readText(value.url) ?? readText(value.link);
    return (
      <div className="flex flex-col gap-1 rounded-md border p-2" data-value="record" style={{ borderColor: 'var(--surface-border)' }}>
        <span className="text-xs font-medium" style={{ color: 'var(--brand-text)' }}>
          {id}
        </span>
        {readText(value.title) ? <span className="font-medium">{shownText(String(value.title))}</span> : null}
        {snippet ? <span className="text-xs">{cut(shownText(snippet), 180)}</span> : null}
        {link ? <ExternalLink href={link}>{link}</ExternalLink> : null}
      </div>
    );
  }
  const label = settings.label ?? ((key: string) => formatFieldLabel(key, settings.language));
  const shown = more ? entries : entries.slice(0, OBJECT_FIRST);
  const rows = shown.map(([key, item], i) => (
    <div key={key} className={depth === 0 ? 'grid grid-cols-[minmax(8rem,30%)_1fr] gap-2 px-2 py-1' : 'flex flex-col gap-0.5'} style={depth === 0 && i % 2 === 1 ? { background: 'var(--surface-bg-muted)' } : undefined}>
      <span className="text-xs font-medium" style={{ color: 'var(--surface-text-muted)' }}>
        {label(key)}
      </span>
      <div className="min-w-0 text-sm">
        <FieldValue name={key} value={item} depth={depth} settings={settings} />
      </div>
    </div>
  ));
  return (
    <div data-value="object">
      <div className={depth === 0 ? 'rounded-md border' : 'flex flex-col gap-1 border-l pl-3'} style={{ borderColor: 'var(--surface-border)' }}>
        {rows}
      </div>
      {entries.length > OBJECT_FIRST ? (
        <button type="button" className="text-xs underline" onClick={() => setMore((v) => !v)}>
          {more ? t('显示较少字段', 'Show fewer fields', 'フィールドを減らす') : t(`再显示 ${entries.length - OBJECT_FIRST} 个字段`, `Show ${countOf(entries.length - OBJECT_FIRST, 'more field')}`, `さらに ${entries.length - OBJECT_FIRST} 個のフィールドを表示`)}
        </button>
      ) : null}
    </div>
  );
}

export function ValueSection({ label, value, settings }: { label: string; value: unknown; settings: ViewSettings }) {
  if (value === null || value === undefined) return null;
  return (
    <section className="flex flex-col gap-1">
      <h4 className="m-0 text-xs font-semibold" style={{ color: 'var(--surface-text-muted)' }}>
        {label}
      </h4>
      <div className="rounded-md border p-2" style={{ borderColor: 'var(--surface-border)' }}>
        <StructuredValue value={value} settings={settings} />
      </div>
    </section>
  );
}

function Tile({ label, value }: { label: string; value: string }) {
  return (
    <div className="rounded-md p-2" style={{ background: 'var(--surface-bg-muted)' }}>
      <div className="text-xs" style={{ color: 'var(--surface-text-muted)' }}>
        {label}
      </div>
      <div className="break-words text-sm font-medium">{value}</div>
    </div>
  );
}

const dash = (v: unknown) => readText(v) ?? '-';
const yesNo = (v: unknown, t: Pick) => {
  const flag = readFlag(v);
  return flag === null ? '-' : flag ? t('是', 'Yes', 'はい') : t('否', 'No', 'いいえ');
};

const READ_ERRORS: Record<string, readonly [string, string, string]> = {
  JSON_POINTER_NOT_FOUND: ['此来源中不存在所请求的 JSON 指针。', 'The requested JSON pointer does not exist in this source.', '要求された JSON ポインターはこのソースにありません。'],
  JSON_POINTER_UNSUPPORTED_FOR_SOURCE_SHAPE: ['此来源是文本类内容，不支持 JSON 指针查找。', 'This source is text-like, so JSON pointer lookup is not supported.', 'このソースはテキスト形式のため、JSON ポインターでは参照できません。'],
  PRIMARY_PAYLOAD_NOT_STRUCTURED: ['此主要内容不是结构化 JSON，无法使用 JSON 指针查找。', 'This primary payload is not structured JSON, so JSON pointer lookup is not available.', 'この主な内容は構造化された JSON ではないため、JSON ポインターでは参照できません。'],
};

export function ResultReuseView({ result, settings }: { result: Record<string, unknown>; settings: ViewSettings }) {
  const t = textsIn(settings.language);
  const returned = readNumber(result.returned_items);
  const total = readNumber(result.total_items);
  const chars = readNumber(result.total_chars);
  const size = returned !== null || total !== null ? `${returned ?? '-'} / ${total ?? '-'}` : chars !== null ? t(`${chars} 个字符`, countOf(chars, 'char'), `${chars} 文字`) : '-';
  const error = readText(result.error);
  return (
    <div className="flex flex-col gap-2" data-view="result-reuse">
      <div className="font-semibold">{t('复用已有结果', 'Reuse Existing Result', '既存の結果を再利用')}</div>
      <div className="text-xs">{`${t('结果来源 ID', 'Result Source ID', '結果のソース ID')}: ${dash(result.artifact_ref)}`}</div>
      <div className="grid grid-cols-2 gap-2">
        <Tile label={t('复用来源', 'Reuse Source', '再利用元')} value={dash(result.source)} />
        <Tile label={t('来源形态', 'Source Shape', 'ソースの形式')} value={dash(result.source_shape)} />
        <Tile label={t('JSON 指针', 'JSON Pointer', 'JSON ポインター')} value={yesNo(result.json_pointer_supported, t)} />
        <Tile label={t('结果大小', 'Result Size', '結果のサイズ')} value={size} />
      </div>
      {readText(result.json_pointer_applied) ? <div className="text-xs">{`${t('已应用的 JSON 指针', 'Applied JSON Pointer', '適用した JSON ポインター')}: ${result.json_pointer_applied}`}</div> : null}
      {error ? (
        <div className="rounded-md p-2" style={{ background: 'var(--error-bg)', color: 'var(--error-text)' }}>
          <div className="text-xs font-semibold">{t('读取错误', 'Read Error', '読み取りエラー')}</div>
          {READ_ERRORS[error] ? t(...READ_ERRORS[error]) : error}
        </div>
      ) : null}
      {readText(result.preferred_followup) ? <div className="text-xs">{`${t('下一步', 'Next Step', '次の手順')}: ${result.preferred_followup}`}</div> : null}
      <ValueSection label={t('返回的内容', 'Returned Payload', '返された内容')} value={result.payload} settings={settings} />
      <ValueSection label={t('摘录', 'Excerpt', '抜粋')} value={result.excerpt} settings={settings} />
    </div>
  );
}

export function ContextReceiptView({ result, settings }: { result: Record<string, unknown>; settings: ViewSettings }) {
  const t = textsIn(settings.language);
  const continueWith = `${readText(result.preferred_read_source) ?? readText(result.raw_source) ?? '-'} / ${dash(result.preferred_read_mode)}`;
  const list = (v: unknown) => (Array.isArray(v) && v.length > 0 ? v.map((x) => (isRecord(x) ? (readText(x.handle) ?? JSON.stringify(x)) : String(x))).join(', ') : t('无', 'None', 'なし'));
  const promptView = result.prompt_view;
  const hasPromptView = promptView !== null && promptView !== undefined;
  return (
    <div className="flex flex-col gap-2" data-view="context-receipt">
      <div className="font-semibold">{readText(result.tool_name) ?? t('未知工具', 'Unknown tool', '不明なツール')}</div>
      <div className="text-xs">{`${t('结果来源 ID', 'Result Source ID', '結果のソース ID')}: ${dash(result.artifact_ref)}`}</div>
      <div className="grid grid-cols-2 gap-2">
        <Tile label={t('状态', 'Status', '状態')} value={dash(result.status)} />
        <Tile label={t('覆盖范围', 'Coverage', '範囲')} value={dash(result.coverage)} />
        <Tile label={t('原始形态', 'Raw Shape', '元の形式')} value={dash(result.raw_shape)} />
        <Tile label={t('继续读取', 'Continue With', '続きの読み取り')} value={continueWith} />
      </div>
      <div className="text-xs">{`${t('JSON 指针', 'JSON Pointer', 'JSON ポインター')}: ${yesNo(result.json_pointer_supported, t)}`}</div>
      <div className="text-xs">{`${t('可复用路径', 'Reusable Paths', '再利用できるパス')}: ${list(result.path_handles)}`}</div>
      <div className="text-xs">{`${t('输出文件', 'Output Files', '出力ファイル')}: ${list(result.output_paths)}`}</div>
      {readText(result.error) ? (
        <div className="rounded-md p-2" style={{ background: 'var(--error-bg)', color: 'var(--error-text)' }}>
          {String(result.error)}
        </div>
      ) : null}
      <ValueSection label={t('提示视图', 'Prompt View', 'プロンプトでの表示')} value={promptView} settings={settings} />
      {hasPromptView ? null : (
        <>
          <ValueSection label={t('派生摘要', 'Derived Summary', '導出された要約')} value={result.derived} settings={settings} />
          <ValueSection label={t('原始内容', 'Raw Payload', '元の内容')} value={result.raw_payload} settings={settings} />
          <ValueSection label={t('原始摘录', 'Raw Excerpt', '元の抜粋')} value={result.raw_excerpt} settings={settings} />
        </>
      )}
    </div>
  );
}

/** The first three successful and failed documents of a patent fetch, with the counts. */
export function patentFetchSummary(result: Record<string, unknown>) {
  const success = readNumber(result.success_count) ?? 0;
  const failed = readNumber(result.failed_count) ?? 0;
  const total = readNumber(result.total) ?? success + failed;
  const results = Array.isArray(result.results) ? result.results.filter(isRecord) : [];
  const items = Array.isArray(result.items) ? result.items.filter(isRecord) : [];
  const succeeded = (r: Record<string, unknown>) => (typeof r.status === 'string' ? r.status !== 'failed' : r.success !== false);
  const good = (results.length > 0 ? results : items).filter(succeeded).slice(0, 3);
  const bad = (results.length > 0 ? results.filter((r) => r.status === 'failed') : Array.isArray(result.failed_items) ? result.failed_items.filter(isRecord) : []).slice(0, 3);
  return { total, success, failed, good, bad };
}

export function PatentFetchView({ result, language = 'en' }: { result: Record<string, unknown>; language?: UiLanguage }) {
  const t = textsIn(language);
  const { total, success, failed, good, bad } = patentFetchSummary(result);
  const firstOf = (r: Record<string, unknown>, keys: string[]) => keys.map((k) => readText(r[k])).find((v) => v !== null) ?? '-';
  return (
    <div className="flex flex-col gap-2" data-view="patent-fetch">
      <div className="grid grid-cols-3 gap-2">
        <Tile label={t('总计', 'Total', '合計')} value={String(total)} />
        <div style={{ color: 'var(--success-text)' }}>
          <Tile label={t('成功', 'Success', '成功')} value={String(success)} />
        </div>
        <div style={{ color: 'var(--error-text)' }}>
          <Tile label={t('失败', 'Failed', '失敗')} value={String(failed)} />
        </div>
      </div>
      <div className="text-xs font-semibold">{t('前 3 个成功项', 'Top 3 successful', '成功した上位 3 件')}</div>
      {good.length === 0 ? <div className="text-xs">{t('无', 'None', 'なし')}</div> : null}
      {good.map((r, i) => {
        const url = readText(r.url);
        const source = readText(r.source) ?? (readText(r.paper_id) ? t('论文', 'paper', '論文') : t('专利', 'patent', '特許'));
        const images = readNumber(r.images_count) ?? readNumber(r.doc_image_count) ?? 0;
        return (
          <div key={i} className="flex flex-col rounded-md border p-2 text-xs" style={{ borderColor: 'var(--surface-border)' }}>
            <span className="font-medium">{readText(r.patent_number) ?? t('无公开号', 'No publication number', '公開番号なし')}</span>
            {readText(r.title) ? <span>{shownText(String(r.title))}</span> : null}
            <span>{`${t('来源', 'Source', 'ソース')}: ${source} | ${t('图像', 'Images', '画像')}: ${images}`}</span>
            {url ? <ExternalLink href={url}>{url}</ExternalLink> : null}
          </div>
        );
      })}
      <div className="text-xs font-semibold">{t('前 3 个失败项', 'Top 3 failed', '失敗した上位 3 件')}</div>
      {bad.length === 0 ? <div className="text-xs">{t('无', 'None', 'なし')}</div> : null}
      {bad.map((r, i) => (
        <div key={i} className="flex flex-col rounded-md border p-2 text-xs" style={{ borderColor: 'var(--surface-border)' }}>
          <span className="font-medium">{firstOf(r, ['input_key', 'source_doc_id', 'patent_number', 'paper_id', 'doc_uid'])}</span>
          <span>{firstOf(r, ['message', 'status'])}</span>
        </div>
      ))}
    </div>
  );
}
