// The sign-in client: token storage, the decision whether a stored session can be used,
// refreshed or must be dropped, one refresh in flight per refresh token, the key syncs to
// the core, and the wrapper that retries a command once after an authentication failure.
//
// The four credentials live in the core's sealed store, reached through the shell; they
// are loaded once at start (`loadAuthCredentials`), kept in memory and written through in
// order. Outside the shell they live in memory only. The other "auth_*" entries are plain
// page storage.
import { errorMessageOf } from '../../shared/errors';
import { invokeCommand } from '../../shared/commands';

export const AUTH_KEYS = {
  accessToken: 'auth_access_token',
  accessKey: 'auth_access_key',
  accessTokenExpiresAt: 'auth_access_token_expires_at',
  refreshToken: 'auth_refresh_token',
  refreshTokenExpiresAt: 'auth_refresh_token_expires_at',
  scope: 'auth_scope',
  tokenType: 'auth_token_type',
  userInfo: 'auth_user_info',
  apiKey: 'auth_lumetra_api_key',
  apiKeyInfo: 'auth_apikey_info',
  legacyToken: 'auth_token',
} as const;

export const CREDENTIAL_KEYS: readonly string[] = [AUTH_KEYS.accessToken, AUTH_KEYS.accessKey, AUTH_KEYS.refreshToken, AUTH_KEYS.apiKey];

/** An expiry counts as reached this many seconds early. */
export const EXPIRY_MARGIN_S = 30;
export const SESSION_INVALID_MESSAGE = 'E_AUTH_SESSION_INVALID: Token expired — please sign in again.';
const DEFAULT_INVALID_MESSAGE = 'Token expired — please sign in again.';

// ---- storage ---------------------------------------------------------------------------

const credentials = new Map<string, string>();
let credentialWrites: Promise<void> = Promise.resolve();

const shellOf = () => (typeof window === 'undefined' ? undefined : window.__HALVET_SHELL__);

/** Reads the credentials from the core's store once, before the sign-in state starts. */
export async function loadAuthCredentials(): Promise<void> {
  const shell = shellOf();
  if (!shell) return;
  await Promise.all(
    CREDENTIAL_KEYS.map(async (name) => {
      try {
        const value = await shell.credentials.get(name);
        if (typeof value === 'string' && value !== '') credentials.set(name, value);
        else credentials.delete(name);
      } catch (error) {
        console.warn(`Failed to read credential ${name}:`, errorMessageOf(error));
      }
    }),
  );
}

function writeCredential(name: string, value: string | null): void {
  if (value === null) credentials.delete(name);
  else credentials.set(name, value);
  const shell = shellOf();
  if (!shell) return;
  credentialWrites = credentialWrites.then(async () => {
    try {
      if (value === null) await shell.credentials.remove(name);
      else await shell.credentials.set(name, value);
    } catch (error) {
      console.warn(`Failed to write credential ${name}:`, errorMessageOf(error));
    }
  });
}

/** Settles once every credential write requested so far has reached the core. */
export function credentialWritesSettled(): Promise<void> {
  return credentialWrites;
}

function getEntry(name: string): string | null {
  if (CREDENTIAL_KEYS.includes(name)) return credentials.get(name) ?? null;
  try {
    return localStorage.getItem(name);
  } catch {
    return null;
  }
}

function setEntry(name: string, value: string | null): void {
  if (CREDENTIAL_KEYS.includes(name)) return writeCredential(name, value);
  try {
    if (value === null) localStorage.removeItem(name);
    else localStorage.setItem(name, value);
  } catch (error) {
    console.warn(`Failed to store ${name}:`, errorMessageOf(error));
  }
}

/** Test hook: forgets the in-memory credentials. */
export function resetAuthStorage(): void {
  credentials.clear();
  credentialWrites = Promise.resolve();
}

export interface UserInfo {
  user_id?: string;
  company_id?: string;
  user_name?: string;
  email?: string;
  mobile_number?: string;
  company_name?: string;
  [field: string]: unknown;
}

