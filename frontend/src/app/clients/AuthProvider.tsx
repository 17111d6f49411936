// The sign-in state the application root offers the whole front end (`useAuth`). The
// credentials must be loaded (`loadAuthCredentials`) before the provider first renders.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { hasCurrentWindowLabel, invokeCommand, isDesktopRuntime, listenEvent } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import {
  clearAuthStorage,
  isExpired,
  isRefreshRefused,
  readStoredTokens,
  refreshSession,
  setSessionHandlers,
  storeTokenResponse,
  storeUserInfo,
  syncAccessKey,
  syncApiKey,
  telemetryUserIds,
  type OAuthTokenResponse,
  type StoredAuthTokens,
  type UserInfo,
} from './auth';
import { DEFAULT_REGION, getCurrentAuthEnv, isRegion, setCurrentRegion, type Region } from './region';
import { fetchUserInfo } from './serviceApi';
import { clearTelemetryUserContext, setTelemetryUserContext } from './telemetry';
import type { RemoteChatModel } from '../model/turnOptions';

export interface AuthErrorState {
  kind: string;
  message: string;
}

export interface AuthContextValue {
  isLoggedIn: boolean;
  isLoading: boolean;
  isEnvReady: boolean;
  error: AuthErrorState | null;
  userInfo: UserInfo | null;
  lumetraAccessKey: string | null;
  connectCredentialRevision: number;
  env: Region;
  remoteModels: RemoteChatModel[];
  remoteModelsLoaded: boolean;
  setRemoteModels: (models: RemoteChatModel[]) => void;
  login: () => void | Promise<void>;
  logout: () => void;
  clearError: () => void;
  syncRefreshedTokens: (tokens: StoredAuthTokens) => void;
  setEnv: (region: Region) => Promise<void>;
}

const AuthContext = createContext<AuthContextValue | null>(null);

export function useAuth(): AuthContextValue {
  const value = useContext(AuthContext);
  if (!value) throw new Error('useAuth must be used within AuthProvider');
  return value;
}

export type StartupAction = 'noop' | 'expired' | 'refresh-silent' | 'refresh-blocking';

/** What the stored tokens call for when the page starts. */
export function startupDecision(tokens: StoredAuthTokens, now = Math.floor(Date.now() / 1000)): StartupAction {
  if (!tokens.accessToken) return 'noop';
  if (isExpired(tokens.accessTokenExpiresAt, now)) {
    return tokens.refreshToken && !isExpired(tokens.refreshTokenExpiresAt, now) ? 'refresh-silent' : 'expired';
  }
  return tokens.userInfo ? 'noop' : 'refresh-blocking';
}

interface TokenState {
  accessToken: string | null;
  accessKey: string | null;
  userInfo: UserInfo | null;
}

const tokenState = (t: StoredAuthTokens): TokenState => ({ accessToken: t.accessToken, accessKey: t.accessKey, userInfo: t.userInfo });

function telemetryContextFrom(info: UserInfo, emitAuthenticatedEvent: boolean): void {
  const ids = telemetryUserIds(info);
  const text = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v.trim() : undefined);
  void setTelemetryUserContext(ids?.accountId, ids?.companyId, {
    emitAuthenticatedEvent,
    userName: text(info.user_name),
    email: text(info.email),
    mobileNumber: text(info.mobile_number),
  });
}

interface OAuthOutcome {
  status?: string;
  error?: string;
  token?: OAuthTokenResponse;
}

