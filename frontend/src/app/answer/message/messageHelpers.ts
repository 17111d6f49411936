// Small pieces of the message view shared with the live turn view: turn durations, context
// snippets, export results as file artifacts, local file cards and the share dialog state.
import { useCallback, useState } from 'react';
import { pickText3, type UiLanguage } from '../../../shared/language';
import type { ChatMessage, ContextSnippet, ExecutionSummary, ToolResultAttachment } from '../../model/types';

export function formatDuration(ms: number): string {
  const total = Math.max(0, Math.floor((Number.isFinite(ms) ? ms : 0) / 1000));
  const h = Math.floor(total / 3600);
  const m = Math.floor((total % 3600) / 60);
  const s = total % 60;
  if (h > 0) return `${h}h ${String(m).padStart(2, '0')}m`;
  if (m > 0) return `${m}m ${String(s).padStart(2, '0')}s`;
  return `${s}s`;
}

export function activeTurnDuration(startedAt: number, now: number, waitingStartedAt?: number | null, waitingDurationMs = 0): number | null {
  if (!Number.isFinite(startedAt) || startedAt > now) return null;
  const openWait = waitingStartedAt != null && Number.isFinite(waitingStartedAt) ? now - waitingStartedAt : 0;
  return Math.max(0, now - startedAt - waitingDurationMs - openWait);
}

export function turnDurationLabel(language: UiLanguage, summary: ExecutionSummary | null | undefined): { label: string; title: string } | null {
  if (!summary || summary.activeDurationMs < 0 || summary.totalDurationMs < 0) return null;
  const active = formatDuration(summary.activeDurationMs);
  let title = `${pickText3(language, '处理用时 ', 'Turn processing ', '処理時間 ')}${active}`;
  if (summary.waitingDurationMs > 0) {
    title += `${pickText3(language, ' · 等待你 ', ' · Waiting for you ', ' · 待機 ')}${formatDuration(summary.waitingDurationMs)}`;
    title += `${pickText3(language, ' · 总耗时 ', ' · Total elapsed ', ' · 合計 ')}${formatDuration(summary.totalDurationMs)}`;
  }
  return { label: `${pickText3(language, '本轮 ', 'Turn ', 'ターン ')}${active}`, title };
}

// ---- context snippets ------------------------------------------------------------------------------

const SNIPPET_LIMIT = 12_000;

export function newContextSnippetId(): string {
  const uuid = globalThis.crypto?.randomUUID?.();
  if (uuid) return `context-${uuid}`;
  const random = Array.from({ length: 8 }, () => Math.floor(Math.random() * 36).toString(36)).join('');
  return `context-${Date.now()}-${random}`;
}

export function normalizeSnippetText(text: string): string {
  return (text ?? '').replace(/\r\n?/g, '\n').replace(/\u00a0/g, ' ').trim().slice(0, SNIPPET_LIMIT);
}

export function makeContextSnippet(text: string, sourceMessageId?: string, sourceRole?: string, now = Date.now()): ContextSnippet | null {
  const normalized = normalizeSnippetText(text);
  if (normalized === '') return null;
  return { id: newContextSnippetId(), text: normalized, createdAt: now, ...(sourceMessageId ? { sourceMessageId } : {}), ...(sourceRole ? { sourceRole } : {}) };
}

export function addContextSnippet(list: readonly ContextSnippet[], snippet: ContextSnippet): ContextSnippet[] {
  return list.some((s) => s.text === snippet.text) ? [...list] : [...list, snippet];
}

export function removeContextSnippet(list: readonly ContextSnippet[], id: string): ContextSnippet[] {
  return list.filter((s) => s.id !== id);
}

export function shortenText(text: string, limit = 80): string {
  const collapsed = (text ?? '').replace(/\s+/g, ' ').trim();
  return collapsed.length > limit ? `${collapsed.slice(0, limit - 3).trimEnd()}...` : collapsed;
}

// ---- export results ----------------------------------------------------------------------------------

export interface ExportResult {
  status?: string;
  question?: string;
  reason?: string;
  file_path?: string | null;
  html_file_path?: string | null;
  markdown_file_path?: string | null;
}

const DOCX_MIME = 'application/vnd.openxmlformats-officedocument.wordprocessingml.document';

