// The global shortcut that shows or hides the main window: the service that keeps it
// registered with the shell, and the settings field that records it. When the shell answers
// that global shortcuts are unavailable (Linux), the service registers nothing and the field
// is not drawn.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invokeCommand, listenEvent } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { pickText3, type UiLanguage } from '../../shared/language';
import { formatShortcut, loadUserPreferences, saveGlobalShortcut, shortcutFromKeyEvent } from './preferences';

export const SHORTCUT_CONFLICT_TEXT = 'Shortcut conflict. Please use another one.';
export const SHORTCUT_CONFLICT_SHOWN_MS = 3000;
export const SHORTCUT_EVENT = 'global-shortcut://triggered';

export interface ShortcutBackend {
  /** False when the shell has no global shortcuts (Linux). */
  available(): Promise<boolean>;
  isRegistered(shortcut: string): Promise<boolean>;
  register(shortcut: string, action: (state: 'pressed' | 'released') => void): Promise<void>;
  unregister(shortcut: string): Promise<void>;
}

export interface WindowControls {
  isVisible(): Promise<boolean>;
  isFocused(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  minimize(): Promise<void>;
  forceUnminimize(): Promise<void>;
}

const shellOf = () => (typeof window === 'undefined' ? undefined : window.__HALVET_SHELL__);

/** The shell's global-shortcut module; presses arrive as events naming the shortcut. */
export function shellShortcutBackend(): ShortcutBackend {
  const actions = new Map<string, (state: 'pressed' | 'released') => void>();
  let listening: Promise<unknown> | null = null;
  const op = (operation: string, args: unknown) => {
    const shell = shellOf();
    if (!shell) return Promise.reject(new Error('global shortcuts need the desktop app'));
    return shell.shell('global-shortcut', operation, args);
  };
  return {
    async available() {
      const shell = shellOf();
      if (!shell) return false;
      // The Linux shell has no global shortcuts; asking it would only log a refused call.
      if (shell.os?.platform === 'linux') return false;
      try {
        await op('is_registered', { shortcut: 'Ctrl+Alt+Shift+F24' });
        return true;
      } catch (error) {
        return !/unavailable/i.test(errorMessageOf(error));
      }
    },
    async isRegistered(shortcut) {
      return (await op('is_registered', { shortcut })) === true;
    },
    async register(shortcut, action) {
      listening ??= listenEvent<{ shortcut?: string; state?: string }>(SHORTCUT_EVENT, (event) => {
        const handler = actions.get(event.payload?.shortcut ?? '');
        handler?.(event.payload?.state === 'released' ? 'released' : 'pressed');
      });
      await op('register', { shortcut });
      actions.set(shortcut, action);
    },
    async unregister(shortcut) {
      actions.delete(shortcut);
      await op('unregister', { shortcut });
    },
  };
}

export function shellWindowControls(): WindowControls {
  const ask = async (operation: string) => {
    const answer = await shellOf()?.shell('window', operation);
    return answer === true || (typeof answer === 'object' && answer !== null && Object.values(answer).includes(true));
  };
  return {
    isVisible: () => ask('is_visible'),
    isFocused: () => ask('is_focused'),
    isMinimized: () => ask('is_minimized'),
    minimize: async () => void (await shellOf()?.shell('window', 'minimize')),
    forceUnminimize: async () => void (await invokeCommand('force_unminimize_window')),
  };
}

/** The shortcut's action: a window in front is minimised, otherwise it is brought back. */
export async function toggleMainWindow(controls: WindowControls): Promise<void> {
  try {
    const [visible, focused, minimized] = await Promise.all([controls.isVisible(), controls.isFocused(), controls.isMinimized()]);
    if (visible && focused && !minimized) {
      await controls.minimize();
      return;
    }
    try {
      await controls.forceUnminimize();
    } catch (error) {
      console.warn('Failed to force unminimize:', errorMessageOf(error));
    }
  } catch (error) {
    console.warn('Error handling global shortcut:', errorMessageOf(error));
  }
}

export interface GlobalShortcutValue {
  available: boolean;
  globalShortcut: string | null;
  isInitializing: boolean;
  saveShortcut: (shortcut: string | null) => Promise<void>;
}

const GlobalShortcutContext = createContext<GlobalShortcutValue | null>(null);

export function useGlobalShortcut(): GlobalShortcutValue | null {
  return useContext(GlobalShortcutContext);
}

export interface GlobalShortcutProviderProps {
  children: ReactNode;
  backend?: ShortcutBackend;
  controls?: WindowControls;
}

export function GlobalShortcutProvider({ children, backend: givenBackend, controls: givenControls }: GlobalShortcutProviderProps) {
  const backend = useMemo(() => givenBackend ?? shellShortcutBackend(), [givenBackend]);
  const controls = useMemo(() => givenControls ?? shellWindowControls(), [givenControls]);
  const [available, setAvailable] = useState(false);
  const [shortcut, setShortcut] = useState<string | null>(null);
  const [initializing, setInitializing] = useState(true);
  const registered = useRef<string | null>(null);
  const action = useCallback((state: 'pressed' | 'released') => {
    if (state === 'released') return;
    void toggleMainWindow(controls);
  }, [controls]);

  useEffect(() => {
    let alive = true;
    void (async () => {
      const ok = await backend.available().catch(() => false);
      if (!alive) return;
      setAvailable(ok);
      if (ok) {
        try {
          const prefs = await loadUserPreferences();
          if (alive) setShortcut(typeof prefs?.global_shortcut === 'string' && prefs.global_shortcut !== '' ? prefs.global_shortcut : null);
        } catch (error) {
          console.warn('Failed to load global shortcut from preferences:', errorMessageOf(error));
        }
      }
      if (alive) setInitializing(false);
    })();
    return () => {
      alive = false;
    };
  }, [backend]);

  // Keep the registration in step with the current shortcut.
  useEffect(() => {
    if (!available || initializing) return;
    void (async () => {
      const old = registered.current;
      if (old && old !== shortcut) {
        registered.current = null;
        await backend.unregister(old).catch((error) => console.warn(`Failed to unregister shortcut ${old}:`, errorMessageOf(error)));
      }
      if (shortcut && registered.current !== shortcut) {
        try {
          if (await backend.isRegistered(shortcut)) await backend.unregister(shortcut);
          await backend.register(shortcut, action);
          registered.current = shortcut;
        } catch (error) {
          console.warn(`Failed to register shortcut ${shortcut}:`, errorMessageOf(error));
        }
      }
    })();
  }, [available, initializing, shortcut, backend, action]);

  useEffect(
    () => () => {
      const old = registered.current;
      if (old) void backend.unregister(old).catch((error) => console.warn('Failed to unregister shortcut on cleanup:', errorMessageOf(error)));
    },
    [backend],
  );

  const saveShortcut = useCallback(
    async (next: string | null) => {
      if (next === shortcut) return;
      if (next) {
        try {
          if (await backend.isRegistered(next)) await backend.unregister(next);
          await backend.register(next, action);
          await backend.unregister(next);
        } catch (error) {
          console.warn('Shortcut conflict:', errorMessageOf(error));
          throw error;
        }
      }
      try {
        await saveGlobalShortcut(next);
      } catch (error) {
        console.warn('Failed to save shortcut:', errorMessageOf(error));
        throw error;
      }
      setShortcut(next);
    },
    [shortcut, backend, action],
  );

  const value = useMemo(() => ({ available, globalShortcut: shortcut, isInitializing: initializing, saveShortcut }), [available, shortcut, initializing, saveShortcut]);
  return <GlobalShortcutContext.Provider value={value}>{children}</GlobalShortcutContext.Provider>;
}

/** The settings control that records the shortcut; absent while initialising or without global shortcuts. */
export function GlobalShortcutField({ mac = false, language = 'en' }: { mac?: boolean; language?: UiLanguage }) {
  const service = useGlobalShortcut();
  const [recording, setRecording] = useState(false);
  const [conflict, setConflict] = useState(false);
  useEffect(() => {
    if (!conflict) return;
    const timer = setTimeout(() => setConflict(false), SHORTCUT_CONFLICT_SHOWN_MS);
    return () => clearTimeout(timer);
  }, [conflict]);
  if (!service || service.isInitializing) return null;
  if (!service.available) {
    return (
      <div className="flex flex-col gap-1" data-testid="global-shortcut-unavailable">
        <div className="text-xs font-semibold">{pickText3(language, '全局快捷键', 'Global shortcut', 'グローバルショートカット')}</div>
        <div className="text-xs opacity-70">
          {pickText3(language, '此环境不支持全局快捷键。', 'Global shortcuts are not available here.', 'この環境ではグローバルショートカットを使えません。')}
        </div>
      </div>
    );
  }
  const save = (value: string | null) => {
    service.saveShortcut(value).catch(() => setConflict(true));
  };
  const text = recording ? 'Press shortcut (Esc to cancel, Backspace to clear)' : service.globalShortcut ? formatShortcut(service.globalShortcut, mac) : 'Click to set shortcut';
  return (
    <div className="flex flex-col gap-1">
      <div className="text-xs font-semibold">Global Shortcut (Show/Hide)</div>
      <div
        role="button"
        tabIndex={0}
        aria-label="Global Shortcut (Show/Hide)"
        className="rounded-md border px-2 py-1 text-xs"
        style={{ borderColor: recording ? 'var(--brand-base)' : 'var(--surface-border)', fontWeight: service.globalShortcut ? 600 : undefined }}
        onClick={() => setRecording(true)}
        onBlur={() => setRecording(false)}
        onKeyDown={(event) => {
          if (!recording) return;
          event.preventDefault();
          event.stopPropagation();
          if (event.key === 'Escape') {
            setRecording(false);
            return;
          }
          if (event.key === 'Backspace' || event.key === 'Delete') {
            setRecording(false);
            save(null);
            return;
          }
          const shortcut = shortcutFromKeyEvent(event.nativeEvent);
          if (shortcut) {
            setRecording(false);
            save(shortcut);
          }
        }}
      >
        {text}
      </div>
      {conflict ? <div className="text-xs" style={{ color: 'var(--error-text)' }}>{SHORTCUT_CONFLICT_TEXT}</div> : null}
    </div>
  );
}
