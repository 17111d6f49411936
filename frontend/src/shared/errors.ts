// The one line a user reads for any error value: a rejected command, an error event, a
// failed tool result.
import { isCommandUnavailable } from './commands';
import { pickText, pickText3, type LocalizedText, type UiLanguage } from './language';

export type ErrorCategory =
  | 'network'
  | 'rate_limit'
  | 'auth'
  | 'empty_model_response'
  | 'memory_rebuild'
  | 'model_config'
  | 'unknown';

export const GATEWAY_MARKERS = ['MCP_TRUSTED_GATEWAY_ERROR', 'CONNECT_TRUSTED_GATEWAY_ERROR'] as const;
const MODEL_PROVIDER_MARKER = 'MODEL_PROVIDER_ERROR:';
const EMPTY_RESPONSE_MARKER = 'EMPTY_MODEL_RESPONSE_ROOT_CAUSE:';
const GATEWAY_CODE_MIN = 67200000;
const GATEWAY_CODE_MAX = 67299999;
/** The gateway value itself and four levels below it. */
const GATEWAY_SEARCH_DEPTH = 5;

/** A string as it is, an error's message, anything else as text; nothing gives "". */
export function errorMessageOf(value: unknown): string {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value === null || value === undefined) return '';
  if (typeof value === 'object' && typeof (value as { message?: unknown }).message === 'string') {
    return (value as { message: string }).message;
  }
  return String(value);
}

/** Whether the core refused a call because its body was over the command's size cap. */
export function isPayloadTooLarge(value: unknown): boolean {
  return errorMessageOf(value).trim().toLowerCase() === 'payload too large';
}

/** What the user reads when a chat is too large to save or to export. */
export function chatTooLargeText(language: UiLanguage, action: 'save' | 'export'): string {
  return action === 'save'
    ? pickText3(
        language,
        '这个对话太大，无法保存。请开启新对话继续。',
        'This chat is too large to save. Start a new chat to continue.',
        'この会話は大きすぎて保存できません。新しい会話で続けてください。',
      )
    : pickText3(
        language,
        '这个对话太大，无法导出。',
        'This chat is too large to export.',
        'この会話は大きすぎてエクスポートできません。',
      );
}

const NETWORK_WORDS = [
  'network_error',
  'error sending request',
  'failed to connect',
  'connection refused',
  'connection reset',
  'dns error',
  'network is unreachable',
  'operation timed out',
  'timed out',
  'timeout',
  // The sign-in refresh could not reach the service (the tokens are kept).
  'oauth refresh request failed',
];
const RATE_LIMIT_WORDS = ['429', 'insufficient_quota', 'quota exceeded', 'rate limit', 'resource_exhausted', 'too many requests'];
const AUTH_WORDS = ['401', '403', 'api key', 'authentication', 'forbidden', 'invalid key', 'unauthorized'];
const MEMORY_WORDS = [
  'rebuild semantic memory',
  'previous semantic memory rebuild did not complete',
  'embedding dimension',
  'embedding model',
  'indexed with embedding',
];
const MODEL_CONFIG_WORDS = ['does not support anthropic', 'does not support gemini', 'invalid model', 'model not found', 'unsupported model'];
// Texts that come from the core's plumbing rather than from a person: never shown as they are.
const TECHNICAL_WORDS = [
  'api error',
  'embedding api',
  'error sending request',
  'failed to parse',
  'network_error',
  'http://',
  'https://',
  'libcurl',
  'json.exception',
];

const containsAny = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));

/** The first stand-alone three-digit number from 100 to 599, if any. */
function firstStatus(text: string): number | undefined {
  for (const match of text.matchAll(/\b\d{3}\b/g)) {
    const n = Number(match[0]);
    if (n >= 100 && n <= 599) return n;
  }
  return undefined;
}

