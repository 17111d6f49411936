// The custom title bar (inside the desktop shell): sidebar toggle and "New Task" on the left,
// the drag area (a double press toggles maximise), feedback, and the three window buttons.
import { useEffect, useMemo, useState, type PointerEvent } from 'react';
import AddIcon from '@mui/icons-material/Add';
import CloseIcon from '@mui/icons-material/Close';
import CropSquareIcon from '@mui/icons-material/CropSquare';
import FeedbackOutlinedIcon from '@mui/icons-material/FeedbackOutlined';
import FilterNoneIcon from '@mui/icons-material/FilterNone';
import MenuOpenIcon from '@mui/icons-material/MenuOpen';
import MenuIcon from '@mui/icons-material/Menu';
import RemoveIcon from '@mui/icons-material/Remove';
import { pickText3, type UiLanguage } from '../../shared/language';
import { createTitleBarPressClassifier } from './layout';

export const TITLE_BAR_HEIGHT = 32;

function windowOp(operation: string): Promise<unknown> {
  const shell = window.__HALVET_SHELL__;
  if (!shell) return Promise.resolve(null);
  return shell.shell('window', operation).catch(() => null);
}

export interface TitleBarProps {
  collapsed: boolean;
  sidebarWidth: number;
  onToggleSidebar: () => void;
  onNewTask: () => void;
  onFeedback: () => void;
  platform: string;
  uiLanguage: UiLanguage;
  now?: () => number;
}

const buttonClass = 'flex h-8 items-center justify-center gap-1 px-2 text-xs hover:bg-[var(--surface-bg-hover)]';

export function TitleBar({ collapsed, sidebarWidth, onToggleSidebar, onNewTask, onFeedback, platform, uiLanguage, now }: TitleBarProps) {
  const mac = platform === 'macos' || platform === 'darwin';
  const t = (zh: string, en: string, ja: string) => pickText3(uiLanguage, zh, en, ja);
  const expandText = t('展开侧边栏', 'Expand sidebar', 'サイドバーを開く');
  const newTaskText = t('新建任务', 'New Task', '新しいタスク');
  const collapseText = t('收起侧边栏', 'Collapse sidebar', 'サイドバーを閉じる');
  const feedbackText = t('反馈', 'Feedback', 'フィードバック');
  const [maximized, setMaximized] = useState(false);
  const sizeText = maximized ? t('还原', 'Restore', '元に戻す') : t('最大化', 'Maximize', '最大化');
  const classify = useMemo(() => createTitleBarPressClassifier(now), [now]);
  const readMaximized = () =>
    void windowOp('is_maximized').then((answer) => {
      if (typeof answer === 'boolean') setMaximized(answer);
      else if (answer && typeof answer === 'object' && typeof (answer as { maximized?: unknown }).maximized === 'boolean') setMaximized((answer as { maximized: boolean }).maximized);
    });
  useEffect(readMaximized, []);
  const toggleMaximize = () => void windowOp('toggle_maximize').then(readMaximized);

  const onDragPress = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || (event.target as Element).closest('button')) return;
    if (classify() === 'toggle-maximize') toggleMaximize();
    else void windowOp('start_dragging');
  };

  return (
    <div
      data-testid="title-bar"
      className="group fixed inset-x-0 top-0 z-40 flex select-none items-stretch bg-transparent hover:bg-[var(--surface-bg-muted)]"
      style={{ height: TITLE_BAR_HEIGHT }}
    >
      <div className="flex items-center" style={{ paddingLeft: mac ? 72 : 16, width: collapsed ? undefined : sidebarWidth, boxSizing: 'border-box' }}>
        {collapsed ? (
          <>
            <button type="button" className={buttonClass} aria-label={expandText} title={expandText} onClick={onToggleSidebar}>
              <MenuIcon fontSize="small" />
            </button>
            <button type="button" className={buttonClass} aria-label={newTaskText} title={newTaskText} onClick={onNewTask}>
              <AddIcon fontSize="small" />
            </button>
          </>
        ) : (
          <button type="button" className={buttonClass} aria-label={collapseText} title={collapseText} onClick={onToggleSidebar}>
            <MenuOpenIcon fontSize="small" />
            {mac ? null : <span>{t('收起', 'Collapse', '閉じる')}</span>}
          </button>
        )}
      </div>
      <div className="flex-1" data-testid="title-bar-drag" onPointerDown={onDragPress} />
      <div className="flex items-center">
        <button type="button" className={buttonClass} aria-label={feedbackText} title={feedbackText} onClick={onFeedback}>
          <FeedbackOutlinedIcon fontSize="small" />
        </button>
      </div>
      {mac ? null : (
        <div className="flex items-stretch">
          <button type="button" className={buttonClass} style={{ width: 46 }} aria-label={t('最小化', 'Minimize', '最小化')} title={t('最小化', 'Minimize', '最小化')} onClick={() => void windowOp('minimize')}>
            <RemoveIcon fontSize="small" />
          </button>
          <button type="button" className={buttonClass} style={{ width: 46 }} aria-label={sizeText} title={sizeText} onClick={toggleMaximize}>
            {maximized ? <FilterNoneIcon fontSize="small" /> : <CropSquareIcon fontSize="small" />}
          </button>
          <button type="button" className={`${buttonClass} hover:!bg-red-600 hover:text-white`} style={{ width: 46 }} aria-label={t('关闭', 'Close', '閉じる')} title={t('关闭', 'Close', '閉じる')} onClick={() => void windowOp('close')}>
            <CloseIcon fontSize="small" />
          </button>
        </div>
      )}
    </div>
  );
}
