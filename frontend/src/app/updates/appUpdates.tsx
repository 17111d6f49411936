// The update client of the main window (the core's update state, one silent check after the
// window opens, install/retry/cancel) and the small notice at the foot of the sidebar.
import { useCallback, useEffect, useRef, useState } from 'react';
import CloseIcon from '@mui/icons-material/Close';
import { invokeCommand, isDesktopRuntime, listenEvent } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import type { Region } from '../clients/region';

export const UPDATE_STATE_EVENT = 'app:update-state';
export const SILENT_CHECK_DELAY_MS = 10_000;

export interface AppUpdateState {
  enabled?: boolean;
  phase?: string;
  availableVersion?: string | null;
  downloadedBytes?: number | null;
  downloadSizeBytes?: number | null;
  error?: string | null;
  notes?: string | null;
  notes_en?: string | null;
  [key: string]: unknown;
}

export interface NoticeAction {
  kind: 'apply' | 'retry' | 'cancel';
  label: string;
  color: 'primary' | 'error' | 'inherit';
  variant: 'contained' | 'text';
  disabled: boolean;
}

export interface AppUpdateNotice {
  tone: 'muted' | 'ready' | 'error';
  title: string;
  message: string;
  actions: NoticeAction[];
}

const text = (v: unknown) => (typeof v === 'string' ? v.trim() : '');

export function downloadPercentage(state: AppUpdateState): string | null {
  const size = state.downloadSizeBytes;
  if (typeof size !== 'number' || !(size > 0)) return null;
  const done = typeof state.downloadedBytes === 'number' ? state.downloadedBytes : 0;
  return `${Math.min(100, Math.max(0, Math.round((done / size) * 100)))}%`;
}

export function appUpdateNotice(state: AppUpdateState | null, region: Region, applying: boolean): AppUpdateNotice | null {
  if (!state || state.enabled !== true || !state.phase || state.phase === 'idle') return null;
  const version = text(state.availableVersion);
  switch (state.phase) {
    case 'checking':
      return { tone: 'muted', title: 'Tip', message: 'Checking for updates...', actions: [] };
    case 'downloading': {
      const percent = downloadPercentage(state);
      return { tone: 'muted', title: 'Tip', message: `Downloading update${version ? ` ${version}` : ''}${percent ? ` (${percent})` : ''}...`, actions: [] };
    }
    case 'ready': {
      const [first, second] = region === 'cn' ? [text(state.notes), text(state.notes_en)] : [text(state.notes_en), text(state.notes)];
      return {
        tone: 'ready',
        title: `🎉 New version ${version ? `${version} ` : ''}is ready`,
        message: first || second,
        actions: [{ kind: 'apply', label: 'Update & Restart', color: 'primary', variant: 'contained', disabled: applying }],
      };
    }
    case 'error':
      return {
        tone: 'error',
        title: 'Tip',
        message: text(state.error) || 'Update failed. Please try again.',
        actions: [
          { kind: 'retry', label: 'Retry update', color: 'error', variant: 'contained', disabled: false },
          { kind: 'cancel', label: 'Cancel', color: 'inherit', variant: 'text', disabled: false },
        ],
      };
    default:
      return null;
  }
}

