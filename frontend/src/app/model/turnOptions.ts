// Permission modes and model choice of a chat turn.
import { pickText, type LocalizedText, type UiLanguage } from '../../shared/language';

export type PermissionMode = 'default_permissions' | 'auto_review' | 'full_access';

export const PERMISSION_MODES: readonly PermissionMode[] = ['default_permissions', 'auto_review', 'full_access'];
export const DEFAULT_PERMISSION_MODE: PermissionMode = 'auto_review';

const MODE_TEXT: Record<PermissionMode, { label: LocalizedText; description: LocalizedText }> = {
  default_permissions: {
    label: { zh: '每次询问', en: 'Ask each time', ja: '毎回確認' },
    description: {
      zh: '在电脑上执行操作前先询问。',
      en: 'Ask before running actions on your computer.',
      ja: 'コンピューター上で操作を実行する前に確認します。',
    },
  },
  auto_review: {
    label: { zh: '智能确认（推荐）', en: 'Smart confirm (recommended)', ja: 'スマート確認（推奨）' },
    description: {
      zh: '正常操作直接继续；可能影响电脑的操作先询问。',
      en: 'Continue normal actions; ask first when an action may affect your computer.',
      ja: '通常の操作はそのまま続行し、コンピューターに影響しうる操作は先に確認します。',
    },
  },
  full_access: {
    label: { zh: '本对话不再询问', en: 'No prompts in this chat', ja: 'このチャットでは確認しない' },
    description: {
      zh: '本对话中的电脑操作直接执行，不再询问。',
      en: 'Computer actions in this chat run directly without prompts.',
      ja: 'このチャットでのコンピューター操作は確認なしで直接実行されます。',
    },
  },
};

export function isPermissionMode(value: unknown): value is PermissionMode {
  return value === 'default_permissions' || value === 'auto_review' || value === 'full_access';
}

export function normalizePermissionMode(value: unknown): PermissionMode {
  return isPermissionMode(value) ? value : DEFAULT_PERMISSION_MODE;
}

export function permissionModeForSession(modes: ReadonlyMap<string, PermissionMode>, sessionId: string | null | undefined): PermissionMode {
  const id = (sessionId ?? '').trim();
  return id === '' ? DEFAULT_PERMISSION_MODE : normalizePermissionMode(modes.get(id));
}

export function setPermissionModeForSession(
  modes: Map<string, PermissionMode>,
  sessionId: string | null | undefined,
  mode: unknown,
): PermissionMode {
  const normalized = normalizePermissionMode(mode);
  const id = (sessionId ?? '').trim();
  if (id !== '') modes.set(id, normalized);
  return normalized;
}

export function permissionModeOptions(language: UiLanguage) {
  return PERMISSION_MODES.map((value) => ({
    value,
    label: pickText(language, MODE_TEXT[value].label),
    description: pickText(language, MODE_TEXT[value].description),
  }));
}

// ---- models --------------------------------------------------------------------------

export type ModelVendor = 'anthropic' | 'deepseek' | 'gemini' | 'kimi' | 'minimax' | 'openai' | 'qwen' | 'zhipu';

export interface RemoteChatModel {
  id: string;
  name: string;
  [key: string]: unknown;
}

export interface ModelOption {
  id: string | null;
  label: string;
  description: string;
  recommended: boolean;
  vendor: ModelVendor | null;
  model?: RemoteChatModel;
}

const SEP = String.raw`[/\s:_-]`;
const ZHIPU = new RegExp(String.raw`^glm|${SEP}glm[-_.]`);
const OPENAI = new RegExp(String.raw`(?:^|${SEP})gpt[-_.]|(?:^|${SEP})o[134](?:$|[-_./])`);

/** The vendor of a model id, for its logo; null when it is not recognised. */
export function modelVendor(modelId: string | null | undefined): ModelVendor | null {
  const id = (modelId ?? '').trim().toLowerCase();
  if (id === '') return null;
  const has = (...words: string[]) => words.some((w) => id.includes(w));
  if (has('claude', 'anthropic')) return 'anthropic';
  if (has('deepseek')) return 'deepseek';
  if (has('gemini')) return 'gemini';
  if (has('kimi', 'moonshot')) return 'kimi';
  if (has('minimax', 'abab')) return 'minimax';
  if (has('qwen', 'qwq', 'tongyi')) return 'qwen';
  if (has('zhipu', 'chatglm') || ZHIPU.test(id)) return 'zhipu';
  if (has('openai', 'chatgpt') || OPENAI.test(id)) return 'openai';
  return null;
}

export function modelOptions(remoteModels: readonly RemoteChatModel[], language: UiLanguage): ModelOption[] {
  const auto: ModelOption = {
    id: null,
    label: pickText(language, { zh: '自动', en: 'Auto', ja: '自動' }),
    description: pickText(language, {
      zh: '自动选择最合适的模型',
      en: 'Automatically select the best model',
      ja: '最適なモデルを自動で選択します',
    }),
    recommended: true,
    vendor: null,
  };
  return [
    auto,
    ...remoteModels.map((model) => ({
      id: model.id,
      label: model.name,
      description: model.id,
      recommended: false,
      vendor: modelVendor(model.id),
      model,
    })),
  ];
}

/** A custom model endpoint is in use when the preferences hold both the endpoint and its key. */
export function customEndpointInUse(endpoint: unknown, apiKey: string | null | undefined): boolean {
  return Boolean(endpoint) && typeof apiKey === 'string' && apiKey.trim() !== '';
}

/**
 * Whether the page may ask the service's own hosts for things the user did not open: not for
 * a user who is signed out and talks to their own model endpoint.
 */
export function makerHostsWanted(isLoggedIn: boolean, customEndpointInUse: boolean): boolean {
  return isLoggedIn || !customEndpointInUse;
}

/**
 * Whether the composer may start a turn without asking for a sign-in: signed in, a
 * search-service API key, or a custom model endpoint in use (the model is reached without
 * the service account).
 */
export function maySendWithoutSignIn(state: { isLoggedIn: boolean; apiKey: string | null | undefined; customEndpointInUse: boolean }): boolean {
  return state.isLoggedIn || Boolean(state.apiKey) || state.customEndpointInUse;
}

export function showModelSelector(remoteModels: readonly RemoteChatModel[], customEndpointInUse: boolean): boolean {
  return remoteModels.length > 0 && !customEndpointInUse;
}

const blankToNull = (value: string | null | undefined) => {
  const trimmed = (value ?? '').trim();
  return trimmed === '' ? null : trimmed;
};

export function mustDropSelectedModel(
  remoteModels: readonly RemoteChatModel[],
  selectedId: string | null | undefined,
  customEndpointInUse: boolean,
  remoteModelsLoaded: boolean,
): boolean {
  const selected = blankToNull(selectedId);
  if (selected === null) return false;
  if (customEndpointInUse) return true;
  return remoteModelsLoaded && !remoteModels.some((m) => m.id === selected);
}

export function modelForTurn(
  sessionModelId: string | null | undefined,
  pendingModelId: string | null | undefined,
  isFirstUserMessage: boolean,
): string | null {
  const session = blankToNull(sessionModelId);
  if (session !== null) return session;
  return isFirstUserMessage ? blankToNull(pendingModelId) : null;
}

export function modelAfterReload(
  currentId: string | null | undefined,
  storedId: string | null | undefined,
  selectionChangedSinceSave: boolean,
): string | null {
  return selectionChangedSinceSave ? blankToNull(currentId) : blankToNull(storedId);
}
