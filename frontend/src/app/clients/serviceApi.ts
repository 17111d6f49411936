// The client of the maker's account service (user information, usage) and remote
// configuration service: common headers, the two ways of presenting the user's credential,
// the answer envelope, the error type, and one retry after an expired sign-in.
import { pickText, type UiLanguage } from '../../shared/language';
import { USER_GUIDE_HOST_CN, USER_GUIDE_HOST_INTL } from '../../shared/siteSettings';
import {
  clearApiKey,
  clearApiKeyInfo,
  ensureAuthSession,
  loadApiKey,
  loadApiKeyInfo,
  storeApiKey,
  storeApiKeyInfo,
  syncApiKey,
  type UserInfo,
} from './auth';
import { getServiceEnvironment, type Region } from './region';
import { getTelemetryDeviceId } from './telemetry';

/** Requests to the maker's services give up after this long. */
export const SERVICE_TIMEOUT_MS = 15_000;
export const DEFAULT_FAILURE_MESSAGE = 'Failed to fetch Lumetra API';

export type CredentialSource = 'lumetra_api_key' | 'lumetra_access_key';
export interface Credential {
  value: string;
  source: CredentialSource;
}
export type HeaderMode = 'none' | 'connect_bearer' | 'connect_apikey';

export class ApiError extends Error {
  code?: number;
  httpStatus?: number;
  credentialSource?: CredentialSource;
  constructor(message: string, options: { code?: number; httpStatus?: number; credentialSource?: CredentialSource } = {}) {
    super(message);
    this.name = 'ApiError';
    this.code = options.code;
    this.httpStatus = options.httpStatus;
    this.credentialSource = options.credentialSource;
  }
}

/** A request that got no HTTP answer: the network failed or its time limit passed. */
export class ServiceTransportError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ServiceTransportError';
  }
}
export const isServiceTransportFailure = (error: unknown): error is ServiceTransportError => error instanceof ServiceTransportError;

/** Codes that say the credential is not accepted (class A); every other code is class C. */
export const CLASS_A_CODES: ReadonlySet<number> = new Set([30401, 30404, 30407, 30409, 30410, 30411, 30412, 30152, 30801]);
export const classifyServiceCode = (code: number | undefined): 'A' | 'C' => (code !== undefined && CLASS_A_CODES.has(code) ? 'A' : 'C');

export async function commonHeaders(): Promise<Record<string, string>> {
  return {
    accept: 'application/json',
    'x-lumetra-from': 'halvet-desktop',
    'x-requested-with': 'XMLHttpRequest',
    'x-signature-id': await getTelemetryDeviceId(),
  };
}

/** The stored API key, else the access key of a (fresh) sign-in session, else none. */
export async function resolveServiceCredential(options: { forceRefresh?: boolean } = {}): Promise<Credential | null> {
  const apiKey = loadApiKey();
  if (apiKey) return { value: apiKey, source: 'lumetra_api_key' };
  const session = await ensureAuthSession(options.forceRefresh ?? false);
  const key = session?.accessKey?.trim();
  return key ? { value: key, source: 'lumetra_access_key' } : null;
}

export type Method = 'GET' | 'POST' | 'PUT' | 'PATCH' | 'DELETE' | 'HEAD';

export interface ServiceRequest {
  method?: Method;
  path: string;
  params?: Record<string, unknown>;
  data?: unknown;
  signal?: AbortSignal;
  headers?: Record<string, string>;
  /** Default `SERVICE_TIMEOUT_MS`. */
  timeoutMs?: number;
  /** "binary": the body is an ArrayBuffer, not parsed. */
  responseType?: 'text' | 'binary';
}

export interface ServiceAnswer {
  status: number;
  body: unknown;
  source?: CredentialSource;
  contentType?: string;
  /** The answer's headers, names in lower case; a header given as a list is joined with ", ". */
  headers?: Record<string, string>;
}

/** Answer headers as plain text by lower-case name. */
export function answerHeaders(raw: unknown): Record<string, string> {
  const out: Record<string, string> = {};
  if (raw === null || typeof raw !== 'object') return out;
  const source = typeof (raw as { toJSON?: unknown }).toJSON === 'function' ? (raw as { toJSON: () => unknown }).toJSON() : raw;
  for (const [name, value] of Object.entries(source as Record<string, unknown>)) {
    if (value === undefined || value === null) continue;
    out[name.toLowerCase()] = Array.isArray(value) ? value.map(String).join(', ') : String(value);
  }
  return out;
}