export function classifyError(message: string): ErrorCategory {
  const lower = message.trim().toLowerCase();
  if (lower === '') return 'unknown';
  if (lower.includes('model returned an empty response without any tool calls')) return 'empty_model_response';
  if (containsAny(lower, NETWORK_WORDS)) return 'network';
  const status = firstStatus(lower);
  if ((status !== undefined && (status === 408 || status === 429 || status >= 500)) || containsAny(lower, RATE_LIMIT_WORDS)) {
    return 'rate_limit';
  }
  if (containsAny(lower, AUTH_WORDS)) return 'auth';
  if (containsAny(lower, MEMORY_WORDS)) return 'memory_rebuild';
  if (containsAny(lower, MODEL_CONFIG_WORDS)) return 'model_config';
  return 'unknown';
}

export function isTechnicalMessage(message: string): boolean {
  return containsAny(message.toLowerCase(), TECHNICAL_WORDS);
}

const CATEGORY_TEXT: Record<Exclude<ErrorCategory, 'unknown'>, LocalizedText> = {
  network: {
    zh: '网络异常，请检查网络连接后重试。',
    en: 'Network issue. Check your connection and try again.',
    ja: 'ネットワークに問題があります。接続を確認してもう一度お試しください。',
  },
  rate_limit: {
    zh: '服务繁忙，Halvet 稍后会自动重试。',
    en: 'The service is busy. Halvet will retry shortly.',
    ja: 'サービスが混み合っています。Halvet がまもなく再試行します。',
  },
  auth: {
    zh: '登录状态或 API Key 无效，请重新登录或检查设置。',
    en: 'Your sign-in state or API key is invalid. Sign in again or check settings.',
    ja: 'サインイン状態または API キーが無効です。再度サインインするか設定を確認してください。',
  },
  empty_model_response: {
    zh: '模型服务没有返回内容。请重试；如果问题持续，请检查模型设置或网关日志。',
    en: 'The model service returned no content. Try again; if it keeps happening, check the model settings or gateway logs.',
    ja: 'モデルサービスから内容が返されませんでした。もう一度お試しください。続く場合はモデル設定またはゲートウェイのログを確認してください。',
  },
  memory_rebuild: {
    zh: '长期记忆需要重建，请点击“重建”。',
    en: 'Long-term memory needs to be rebuilt. Click Rebuild.',
    ja: '長期メモリの再構築が必要です。「再構築」をクリックしてください。',
  },
  model_config: {
    zh: '模型配置有问题，请检查模型设置。',
    en: 'Model configuration issue. Check your model settings.',
    ja: 'モデル設定に問題があります。モデル設定を確認してください。',
  },
};

const GENERIC_TEXT: LocalizedText = {
  zh: '出了点问题，请稍后重试；详细信息已写入日志。',
  en: 'Something went wrong. Try again later; details were written to the logs.',
  ja: '問題が発生しました。しばらくしてからもう一度お試しください。詳細はログに記録されました。',
};

// ---- the maker's MCP gateway ----------------------------------------------------------