function exportKind(path: string, language: UiLanguage): { label: string; mime?: string } {
  const lower = path.toLowerCase();
  if (/\.html?$/.test(lower)) return { label: pickText3(language, 'HTML 导出文件', 'HTML export file', 'HTML エクスポートファイル'), mime: 'text/html' };
  if (/\.(?:md|markdown)$/.test(lower)) return { label: pickText3(language, 'Markdown 导出文件', 'Markdown export file', 'Markdown エクスポートファイル'), mime: 'text/markdown' };
  if (lower.endsWith('.pdf')) return { label: pickText3(language, 'PDF 导出文件', 'PDF export file', 'PDF エクスポートファイル'), mime: 'application/pdf' };
  if (lower.endsWith('.docx')) return { label: pickText3(language, 'DOCX 导出文件', 'DOCX export file', 'DOCX エクスポートファイル'), mime: DOCX_MIME };
  return { label: pickText3(language, '导出文件', 'Export file', 'エクスポートファイル') };
}

export function exportFileArtifacts(result: ExportResult | null | undefined, language: UiLanguage = 'en'): ToolResultAttachment[] {
  const paths: string[] = [];
  for (const value of [result?.file_path, result?.html_file_path, result?.markdown_file_path]) {
    const path = (value ?? '').trim();
    if (path !== '' && !paths.includes(path)) paths.push(path);
  }
  return paths.map((path) => {
    const kind = exportKind(path, language);
    return {
      artifactKey: `export-file:${path}`,
      kind: 'file',
      label: kind.label,
      sourceType: 'local_path',
      pathOrUrl: path,
      ...(kind.mime ? { mime: kind.mime } : {}),
      origin: 'export_result',
      previewable: false,
    };
  });
}

export function exportResultMessage(result: ExportResult | null | undefined, language: UiLanguage, id: string): ChatMessage | null {
  if (result?.status !== 'exported') return null;
  const artifacts = exportFileArtifacts(result, language);
  return artifacts.length > 0 ? { id, role: 'assistant', content: '', artifacts } : null;
}

export function exportFeedbackText(result: ExportResult | null | undefined, language: UiLanguage = 'en'): string {
  if (result?.status === 'exported') return '';
  if (result?.status === 'needs_confirmation') return result.question ?? '';
  return result?.reason || pickText3(language, '导出失败，请重试。', 'Export failed. Please retry.', 'エクスポートに失敗しました。再試行してください。');
}

export interface LocalFileCardEntry {
  key: string;
  path: string;
  title: string;
}

export function localFileCardsOf(artifacts: readonly ToolResultAttachment[] | undefined, language: UiLanguage = 'en'): LocalFileCardEntry[] {
  const cards: LocalFileCardEntry[] = [];
  for (const artifact of artifacts ?? []) {
    const path = (artifact.pathOrUrl ?? '').trim();
    if (artifact.kind !== 'file' || path === '' || /^https?:\/\//i.test(path) || artifact.sourceType === 'remote') continue;
    const byType = artifact.sourceType === 'local' || artifact.sourceType === 'local_path';
    const byOrigin = artifact.origin === 'output_path' || artifact.origin === 'export_result' || /^(?:export-)?file:/.test(artifact.artifactKey);
    if (!byType && !byOrigin) continue;
    cards.push({ key: artifact.artifactKey, path, title: artifact.label || pickText3(language, '本地文件', 'Local file', 'ローカルファイル') });
  }
  return cards;
}

// ---- share dialog state ------------------------------------------------------------------------------

export interface ShareTarget {
  shareType: string;
  sessionId?: string;
  filePath?: string;
  baseDir?: string;
  baseDirs?: string[];
  defaultTitle?: string;
  description?: string;
  skillName?: string;
  skillAuthor?: string;
  sourceSurface?: string;
}

export function useShareDialog<T>(options: { onShared?: (result: T) => void; defaultSourceSurface?: string } = {}) {
  const { onShared, defaultSourceSurface = 'unknown' } = options;
  const [shareTarget, setShareTarget] = useState<ShareTarget | null>(null);
  const [shareDialogOpen, setOpen] = useState(false);
  const openShareDialog = useCallback(
    (target: ShareTarget) => {
      setShareTarget({ ...target, sourceSurface: target.sourceSurface ?? defaultSourceSurface });
      setOpen(true);
    },
    [defaultSourceSurface],
  );
  const closeShareDialog = useCallback(() => setOpen(false), []);
  const handleShared = useCallback((result: T) => onShared?.(result), [onShared]);
  return { shareDialogOpen, shareTarget, openShareDialog, closeShareDialog, handleShared };
}