export interface StoredAuthTokens {
  accessToken: string | null;
  accessKey: string | null;
  refreshToken: string | null;
  accessTokenExpiresAt: number | null;
  refreshTokenExpiresAt: number | null;
  scope: string | null;
  tokenType: string | null;
  userInfo: UserInfo | null;
}

export interface OAuthTokenResponse {
  access_token?: string | null;
  access_key?: string | null;
  expires_in?: number | null;
  refresh_token?: string | null;
  refresh_token_expires_in?: number | null;
  scope?: string | null;
  token_type?: string | null;
}

function readExpiry(name: string): number | null {
  const raw = getEntry(name);
  if (raw === null || !/^\s*\d+\s*$/.test(raw)) return null;
  const value = Number(raw);
  return Number.isSafeInteger(value) && value > 0 ? value : null;
}

function readJson<T>(name: string): T | null {
  const raw = getEntry(name);
  if (raw === null) return null;
  try {
    const value: unknown = JSON.parse(raw);
    return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as T) : null;
  } catch {
    return null;
  }
}

const nonEmpty = (value: string | null | undefined) => (value && value.trim() !== '' ? value : null);
const nowSeconds = () => Math.floor(Date.now() / 1000);

export function readStoredTokens(): StoredAuthTokens {
  const accessToken = nonEmpty(getEntry(AUTH_KEYS.accessToken));
  return {
    accessToken,
    accessKey: nonEmpty(getEntry(AUTH_KEYS.accessKey)) ?? accessToken,
    refreshToken: nonEmpty(getEntry(AUTH_KEYS.refreshToken)),
    accessTokenExpiresAt: readExpiry(AUTH_KEYS.accessTokenExpiresAt),
    refreshTokenExpiresAt: readExpiry(AUTH_KEYS.refreshTokenExpiresAt),
    scope: getEntry(AUTH_KEYS.scope),
    tokenType: getEntry(AUTH_KEYS.tokenType),
    userInfo: readJson<UserInfo>(AUTH_KEYS.userInfo),
  };
}

const seconds = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? Math.max(0, Math.floor(value)) : 0);

/** Stores a token response; throws (storing nothing) when it carries no access token or key. */
export function storeTokenResponse(response: OAuthTokenResponse, previousRefreshToken: string | null, now = nowSeconds()): StoredAuthTokens {
  const token = (response.access_token ?? '').trim();
  const key = (response.access_key ?? '').trim();
  const accessToken = token || key;
  const accessKey = key || token;
  if (!accessToken || !accessKey) throw new Error('OAuth token response missing access_key/access_token');
  const accessTokenExpiresAt = now + seconds(response.expires_in);
  setEntry(AUTH_KEYS.accessToken, accessToken);
  setEntry(AUTH_KEYS.accessKey, accessKey);
  setEntry(AUTH_KEYS.accessTokenExpiresAt, String(accessTokenExpiresAt));
  const refreshToken = nonEmpty(response.refresh_token?.trim()) ?? nonEmpty(previousRefreshToken);
  let refreshTokenExpiresAt: number | null = null;
  if (refreshToken) {
    refreshTokenExpiresAt = now + seconds(response.refresh_token_expires_in);
    setEntry(AUTH_KEYS.refreshToken, refreshToken);
    setEntry(AUTH_KEYS.refreshTokenExpiresAt, String(refreshTokenExpiresAt));
  } else {
    setEntry(AUTH_KEYS.refreshToken, null);
    setEntry(AUTH_KEYS.refreshTokenExpiresAt, null);
  }
  setEntry(AUTH_KEYS.scope, response.scope ?? null);
  setEntry(AUTH_KEYS.tokenType, response.token_type ?? null);
  return {
    accessToken,
    accessKey,
    refreshToken,
    accessTokenExpiresAt,
    refreshTokenExpiresAt,
    scope: response.scope ?? null,
    tokenType: response.token_type ?? null,
    userInfo: readJson<UserInfo>(AUTH_KEYS.userInfo),
  };
}