const GATEWAY_TEXT: Record<number, LocalizedText> = {
  67200001: {
    zh: '平台当前请求过多，请稍候再试。',
    en: 'The platform is receiving too many requests right now. Wait a moment and try again.',
    ja: 'プラットフォームへのリクエストが集中しています。しばらく待ってから再試行してください。',
  },
  67200002: {
    zh: '该 MCP 额度已用完。请稍后再试或联系管理员增加额度。',
    en: 'This MCP quota has been used up. Try later or ask an admin to add quota.',
    ja: 'この MCP の利用枠を使い切りました。後で再試行するか、管理者に利用枠の追加を依頼してください。',
  },
  67200003: {
    zh: '登录凭证或 MCP Key 无效或已过期。请重新登录 Lumetra 或重新生成 MCP Key。',
    en: 'Your sign-in credential or MCP Key is invalid or expired. Sign in to Lumetra again or regenerate the MCP Key.',
    ja: 'サインイン資格情報または MCP Key が無効か期限切れです。Lumetra に再度サインインするか、MCP Key を再生成してください。',
  },
  67200004: {
    zh: '你的账号没有该 MCP 的权限，或套餐额度不足。请联系管理员开通权限或增加额度。',
    en: 'Your account does not have permission for this MCP, or the package quota is not enough. Ask an admin to enable access or add quota.',
    ja: 'アカウントにこの MCP の権限がないか、パッケージの利用枠が不足しています。管理者にアクセスの有効化または利用枠の追加を依頼してください。',
  },
  67200005: {
    zh: '账户余额不足，无法调用该 MCP。请充值或联系管理员。',
    en: 'The account balance is not enough to call this MCP. Add balance or ask an admin for help.',
    ja: 'アカウント残高が不足しているため、この MCP を呼び出せません。残高を追加するか管理者に相談してください。',
  },
  67200006: {
    zh: '该客户端已过期或不存在。请重新安装 MCP 或联系管理员重新配置客户端。',
    en: 'This client is expired or missing. Reinstall the MCP or ask an admin to configure the client again.',
    ja: 'このクライアントは期限切れか存在しません。MCP を再インストールするか、管理者にクライアントの再設定を依頼してください。',
  },
  67200007: {
    zh: '已达到调用上限。请稍后再试或联系管理员提高调用上限。',
    en: 'The call limit has been reached. Try later or ask an admin to raise the call limit.',
    ja: '呼び出し上限に達しました。後で再試行するか、管理者に上限の引き上げを依頼してください。',
  },
  67200008: {
    zh: '未发送 API Key。请登录 Lumetra，或在 MCP 配置中添加有效的 Lumetra API Key。',
    en: 'No API key was sent. Sign in to Lumetra or add a valid Lumetra API key in the MCP configuration.',
    ja: 'API キーが送信されていません。Lumetra にサインインするか、MCP 設定に有効な Lumetra API キーを追加してください。',
  },
  67200009: {
    zh: 'API Key 与当前登录令牌不匹配。请确认两个凭证属于同一账号或组织。',
    en: 'The API key does not match the current sign-in token. Make sure both credentials belong to the same account or organization.',
    ja: 'API キーが現在のサインイントークンと一致しません。両方の資格情報が同じアカウントまたは組織のものか確認してください。',
  },
  67200010: {
    zh: '企业 MCP 客户端权限不完整。请联系管理员完成客户端权限配置。',
    en: 'The company MCP client permissions are incomplete. Ask an admin to finish the client permission setup.',
    ja: '企業の MCP クライアント権限が不完全です。管理者にクライアント権限の設定を完了するよう依頼してください。',
  },
  67200014: {
    zh: '服务端额度类型配置错误。请联系服务管理员修正。',
    en: 'The server quota type is configured incorrectly. Ask the service admin to fix it.',
    ja: 'サーバーの利用枠タイプの設定が正しくありません。サービス管理者に修正を依頼してください。',
  },
  67200017: {
    zh: '该 IP 调用过于频繁。请稍候或换一个网络再试。',
    en: 'This IP is calling too frequently. Wait a moment or try from another network.',
    ja: 'この IP からの呼び出しが多すぎます。しばらく待つか、別のネットワークから試してください。',
  },
  67200100: {
    zh: 'MCP 服务超时。请稍后再试；如果持续出现，服务可能暂时不可用。',
    en: 'The MCP service timed out. Try again later; if it keeps happening, the service may be temporarily unavailable.',
    ja: 'MCP サービスがタイムアウトしました。後で再試行してください。続く場合、サービスが一時的に利用できない可能性があります。',
  },
  67200101: {
    zh: '未找到该 MCP 路径。请检查 URL 或确认服务已发布。',
    en: 'This MCP path was not found. Check the URL or confirm that the service has been published.',
    ja: 'この MCP パスが見つかりません。URL を確認するか、サービスが公開されているか確認してください。',
  },
  67200103: {
    zh: 'MCP 网关内部错误。请稍后再试；如果持续失败，请把此错误码发给管理员。',
    en: 'The MCP gateway had an internal error. Try again later; if it keeps failing, send this code to an admin.',
    ja: 'MCP ゲートウェイで内部エラーが発生しました。後で再試行してください。失敗が続く場合はこのコードを管理者に送ってください。',
  },
  67200104: {
    zh: '下游 MCP 服务连接异常。请稍后再试或联系服务提供方检查服务。',
    en: 'The downstream MCP service had a connection issue. Try again later or ask the provider to check the service.',
    ja: '下流の MCP サービスで接続の問題が発生しました。後で再試行するか、提供元にサービスの確認を依頼してください。',
  },
  67200105: {
    zh: '不支持该请求格式。请检查 MCP 传输类型和请求头。',
    en: 'The request format is not supported. Check the MCP transport type and request headers.',
    ja: 'リクエスト形式がサポートされていません。MCP のトランスポート種別とリクエストヘッダーを確認してください。',
  },
  67200202: {
    zh: 'API Key 认证失败。请复制有效的 API Key（以 sk- 开头的密钥）后重试。',
    en: 'API key authentication failed. Copy a valid API key (the secret key that begins with sk-) and try again.',
    ja: 'API キーの認証に失敗しました。有効な API キー（sk- で始まるシークレットキー）をコピーしてもう一度お試しください。',
  },
  67200203: {
    zh: '该 MCP 缺少有效的计费费率。请联系服务管理员修正配置。',
    en: 'This MCP is missing a valid billing rate. Ask the service admin to fix the configuration.',
    ja: 'この MCP には有効な課金レートがありません。サービス管理者に設定の修正を依頼してください。',
  },
  67200207: {
    zh: '该 API Key 已达到消费上限。请联系管理员提高上限或使用其他 Key。',
    en: 'This API key has reached its spending limit. Ask an admin to raise the limit or use another key.',
    ja: 'この API キーは利用上限に達しました。管理者に上限の引き上げを依頼するか、別のキーを使用してください。',
  },
};

