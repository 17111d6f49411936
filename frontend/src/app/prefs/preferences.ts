// The preference commands as the front end calls them, and the global shortcut's text.
import { invokeCommand } from '../../shared/commands';

export interface CustomLlmEndpoint {
  base_url: string;
  chat_model: string;
  multimodal_model: string;
  embedding_model: string;
}

export interface UserPreferences {
  user_name?: string | null;
  ui_language?: string | null;
  custom_llm_endpoint?: CustomLlmEndpoint | null;
  custom_llm_apikey?: string | null;
  global_shortcut?: string | null;
  [key: string]: unknown;
}

export const loadUserPreferences = () => invokeCommand<UserPreferences>('get_user_preferences');
export const saveUserName = (name: string) => invokeCommand('set_user_name', { name });
export const saveUiLanguage = (language: string) => invokeCommand('set_ui_language', { language });
export const fetchCustomLlmModels = (baseUrl: string, apiKey: string) =>
  invokeCommand<{ id: string; owned_by: string | null }[]>('fetch_custom_llm_models', { baseUrl, apiKey });
export const saveCustomLlmEndpoint = (endpoint: CustomLlmEndpoint | null, customLlmApikey: string | null) =>
  invokeCommand('save_custom_llm_endpoint', { endpoint, customLlmApikey });
export const saveGlobalShortcut = (shortcut: string | null) => invokeCommand('save_global_shortcut', { shortcut });

const MODIFIER_KEYS = new Set(['Meta', 'Control', 'Alt', 'Shift', 'OS']);
const ARROWS: Record<string, string> = { ArrowUp: 'Up', ArrowDown: 'Down', ArrowLeft: 'Left', ArrowRight: 'Right' };
const KEPT = new Set(['Space', 'Escape', 'Enter', 'Tab', 'Backspace']);

/** The accelerator text of a key press ("Ctrl+Shift+K"); none without a modifier or for a modifier key. */
export function shortcutFromKeyEvent(event: Pick<KeyboardEvent, 'metaKey' | 'ctrlKey' | 'altKey' | 'shiftKey' | 'key' | 'code'>): string | null {
  const parts: string[] = [];
  if (event.metaKey) parts.push('Cmd');
  if (event.ctrlKey) parts.push('Ctrl');
  if (event.altKey) parts.push('Alt');
  if (event.shiftKey) parts.push('Shift');
  if (MODIFIER_KEYS.has(event.key) || parts.length === 0) return null;
  const code = event.code ?? '';
  let key: string;
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit\d$/.test(code)) key = code.slice(5);
  else if (ARROWS[code]) key = ARROWS[code]!;
  else if (KEPT.has(code)) key = code;
  else key = (event.key ?? '').toUpperCase();
  if (key === '') return null;
  return [...parts, key].join('+');
}

/** The shortcut as shown: each part on its own, macOS symbols on macOS, "Win"/"Ctrl"/"Alt" elsewhere. */
export function formatShortcut(shortcut: string | null | undefined, mac: boolean): string {
  if (!shortcut) return '';
  const shown: Record<string, string> = mac ? { Cmd: '⌘', Ctrl: '⌃', Shift: '⇧', Alt: '⌥' } : { Cmd: 'Win', Ctrl: 'Ctrl', Shift: '⇧', Alt: 'Alt' };
  return shortcut
    .split('+')
    .filter((p) => p !== '')
    .map((p) => shown[p] ?? p)
    .join(' ');
}