export const storeUserInfo = (info: UserInfo) => setEntry(AUTH_KEYS.userInfo, JSON.stringify(info));
export const loadApiKey = () => nonEmpty(getEntry(AUTH_KEYS.apiKey)?.trim());
export const storeApiKey = (value: string | null | undefined) => setEntry(AUTH_KEYS.apiKey, nonEmpty(value?.trim()));
export const clearApiKey = () => setEntry(AUTH_KEYS.apiKey, null);
export const loadApiKeyInfo = () => readJson<UserInfo>(AUTH_KEYS.apiKeyInfo);
export const storeApiKeyInfo = (info: UserInfo) => setEntry(AUTH_KEYS.apiKeyInfo, JSON.stringify(info));
export const clearApiKeyInfo = () => setEntry(AUTH_KEYS.apiKeyInfo, null);

export function clearAuthStorage(): void {
  for (const name of Object.values(AUTH_KEYS)) setEntry(name, null);
}

/** No expiry counts as expired; otherwise expired from 30 seconds before it. */
export function isExpired(expiresAt: number | null | undefined, now = nowSeconds()): boolean {
  return expiresAt == null || now >= expiresAt - EXPIRY_MARGIN_S;
}

// ---- user information --------------------------------------------------------------------

const trimmed = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

export function userDisplayName(info: UserInfo | null | undefined): string {
  if (!info) return '';
  return trimmed(info.user_name) || trimmed(info.email) || trimmed(info.mobile_number) || '';
}

export function userCompanyName(info: UserInfo | null | undefined): string {
  return info ? trimmed(info.company_name) : '';
}

export function telemetryUserIds(info: UserInfo | null | undefined): { accountId?: string; companyId?: string } | null {
  if (!info) return null;
  const accountId = trimmed(info.user_id);
  const companyId = trimmed(info.company_id);
  if (!accountId && !companyId) return null;
  return { ...(accountId ? { accountId } : {}), ...(companyId ? { companyId } : {}) };
}

// ---- commands ----------------------------------------------------------------------------

export const refreshTokens = (refreshToken: string) => invokeCommand<OAuthTokenResponse>('refresh_oauth_token', { refreshToken });
export const syncAccessKeyCommand = (value: string | null) => invokeCommand('sync_lumetra_access_key', { lumetraAccessKey: value });
export const syncApiKeyCommand = (value: string | null) => invokeCommand('sync_lumetra_api_key', { lumetraApiKey: value });
export const startLoopbackLogin = (uiLanguage?: string) =>
  invokeCommand<{ start_url: string; redirect_uri: string; expires_at_ms: number }>(
    'start_oauth_loopback_login',
    uiLanguage ? { uiLanguage } : {},
  );
export const cancelLoopbackLogin = () => invokeCommand('cancel_oauth_loopback_login');

// ---- key synchronisation -----------------------------------------------------------------

const blankToNull = (value: string | null | undefined) => nonEmpty(value?.trim())?.trim() ?? null;

let apiKeyChain: Promise<unknown> = Promise.resolve();
let apiKeyInFlight: { value: string | null; promise: Promise<void> } | undefined;
let apiKeySent: { value: string | null } | undefined;

/** Hands the user's own API key to the core; syncs reach it one at a time, in order. */
export function syncApiKey(raw: string | null | undefined): Promise<void> {
  const value = blankToNull(raw);
  if (apiKeyInFlight && apiKeyInFlight.value === value) return apiKeyInFlight.promise;
  if (!apiKeyInFlight && apiKeySent && apiKeySent.value === value) return Promise.resolve();
  const previous = apiKeyChain.catch(() => undefined);
  const promise = previous.then(async () => {
    await syncApiKeyCommand(value);
    apiKeySent = { value };
  });
  const entry = { value, promise };
  apiKeyInFlight = entry;
  apiKeyChain = promise;
  void promise.then(
    () => undefined,
    () => undefined,
  ).finally(() => {
    if (apiKeyInFlight === entry) apiKeyInFlight = undefined;
  });
  return promise;
}

let accessKeyInFlight: { value: string | null; promise: Promise<void> } | undefined;
let accessKeySent: { value: string | null } | undefined;