// A query value as the services read it: spaces as "+", and ":", "$", ",", "[" and "]" kept.
const encodeQueryPart = (text: string) =>
  encodeURIComponent(text).replace(/%3A/gi, ':').replace(/%24/g, '$').replace(/%2C/gi, ',').replace(/%20/g, '+').replace(/%5B/gi, '[').replace(/%5D/gi, ']');

/** "?a=1&b[]=x&b[]=y" of the parameters; null and undefined values are left out, dates as ISO texts, objects as JSON. */
export function queryString(params: Record<string, unknown> | undefined): string {
  if (!params) return '';
  const parts: string[] = [];
  const add = (key: string, value: unknown) => {
    if (value === null || value === undefined) return;
    const text = value instanceof Date ? value.toISOString() : typeof value === 'object' ? JSON.stringify(value) : String(value);
    parts.push(`${encodeQueryPart(key)}=${encodeQueryPart(text)}`);
  };
  for (const [key, value] of Object.entries(params)) {
    if (Array.isArray(value)) for (const item of value) add(`${key}[]`, item);
    else add(key, value);
  }
  return parts.length > 0 ? `?${parts.join('&')}` : '';
}

/** The body to send: texts, binary data and forms as they are; any other value as JSON, with its content type. */
function requestBody(data: unknown, headers: Record<string, string>): BodyInit | undefined {
  if (data === undefined || data === null) return undefined;
  if (typeof data === 'string' || data instanceof ArrayBuffer || ArrayBuffer.isView(data) || data instanceof Blob || data instanceof FormData || data instanceof URLSearchParams) {
    return data as BodyInit;
  }
  if (!Object.keys(headers).some((name) => name.toLowerCase() === 'content-type')) headers['Content-Type'] = 'application/json';
  return JSON.stringify(data);
}

export interface ServiceClientDependencies {
  commonHeaders?: () => Promise<Record<string, string>>;
  resolveCredential?: (options: { forceRefresh?: boolean }) => Promise<Credential | null>;
  classify?: (code: number | undefined) => 'A' | 'C';
}

export interface ServiceClient {
  send(request: ServiceRequest, options?: { forceRefresh?: boolean }): Promise<ServiceAnswer>;
  classify: (code: number | undefined) => 'A' | 'C';
}