export function useAppUpdates() {
  const [state, setState] = useState<AppUpdateState | null>(null);
  const [applying, setApplying] = useState(false);
  const [hidden, setHidden] = useState(false);
  const silentStarted = useRef(false);
  // A command's answer is the state when the core answered; a change event that arrived while
  // it was on its way is newer (a quick check can go from checking to ready before the answer
  // of its own start reaches the page). Answers are kept only when no event came in between.
  const eventsSeen = useRef(0);
  const alive = useRef(true);
  const keepAnswer = useCallback((sent: number, value: unknown) => {
    if (alive.current && eventsSeen.current === sent && value && typeof value === 'object') setState(value as AppUpdateState);
  }, []);
  const ask = useCallback(
    async (command: string) => {
      const sent = eventsSeen.current;
      const answer = await invokeCommand<AppUpdateState>(command);
      keepAnswer(sent, answer);
      return answer;
    },
    [keepAnswer],
  );

  useEffect(() => {
    if (!isDesktopRuntime()) return;
    alive.current = true;
    let active = true;
    let stop: (() => void) | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    // The snapshot is asked for once the event stream is live, so no change falls between the two.
    void listenEvent<AppUpdateState>(UPDATE_STATE_EVENT, (event) => {
      eventsSeen.current += 1;
      if (active && event.payload && typeof event.payload === 'object') setState(event.payload);
      if (event.payload?.phase !== 'ready') setApplying(false);
    })
      .then(
        (s) => {
          if (active) stop = s;
          else s();
        },
        (error) => console.warn('Failed to listen for app update changes:', errorMessageOf(error)),
      )
      .then(() => {
        if (!active) return null;
        const sent = eventsSeen.current;
        return ask('get_update_state').then((initial) => ({ initial, sent }));
      })
      .then((answer) => {
        if (!answer || !active) return;
        const { initial, sent } = answer;
        if (eventsSeen.current === sent && initial?.enabled === true && initial.phase === 'idle' && !silentStarted.current) {
          timer = setTimeout(() => {
            silentStarted.current = true;
            ask('start_update_check').catch((error) => console.warn('Failed to start silent app update check:', errorMessageOf(error)));
          }, SILENT_CHECK_DELAY_MS);
        }
      })
      .catch((error) => console.warn('Failed to initialize app updates:', errorMessageOf(error)));
    return () => {
      active = false;
      alive.current = false;
      if (timer) clearTimeout(timer);
      stop?.();
    };
  }, [ask]);

  const run = useCallback(
    async (command: string, failure: string) => {
      try {
        await ask(command);
        return true;
      } catch (error) {
        console.warn(failure, errorMessageOf(error));
        return false;
      }
    },
    [ask],
  );

  return {
    appUpdateState: state,
    appUpdateIsHidden: hidden,
    isApplyingAppUpdate: applying,
    handleHideAppUpdate: useCallback(() => setHidden(true), []),
    handleApplyAppUpdate: useCallback(async () => {
      setApplying(true);
      if (!(await run('apply_ready_update', 'Failed to apply app update:'))) setApplying(false);
    }, [run]),
    handleRetryAppUpdate: useCallback(() => void run('retry_update_download', 'Failed to retry app update download:'), [run]),
    handleCancelAppUpdate: useCallback(async () => {
      await run('cancel_failed_update', 'Failed to cancel failed app update:');
      setHidden(true);
    }, [run]),
  };
}

export function AppUpdateNoticeView({ region, silent, updates }: { region: Region; silent: boolean; updates: ReturnType<typeof useAppUpdates> }) {
  const notice = appUpdateNotice(updates.appUpdateState, region, updates.isApplyingAppUpdate);
  if (!notice || updates.appUpdateIsHidden || (silent && notice.tone !== 'ready')) return null;
  const frame =
    notice.tone === 'error'
      ? { borderColor: 'var(--error-border)', background: 'var(--error-bg)', color: 'var(--error-text)' }
      : notice.tone === 'ready'
        ? { borderColor: 'var(--brand-border)', background: 'var(--surface-bg)' }
        : { borderColor: 'var(--surface-border)', background: 'var(--surface-bg-muted)', color: 'var(--surface-text-muted)' };
  const handlers = { apply: updates.handleApplyAppUpdate, retry: updates.handleRetryAppUpdate, cancel: updates.handleCancelAppUpdate };
  return (
    <div className="flex flex-col gap-1 rounded-lg border p-2 text-xs" style={frame} role="status" data-testid="update-notice">
      <div className="flex items-center">
        <span className="flex-1 font-semibold">{notice.title}</span>
        <button type="button" aria-label="Close" onClick={updates.handleHideAppUpdate}>
          <CloseIcon sx={{ fontSize: 14 }} />
        </button>
      </div>
      {notice.message ? <div className="whitespace-pre-wrap">{notice.message}</div> : null}
      {notice.actions.map((a) => (
        <button
          key={a.kind}
          type="button"
          disabled={a.disabled}
          className="w-full rounded px-2 py-1 disabled:opacity-50"
          style={a.variant === 'contained' ? { background: a.color === 'error' ? 'var(--error-base)' : 'var(--brand-base)', color: '#fff' } : undefined}
          onClick={() => void handlers[a.kind]()}
        >
          {a.label}
        </button>
      ))}
    </div>
  );
}