/** Hands the signed-in access key to the core unless it has it already. */
export function syncAccessKey(raw: string | null | undefined): Promise<void> {
  const value = blankToNull(raw);
  if (accessKeyInFlight && accessKeyInFlight.value === value) return accessKeyInFlight.promise;
  if (accessKeySent && accessKeySent.value === value) return Promise.resolve();
  const promise = syncAccessKeyCommand(value).then(() => {
    accessKeySent = { value };
  });
  const entry = { value, promise };
  accessKeyInFlight = entry;
  void promise.then(
    () => undefined,
    () => undefined,
  ).finally(() => {
    if (accessKeyInFlight === entry) accessKeyInFlight = undefined;
  });
  return promise;
}

// ---- session decision --------------------------------------------------------------------

export type SessionDecision =
  | { kind: 'none' }
  | { kind: 'sync'; key: string }
  | { kind: 'refresh'; refreshToken: string }
  | { kind: 'invalid'; reason: 'refresh_token_expired' | 'missing_refresh_token' | 'missing_access_key' };

export function classifySession(tokens: StoredAuthTokens, forceRefresh = false, now = nowSeconds()): SessionDecision {
  if (!tokens.accessToken && !tokens.accessKey && !tokens.refreshToken && !tokens.userInfo) return { kind: 'none' };
  const key = (tokens.accessKey ?? '').trim() || (tokens.accessToken ?? '').trim();
  if (!forceRefresh && key !== '' && !isExpired(tokens.accessTokenExpiresAt, now)) return { kind: 'sync', key };
  const refreshToken = (tokens.refreshToken ?? '').trim();
  if (refreshToken !== '') {
    return isExpired(tokens.refreshTokenExpiresAt, now)
      ? { kind: 'invalid', reason: 'refresh_token_expired' }
      : { kind: 'refresh', refreshToken };
  }
  return { kind: 'invalid', reason: key !== '' ? 'missing_refresh_token' : 'missing_access_key' };
}

// ---- session handlers, errors ------------------------------------------------------------

export interface SessionHandlers {
  redirectToLogin?: () => void;
  onSessionRefreshed?: (tokens: StoredAuthTokens) => void;
  onSessionInvalidated?: () => void;
}

let handlers: SessionHandlers = {};

/** Sets (or replaces) the handlers the application root gives the sign-in client. */
export function setSessionHandlers(next: SessionHandlers): void {
  handlers = { ...handlers, ...next };
}

export class AuthSessionChangedError extends Error {
  constructor() {
    super('Auth session changed while refreshing token.');
    this.name = 'AuthSessionChangedError';
  }
}

export class AuthSessionInvalidatedError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'AuthSessionInvalidatedError';
  }
}

// ---- refresh and invalidation --------------------------------------------------------------

const refreshes = new Map<string, Promise<StoredAuthTokens>>();

/** One refresh per refresh token in flight; an answer for a replaced session stores nothing. */
export function refreshSession(refreshToken: string): Promise<StoredAuthTokens> {
  const running = refreshes.get(refreshToken);
  if (running) return running;
  const promise = (async () => {
    const response = await refreshTokens(refreshToken);
    if ((readStoredTokens().refreshToken ?? '') !== refreshToken) throw new AuthSessionChangedError();
    const stored = storeTokenResponse(response, refreshToken);
    handlers.onSessionRefreshed?.(stored);
    return stored;
  })();
  refreshes.set(refreshToken, promise);
  const forget = () => {
    if (refreshes.get(refreshToken) === promise) refreshes.delete(refreshToken);
  };
  promise.then(forget, forget);
  return promise;
}

/** Ends the session: storage cleared, the core told, the user asked to sign in; always throws. */
export function invalidateSession(failure: unknown): never {
  const message =
    typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : DEFAULT_INVALID_MESSAGE;
  clearAuthStorage();
  void syncAccessKey(null).catch(() => undefined);
  void syncApiKey(null).catch(() => undefined);
  handlers.onSessionInvalidated?.();
  handlers.redirectToLogin?.();
  throw new AuthSessionInvalidatedError(message);
}

/**
 * Whether a refresh failure means the service refused the refresh token (then the session
 * ends). A transport failure, a 5xx answer or a time-out keeps the tokens: the service may
 * simply be out of reach.
 */
