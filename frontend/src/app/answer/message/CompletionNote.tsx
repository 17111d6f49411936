// The muted line under an answer that did not finish: stopped by the user, or cut off (a
// reload or a closed connection). A finished or failed answer shows nothing here.
import type { CompletionStatus } from '../../model/types';
import { pickText3, type UiLanguage } from '../../../shared/language';

export function completionNoteText(status: CompletionStatus | undefined, language: UiLanguage): string | null {
  if (status === 'stopped') return pickText3(language, '已停止', 'Stopped', '停止しました');
  if (status === 'interrupted') return pickText3(language, '已中断', 'Interrupted', '中断されました');
  return null;
}

export function CompletionNote({ status, uiLanguage }: { status: CompletionStatus | undefined; uiLanguage: UiLanguage }) {
  const text = completionNoteText(status, uiLanguage);
  if (text === null) return null;
  return (
    <div className="mt-1 text-xs" style={{ color: 'var(--surface-text-muted)' }} data-testid="completion-note">
      {text}
    </div>
  );
}