const GATEWAY_GENERIC: LocalizedText = {
  zh: 'MCP 网关返回错误。请稍后再试；如果持续失败，请联系管理员。',
  en: 'The MCP gateway returned an error. Try again later; if it keeps failing, ask an admin for help.',
  ja: 'MCP ゲートウェイがエラーを返しました。後で再試行してください。失敗が続く場合は管理者に相談してください。',
};

type JsonObject = Record<string, unknown>;
const isObject = (v: unknown): v is JsonObject => typeof v === 'object' && v !== null && !Array.isArray(v);

const hasMarkerText = (text: string) => GATEWAY_MARKERS.some((m) => text.includes(m));

/** True when a value (nested down to `depth` levels, the value itself being the first) holds a marker. */
function holdsMarker(value: unknown, depth: number): boolean {
  if (typeof value === 'string') return hasMarkerText(value);
  if (depth <= 1 || (typeof value !== 'object' || value === null)) return false;
  const children = Array.isArray(value) ? value : Object.values(value);
  return children.some((child) => holdsMarker(child, depth - 1));
}

const CODE_PATTERNS = [
  /["']?error_code["']?\s*[:=]\s*["']?(672\d{5})(?!\d)/,
  /\\["']error_code\\["']\s*[:=]\s*(?:\\["'])?(672\d{5})(?!\d)/,
  /(?<!\d)(672\d{5})(?!\d)/,
];

function codeInText(text: string): number | undefined {
  for (const pattern of CODE_PATTERNS) {
    const match = pattern.exec(text);
    if (match) return Number(match[1]);
  }
  return undefined;
}

function codeField(value: unknown): number | undefined {
  if (typeof value === 'number' && Number.isInteger(value)) return value;
  if (typeof value === 'string' && /^\d{8}$/.test(value.trim())) return Number(value.trim());
  return undefined;
}

function codeInObject(value: JsonObject, depth: number): number | undefined {
  const own = codeField(value.error_code) ?? codeField(value.errorCode);
  if (own !== undefined) return own;
  if (depth <= 1) return undefined;
  for (const child of Object.values(value)) {
    const found = codeInValue(child, depth - 1);
    if (found !== undefined) return found;
  }
  return undefined;
}

function codeInValue(value: unknown, depth: number): number | undefined {
  if (typeof value === 'string') return codeInText(value);
  if (isObject(value)) return codeInObject(value, depth);
  if (Array.isArray(value) && depth > 1) {
    for (const child of value) {
      const found = codeInValue(child, depth - 1);
      if (found !== undefined) return found;
    }
  }
  return undefined;
}