export function isRefreshRefused(error: unknown): boolean {
  const message = errorMessageOf(error);
  const status = /OAuth refresh failed with HTTP (\d{3})/i.exec(message);
  if (status) return Number(status[1]) >= 400 && Number(status[1]) < 500;
  return isAuthFailureMessage(message);
}

export interface AuthSession {
  accessToken: string;
  accessKey: string;
  accessTokenExpiresAt: number;
  refreshToken: string | null;
}

/** A usable session: synced as it is, refreshed, or none; an unusable one is invalidated. */
export async function ensureAuthSession(forceRefresh = false): Promise<AuthSession | null> {
  const tokens = readStoredTokens();
  const decision = classifySession(tokens, forceRefresh);
  switch (decision.kind) {
    case 'none':
      return null;
    case 'sync':
      await syncAccessKey(decision.key);
      return {
        accessToken: (tokens.accessToken ?? '').trim() || decision.key,
        accessKey: decision.key,
        accessTokenExpiresAt: tokens.accessTokenExpiresAt ?? 0,
        refreshToken: tokens.refreshToken,
      };
    case 'refresh': {
      let stored: StoredAuthTokens;
      try {
        stored = await refreshSession(decision.refreshToken);
      } catch (error) {
        if (error instanceof AuthSessionChangedError || !isRefreshRefused(error)) throw error;
        return invalidateSession(error);
      }
      await syncAccessKey(stored.accessKey);
      return {
        accessToken: stored.accessToken ?? '',
        accessKey: stored.accessKey ?? '',
        accessTokenExpiresAt: stored.accessTokenExpiresAt ?? 0,
        refreshToken: stored.refreshToken,
      };
    }
    case 'invalid':
      return invalidateSession(SESSION_INVALID_MESSAGE);
  }
}

// ---- failure triage and retry ------------------------------------------------------------

export function isSessionInvalidMessage(message: string): boolean {
  const lower = message.toLowerCase();
  return lower.includes('e_auth_session_invalid') || lower.includes('please sign in again');
}

const AUTH_PHRASES = [
  'unauthorized',
  'forbidden',
  'invalid token',
  'expired token',
  'token expired',
  'missing lumetra/connect api key',
  'mcp authentication required',
  'mcp auth required',
  'missing authentication',
  'authentication failed',
  'authorization failed',
];
const STATUS_WORD = /(?:http|response|status code|status|code)\s*[:=]?\s*(?:401|403)\b/;
const AUTH_401 = /\b401\s*[:=-]?\s*(?:unauthorized|authentication|authorization|auth|invalid token|expired token|token expired)/;
const AUTH_403 = /\b403\s*[:=-]?\s*(?:forbidden|authentication|authorization|unauthorized|auth)/;

export function isAuthFailureMessage(message: string): boolean {
  const lower = message.trim().toLowerCase();
  if (lower === '') return false;
  if (lower === '401' || lower === '403') return true;
  if (STATUS_WORD.test(lower) || AUTH_401.test(lower) || AUTH_403.test(lower)) return true;
  return AUTH_PHRASES.some((p) => lower.includes(p));
}

export type AuthFailureOutcome = 'refreshed' | 'unavailable' | 'not_retryable';

export async function handleAuthFailure(error: unknown): Promise<AuthFailureOutcome> {
  const message = errorMessageOf(error);
  if (isSessionInvalidMessage(message)) invalidateSession(error);
  if (!isAuthFailureMessage(message)) return 'not_retryable';
  return (await ensureAuthSession(true)) ? 'refreshed' : 'unavailable';
}

/** Runs an operation (after making sure of the session); after an auth failure, once more. */
export async function withAuthRetry<T>(operation: () => Promise<T>, preflight = true): Promise<T> {
  if (preflight) await ensureAuthSession();
  try {
    return await operation();
  } catch (error) {
    if ((await handleAuthFailure(error)) !== 'refreshed') throw error;
    return operation();
  }
}

/** Test hook: back to the state of a new page. */
export function resetAuthClient(): void {
  resetAuthStorage();
  handlers = {};
  refreshes.clear();
  apiKeyChain = Promise.resolve();
  apiKeyInFlight = undefined;
  apiKeySent = undefined;
  accessKeyInFlight = undefined;
  accessKeySent = undefined;
}