export function createServiceClient(config: { baseUrl: string; headerMode: HeaderMode }, deps: ServiceClientDependencies = {}): ServiceClient {
  const headersOf = deps.commonHeaders ?? commonHeaders;
  const resolve = deps.resolveCredential ?? resolveServiceCredential;
  return {
    classify: deps.classify ?? classifyServiceCode,
    async send(request, options = {}) {
      const headers = { ...(await headersOf()), ...request.headers };
      let source: CredentialSource | undefined;
      if (config.headerMode !== 'none') {
        const credential = await resolve({ forceRefresh: options.forceRefresh });
        if (!credential) throw new ApiError('Missing Lumetra/Connect credential');
        source = credential.source;
        if (config.headerMode === 'connect_bearer') headers.Authorization = `Bearer ${credential.value}`;
        else headers.apikey = credential.value;
      }
      const binary = request.responseType === 'binary';
      // The time limit runs on setTimeout, so a test's fake clock moves it as it moves the rest.
      const limit = request.timeoutMs ?? SERVICE_TIMEOUT_MS;
      const timeout = new AbortController();
      const timer = setTimeout(() => timeout.abort(), limit);
      const body = requestBody(request.data, headers);
      let response: Response;
      let data: unknown;
      try {
        response = await fetch(config.baseUrl.replace(/\/+$/, '') + request.path + queryString(request.params), {
          method: request.method ?? 'GET',
          headers,
          body,
          signal: request.signal ? AbortSignal.any([request.signal, timeout.signal]) : timeout.signal,
        });
        // Every status reaches the envelope reader.
        data = binary ? await response.arrayBuffer() : await response.text();
      } catch (error) {
        // The caller's own stop stays the caller's abort.
        if (request.signal?.aborted) throw error;
        if (timeout.signal.aborted) throw new ServiceTransportError(`timeout of ${limit}ms exceeded`);
        throw new ServiceTransportError(error instanceof Error && error.message ? error.message : 'Network Error');
      } finally {
        clearTimeout(timer);
      }
      const answered = answerHeaders(Object.fromEntries(response.headers.entries()));
      const contentType = answered['content-type'] ?? '';
      if (binary) return { status: response.status, body: data, source, contentType, headers: answered };
      let parsed: unknown = data;
      if (typeof parsed === 'string' && parsed.trim() !== '') {
        try {
          parsed = JSON.parse(parsed);
        } catch {
          // Not JSON: the text is the body.
        }
      }
      return { status: response.status, body: parsed, source, contentType, headers: answered };
    },
  };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

function codeOf(body: Record<string, unknown>): number | undefined {
  for (const value of [body.error_code, body.code]) {
    if (typeof value === 'number' && Number.isFinite(value)) return value;
    if (typeof value === 'string' && /^\d+$/.test(value.trim())) return Number(value.trim());
  }
  return undefined;
}

export interface RequestOptions {
  failureMessage?: string;
  unwrapData?: boolean;
  returnErrorEnvelope?: boolean;
}

/** Reads one answer: the envelope's data, or an ApiError for a failed status or a false `status`. */
export function readServiceAnswer(answer: ServiceAnswer, options: RequestOptions = {}): unknown {
  const failure = options.failureMessage ?? DEFAULT_FAILURE_MESSAGE;
  const unwrap = options.unwrapData ?? true;
  const ok = answer.status >= 200 && answer.status <= 299;
  const fail = (message: string, code?: number) =>
    new ApiError(message, { code, httpStatus: answer.status, credentialSource: answer.source });
  const body = answer.body;
  if (isObject(body)) {
    const code = codeOf(body);
    const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);
    const message = () =>
      text(body.error_msg) ?? text(body.message) ?? (code !== undefined ? `Lumetra API error ${code}` : `${failure}: ${answer.status}`);
    if (!ok) throw fail(message(), code);
    if (body.status === false) {
      if (options.returnErrorEnvelope && !unwrap) return body;
      throw fail(message(), code);
    }
    return unwrap && 'data' in body ? body.data : body;
  }
  if (!ok) throw fail(`${failure}: ${answer.status}`);
  return body;
}

function isAuthError(error: unknown, client: ServiceClient): error is ApiError {
  return error instanceof ApiError && (error.httpStatus === 401 || error.httpStatus === 403 || client.classify(error.code) === 'A');
}

/** One request; a credential failure of the sign-in's access key is retried once after a forced refresh. */
export async function requestWithCredentialRetry(client: ServiceClient, request: ServiceRequest, options: RequestOptions = {}): Promise<unknown> {
  try {
    return readServiceAnswer(await client.send(request), options);
  } catch (error) {
    if (!isAuthError(error, client) || error.credentialSource !== 'lumetra_access_key') throw error;
    return readServiceAnswer(await client.send(request, { forceRefresh: true }), options);
  }
}

async function accountClient(deps: ServiceClientDependencies = {}): Promise<ServiceClient> {
  const env = await getServiceEnvironment();
  return createServiceClient({ baseUrl: env.connect_domain, headerMode: 'connect_apikey' }, deps);
}

export async function fetchUserInfo(options: { signal?: AbortSignal } = {}): Promise<UserInfo> {
  const client = await accountClient();
  return (await requestWithCredentialRetry(client, { path: '/oauth/userinfo', signal: options.signal }, { failureMessage: 'Failed to fetch user info' })) as UserInfo;
}

export async function validateLumetraApiKey(key: string, options: { signal?: AbortSignal } = {}): Promise<UserInfo> {
  const value = key.trim();
  if (value === '') throw new Error('Lumetra API key is required.');
  const client = await accountClient({ resolveCredential: async () => ({ value, source: 'lumetra_api_key' }) });
  return (await requestWithCredentialRetry(client, { path: '/oauth/userinfo', signal: options.signal }, { failureMessage: 'Failed to fetch user info' })) as UserInfo;
}

