// One dismissible line naming the commands that this build does not offer yet. It covers
// the background loads whose failures are otherwise only written to the console.
import { useState, useSyncExternalStore } from 'react';
import { onUnavailableCommandsChange, unavailableCommands } from './commands';
import { pickText3, type UiLanguage } from './language';

export function UnavailableNotice({ language }: { language: UiLanguage }) {
  const names = useSyncExternalStore(onUnavailableCommandsChange, unavailableCommands, unavailableCommands);
  // Dismissing hides the names known so far; a new name shows the line again.
  const [dismissedCount, setDismissedCount] = useState(0);
  if (names.length === 0 || names.length <= dismissedCount) return null;
  const prefix = pickText3(language, '此版本暂不可用：', 'Not available in this build yet: ', 'このビルドではまだ利用できません: ');
  const close = pickText3(language, '关闭', 'Dismiss', '閉じる');
  return (
    <div
      role="status"
      className="flex items-center gap-2 px-3 py-1 text-xs"
      style={{ background: 'var(--warning-bg, #fff7e6)', color: 'var(--warning-text, #8a4b00)' }}
    >
      <span className="flex-1">{prefix + names.join(', ')}</span>
      <button type="button" aria-label={close} title={close} onClick={() => setDismissedCount(names.length)}>
        ×
      </button>
    </div>
  );
}