/** The gateway line for an error value or message, or undefined when it is no gateway error. */
export function mcpGatewayErrorText(value: unknown, language: UiLanguage): string | undefined {
  let code: number | undefined;
  if (typeof value === 'string') {
    if (!hasMarkerText(value)) return undefined;
    code = codeInText(value);
  } else if (isObject(value)) {
    if (!holdsMarker(value, GATEWAY_SEARCH_DEPTH)) return undefined;
    code = codeInObject(value, GATEWAY_SEARCH_DEPTH);
  } else {
    return undefined;
  }
  if (code === undefined || code < GATEWAY_CODE_MIN || code > GATEWAY_CODE_MAX) return undefined;
  return pickText(language, GATEWAY_TEXT[code] ?? GATEWAY_GENERIC);
}

function textBehind(message: string, marker: string): string | undefined {
  const at = message.indexOf(marker);
  if (at < 0) return undefined;
  const rest = message.slice(at + marker.length).trim();
  return rest === '' ? undefined : rest;
}

const STALL_PATTERN = /stream timeout - no data received for (\d+) seconds/i;

/**
 * A turn's error as a user of their own model endpoint reads it: a refused key, an endpoint
 * that cannot be reached and a stream that stopped name the endpoint's base URL and point to
 * Settings. Undefined for any other error, or without an endpoint.
 */
export function endpointErrorText(error: unknown, language: UiLanguage, endpointUrl: string | null | undefined): string | undefined {
  const url = (endpointUrl ?? '').trim();
  if (url === '') return undefined;
  const message = errorMessageOf(error).trim();
  const stall = STALL_PATTERN.exec(message);
  if (stall) {
    const seconds = stall[1];
    return pickText3(
      language,
      `模型端点 ${url} 已有 ${seconds} 秒没有发送内容。请重试，或在“设置 → 模型端点”中检查该服务。`,
      `The model endpoint ${url} sent nothing for ${seconds} s. Try again, or check the server in Settings → Model endpoint.`,
      `モデルエンドポイント ${url} から ${seconds} 秒間何も送られてきませんでした。もう一度試すか、「設定 → モデルエンドポイント」でサーバーを確認してください。`,
    );
  }
  const category = classifyError(message);
  if (category === 'auth') {
    const status = firstStatus(message.toLowerCase());
    const code = status !== undefined ? ` (HTTP ${status})` : '';
    return pickText3(
      language,
      `模型端点 ${url} 拒绝了 API Key${code}。请在“设置 → 模型端点”中检查 Key。`,
      `The model endpoint ${url} refused the API key${code}. Check the key in Settings → Model endpoint.`,
      `モデルエンドポイント ${url} が API キーを拒否しました${code}。「設定 → モデルエンドポイント」でキーを確認してください。`,
    );
  }
  if (category === 'network') {
    return pickText3(
      language,
      `无法连接模型端点 ${url}。请确认服务正在运行，并在“设置 → 模型端点”中检查地址。`,
      `The model endpoint ${url} could not be reached. Check that its server runs and the address in Settings → Model endpoint.`,
      `モデルエンドポイント ${url} に接続できません。サーバーが動作しているか、「設定 → モデルエンドポイント」のアドレスを確認してください。`,
    );
  }
  return undefined;
}

/** The line shown to the user for an error. */
export function describeError(error: unknown, language: UiLanguage, fallback?: string): string {
  const message = errorMessageOf(error).trim();
  const gateway = mcpGatewayErrorText(error, language) ?? mcpGatewayErrorText(message, language);
  if (gateway !== undefined) return gateway;
  const provider = textBehind(message, MODEL_PROVIDER_MARKER);
  if (provider !== undefined) return provider;
  const rootCause = textBehind(message, EMPTY_RESPONSE_MARKER);
  if (rootCause !== undefined) return rootCause;
  // A command this build does not offer yet is named as the core says it.
  if (isCommandUnavailable(message)) return message;
  const category = classifyError(message);
  if (category !== 'unknown') return pickText(language, CATEGORY_TEXT[category]);
  if (message !== '' && !isTechnicalMessage(message)) return message;
  return fallback ?? pickText(language, GENERIC_TEXT);
}