export async function fetchUsageInfo(options: { signal?: AbortSignal } = {}): Promise<Record<string, unknown>> {
  const client = await accountClient();
  return (await requestWithCredentialRetry(client, { path: '/oauth/usage', signal: options.signal }, { failureMessage: 'Failed to fetch usage info' })) as Record<string, unknown>;
}

// ---- remote configuration ------------------------------------------------------------------

export interface RemoteModelEntry {
  id: string;
  name: string;
  max_tokens: number;
  budget_tokens: number;
}

export interface RemoteConfig {
  rate_limit?: Record<string, unknown>;
  env_overrides: Record<string, unknown>;
  chat_models: RemoteModelEntry[];
  multimodal_model?: RemoteModelEntry;
}

function modelEntry(raw: unknown): RemoteModelEntry | null {
  if (!isObject(raw)) return null;
  const id = typeof raw.id === 'string' ? raw.id.trim() : '';
  const name = typeof raw.name === 'string' ? raw.name.trim() : '';
  const positive = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
  const maxTokens = positive(raw.max_tokens);
  const budgetTokens = positive(raw.budget_tokens);
  if (!id || !name || maxTokens <= 0 || budgetTokens <= 0) return null;
  return { id, name, max_tokens: maxTokens, budget_tokens: budgetTokens };
}

export function normalizeRemoteConfig(raw: unknown): RemoteConfig {
  const body = isObject(raw) ? raw : {};
  const models: RemoteModelEntry[] = [];
  for (const entry of Array.isArray(body.chat_models) ? body.chat_models : []) {
    const model = modelEntry(entry);
    if (model && !models.some((m) => m.id === model.id)) models.push(model);
  }
  const config: RemoteConfig = {
    env_overrides: isObject(body.env_overrides) ? body.env_overrides : {},
    chat_models: models,
  };
  if (isObject(body.rate_limit)) config.rate_limit = body.rate_limit;
  const multimodal = modelEntry(body.multimodal_model);
  if (multimodal) config.multimodal_model = multimodal;
  return config;
}

export async function fetchRemoteConfig(): Promise<RemoteConfig> {
  const env = await getServiceEnvironment();
  const client = createServiceClient({ baseUrl: env.remote_config_url, headerMode: 'none' });
  const answer = await client.send({ path: '', params: { t: Date.now() } });
  if (answer.status < 200 || answer.status > 299) throw new ApiError(`Failed to fetch remote config: ${answer.status}`, { httpStatus: answer.status });
  const config = normalizeRemoteConfig(answer.body);
  console.log('remote config:', config);
  return config;
}

// ---- API key ----------------------------------------------------------------------------------

/** Validates, stores and pushes a new API key; a failed store or push puts the previous key back. */
export async function saveLumetraApiKey(key: string): Promise<UserInfo> {
  const value = key.trim();
  if (value === '') throw new Error('Lumetra API key is required.');
  const previousKey = loadApiKey();
  const previousInfo = loadApiKeyInfo();
  const info = await validateLumetraApiKey(value);
  try {
    storeApiKey(value);
    storeApiKeyInfo(info);
    await syncApiKey(value);
    return info;
  } catch (error) {
    try {
      if (previousKey) storeApiKey(previousKey);
      else clearApiKey();
      if (previousInfo) storeApiKeyInfo(previousInfo);
      else clearApiKeyInfo();
      await syncApiKey(previousKey).catch(() => undefined);
    } catch {
      // The rollback's own failures are ignored.
    }
    throw error;
  }
}

// ---- user guide ----------------------------------------------------------------------------------

export function userGuideDocument(region: Region, language: UiLanguage) {
  const host = region === 'stage' || region === 'cn' ? USER_GUIDE_HOST_CN : USER_GUIDE_HOST_INTL;
  const path = language === 'zh' ? '/readme/guides/halvet_desktop_user_guide.md' : '/readme/guides/halvet_desktop_user_guide_en.md';
  return {
    url: `https://${host}${path}`,
    fileName: pickText(language, { zh: 'Halvet Desktop 用户指南.md', en: 'Halvet Desktop User Guide.md', ja: 'Halvet Desktop User Guide.md' }),
    format: 'md' as const,
    uiLanguage: language,
    hideSourceAction: true as const,
  };
}