export function AuthProvider({ children, login }: { children: ReactNode; login?: () => void | Promise<void> }) {
  const [tokens, setTokens] = useState<TokenState>(() => tokenState(readStoredTokens()));
  const [isLoading, setLoading] = useState(false);
  const [isEnvReady, setEnvReady] = useState(false);
  const [error, setError] = useState<AuthErrorState | null>(null);
  const [revision, setRevision] = useState(0);
  const [env, setEnvState] = useState<Region>(DEFAULT_REGION);
  const [remoteModels, setRemoteModelsState] = useState<RemoteChatModel[]>([]);
  const [remoteModelsLoaded, setRemoteModelsLoaded] = useState(false);
  const alive = useRef(true);
  const started = useRef(false);

  const logout = useCallback(() => {
    clearAuthStorage();
    setTokens({ accessToken: null, accessKey: null, userInfo: null });
    setRevision((r) => r + 1);
    void syncApiKey(null).catch(() => undefined);
    void clearTelemetryUserContext();
    setError(null);
  }, []);

  const syncRefreshedTokens = useCallback((t: StoredAuthTokens) => {
    setTokens((prev) => ({ ...prev, accessToken: t.accessToken, accessKey: t.accessKey }));
    setRevision((r) => r + 1);
    setError(null);
  }, []);

  const setEnv = useCallback(async (region: Region) => {
    try {
      await invokeCommand('set_auth_env', { env: region });
      setEnvState(region);
      setCurrentRegion(region);
    } catch (e) {
      console.error('Failed to switch the service region:', errorMessageOf(e));
      throw e;
    }
  }, []);

  const loadUser = useCallback(async (emitAuthenticatedEvent: boolean) => {
    const info = await fetchUserInfo();
    storeUserInfo(info);
    if (!alive.current) return;
    setTokens((prev) => ({ ...prev, userInfo: info }));
    telemetryContextFrom(info, emitAuthenticatedEvent);
  }, []);

  useEffect(() => {
    alive.current = true;
    setSessionHandlers({ onSessionRefreshed: syncRefreshedTokens, onSessionInvalidated: logout });
    return () => {
      alive.current = false;
    };
  }, [logout, syncRefreshedTokens]);

  // The core always has the current access key (none after sign-out).
  useEffect(() => {
    if (isDesktopRuntime()) void syncAccessKey(tokens.accessKey).catch(() => undefined);
  }, [tokens.accessKey]);

  // Start: region, then the decision on the stored tokens.
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    void (async () => {
      try {
        const region = await getCurrentAuthEnv();
        if (isRegion(region)) {
          setEnvState(region);
          setCurrentRegion(region);
        } else setCurrentRegion(DEFAULT_REGION);
      } catch {
        setCurrentRegion(DEFAULT_REGION);
      }
      setEnvReady(true);

      const stored = readStoredTokens();
      const action = startupDecision(stored);
      if (stored.accessToken && !isExpired(stored.accessTokenExpiresAt) && stored.userInfo) telemetryContextFrom(stored.userInfo, false);
      if (action === 'expired') logout();
      else if (action === 'refresh-silent') {
        try {
          // Through the one-refresh-per-token guard: a service call that meets the expired
          // token at the same moment joins this refresh instead of spending the token twice.
          await refreshSession(stored.refreshToken!);
        } catch (e) {
          // Only a refusal ends the session; out of reach, the tokens are kept for later.
          if (isRefreshRefused(e)) logout();
          else console.warn('Silent sign-in refresh failed; keeping the session:', errorMessageOf(e));
          return;
        }
        await loadUser(false).catch((e) => console.warn('Failed to load the user record:', errorMessageOf(e)));
      } else if (action === 'refresh-blocking') {
        setLoading(true);
        await loadUser(false).catch(() => undefined);
        if (alive.current) setLoading(false);
      }
    })();
  }, [loadUser, logout, syncRefreshedTokens]);

  // The outcome of a loopback sign-in.
  useEffect(() => {
    if (!isDesktopRuntime()) return;
    let active = true;
    let unlisten: (() => void) | undefined;
    const handle = async (payload: OAuthOutcome) => {
      if (!active) return;
      if (hasCurrentWindowLabel()) {
        const shell = window.__HALVET_SHELL__!;
        await shell.shell('window', 'show').catch(() => undefined);
        await shell.shell('window', 'set_focus').catch(() => undefined);
      }
      const status = payload?.status;
      if (status === 'cancelled') {
        setLoading(false);
        setError(null);
        return;
      }
      if (status !== 'succeeded') {
        setLoading(false);
        setError({
          kind: status === 'expired' ? 'authorization_expired' : 'authorization_failed',
          message: payload?.error?.trim() || 'Authorization failed. Please try again.',
        });
        return;
      }
      if (!payload.token) {
        setError({ kind: 'authorization_response_invalid', message: 'Authorization response missing token.' });
        return;
      }
      setLoading(true);
      try {
        storeTokenResponse(payload.token, null);
        const info = await fetchUserInfo();
        if (!active) return;
        storeUserInfo(info);
        setTokens(tokenState(readStoredTokens()));
        setRevision((r) => r + 1);
        setError(null);
        telemetryContextFrom(info, true);
      } catch (e) {
        if (!active) return;
        logout();
        setError({ kind: 'user_info_failed', message: errorMessageOf(e) || 'Failed to fetch user info' });
      } finally {
        if (active) setLoading(false);
      }
    };
    listenEvent<OAuthOutcome>('oauth-loopback://result', (event) => void handle(event.payload))
      .then((stop) => {
        if (active) unlisten = stop;
        else stop();
      })
      .catch((e) => console.warn('Failed to listen for sign-in results:', errorMessageOf(e)));
    return () => {
      active = false;
      unlisten?.();
    };
  }, [logout]);

  const setRemoteModels = useCallback((models: RemoteChatModel[]) => {
    setRemoteModelsState(models);
    setRemoteModelsLoaded(true);
  }, []);

  const value = useMemo<AuthContextValue>(
    () => ({
      isLoggedIn: Boolean(tokens.accessToken && tokens.userInfo),
      isLoading,
      isEnvReady,
      error,
      userInfo: tokens.userInfo,
      lumetraAccessKey: tokens.accessKey,
      connectCredentialRevision: revision,
      env,
      remoteModels,
      remoteModelsLoaded,
      setRemoteModels,
      login: login ?? (() => undefined),
      logout,
      clearError: () => setError(null),
      syncRefreshedTokens,
      setEnv,
    }),
    [tokens, isLoading, isEnvReady, error, revision, env, remoteModels, remoteModelsLoaded, setRemoteModels, login, logout, syncRefreshedTokens, setEnv],
  );

  return <AuthContext.Provider value={value}>{children}</AuthContext.Provider>;
}
