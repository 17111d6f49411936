import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  AUTH_KEYS,
  AuthSessionChangedError,
  AuthSessionInvalidatedError,
  classifySession,
  credentialWritesSettled,
  ensureAuthSession,
  isAuthFailureMessage,
  isExpired,
  loadAuthCredentials,
  readStoredTokens,
  refreshSession,
  resetAuthClient,
  setSessionHandlers,
  storeApiKey,
  storeTokenResponse,
  storeUserInfo,
  syncApiKey,
  withAuthRetry,
} from '../../src/app/clients/auth';
import { deferred, flushPromises, installFakeBridge, type FakeCore } from '../support/fakeBridge';

const NOW = 1_800_000_000;

beforeEach(() => {
  resetAuthClient();
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(NOW * 1000);
});
afterEach(() => resetAuthClient());

/** A signed-in user whose access token has expired and whose refresh token is still valid. */
function signedInWithExpiredAccess(core: FakeCore) {
  storeTokenResponse({ access_token: 'old-token', access_key: 'old-key', expires_in: 10, refresh_token: 'refresh-1', refresh_token_expires_in: 3600 }, null, NOW - 100);
  storeUserInfo({ user_id: 'u1', user_name: 'Ann' });
  core.answer('sync_lumetra_access_key', null).answer('sync_lumetra_api_key', null);
}

describe('token storage', () => {
  it.each([
    [NOW + 20, true],
    [NOW + 40, false],
    [null, true],
  ])('an access token expiring at %s counts as expired: %s', (expiry, expired) => {
    expect(isExpired(expiry, NOW)).toBe(expired);
  });

  it('keeps the credentials in the core store and the rest in page storage', async () => {
    const core = installFakeBridge();
    const stored = storeTokenResponse({ access_key: ' key-only ', expires_in: 60, scope: 'all' }, 'previous-refresh', NOW);
    expect(stored).toMatchObject({ accessToken: 'key-only', accessKey: 'key-only', refreshToken: 'previous-refresh', accessTokenExpiresAt: NOW + 60, refreshTokenExpiresAt: NOW });
    await credentialWritesSettled();
    expect(Object.fromEntries(core.credentials)).toEqual({
      auth_access_token: 'key-only',
      auth_access_key: 'key-only',
      auth_refresh_token: 'previous-refresh',
    });
    expect(localStorage.getItem(AUTH_KEYS.accessToken)).toBeNull();
    expect(localStorage.getItem(AUTH_KEYS.accessTokenExpiresAt)).toBe(String(NOW + 60));
    expect(localStorage.getItem(AUTH_KEYS.scope)).toBe('all');
  });

  it('rejects a response without any access credential and stores nothing', () => {
    expect(() => storeTokenResponse({ access_token: '  ', refresh_token: 'r' }, null, NOW)).toThrow('OAuth token response missing access_key/access_token');
    expect(readStoredTokens().refreshToken).toBeNull();
  });

  it('reads unparsable entries as missing, never throwing', () => {
    localStorage.setItem(AUTH_KEYS.accessTokenExpiresAt, 'soon');
    localStorage.setItem(AUTH_KEYS.refreshTokenExpiresAt, '-5');
    localStorage.setItem(AUTH_KEYS.userInfo, '{broken');
    expect(readStoredTokens()).toMatchObject({ accessTokenExpiresAt: null, refreshTokenExpiresAt: null, userInfo: null });
  });

  it('loads the credentials from the core once at start', async () => {
    const core = installFakeBridge();
    core.credentials.set(AUTH_KEYS.refreshToken, 'r-1');
    await loadAuthCredentials();
    expect(readStoredTokens().refreshToken).toBe('r-1');
  });
});

describe('session decision', () => {
  const base = { accessToken: null, accessKey: null, refreshToken: null, accessTokenExpiresAt: null, refreshTokenExpiresAt: null, scope: null, tokenType: null, userInfo: null };
  it.each([
    { name: 'nothing stored', tokens: base, force: false, decision: { kind: 'none' } },
    { name: 'valid access token', tokens: { ...base, accessToken: 't', accessKey: ' k ', accessTokenExpiresAt: NOW + 100 }, force: false, decision: { kind: 'sync', key: 'k' } },
    { name: 'forced refresh', tokens: { ...base, accessToken: 't', accessTokenExpiresAt: NOW + 100, refreshToken: 'r', refreshTokenExpiresAt: NOW + 100 }, force: true, decision: { kind: 'refresh', refreshToken: 'r' } },
    { name: 'expired refresh token', tokens: { ...base, accessToken: 't', refreshToken: 'r', refreshTokenExpiresAt: NOW + 10 }, force: false, decision: { kind: 'invalid', reason: 'refresh_token_expired' } },
    { name: 'no refresh token', tokens: { ...base, accessToken: 't' }, force: false, decision: { kind: 'invalid', reason: 'missing_refresh_token' } },
    { name: 'only a user record', tokens: { ...base, userInfo: { user_id: 'u' } }, force: false, decision: { kind: 'invalid', reason: 'missing_access_key' } },
  ])('$name', ({ tokens, force, decision }) => {
    expect(classifySession(tokens, force, NOW)).toEqual(decision);
  });
});

describe('refresh', () => {
  it('two simultaneous 401 failures make one refresh and one retry each', async () => {
    const core = installFakeBridge();
    signedInWithExpiredAccess(core);
    storeTokenResponse({ access_token: 'valid', expires_in: 3600, refresh_token: 'refresh-1', refresh_token_expires_in: 3600 }, null, NOW);
    const refresh = deferred<unknown>();
    core.on('refresh_oauth_token', () => refresh.promise);
    const attempts = { a: 0, b: 0 };
    const operation = (name: 'a' | 'b') => async () => {
      attempts[name]++;
      if (attempts[name] === 1) throw 'Lumetra request failed: HTTP 401';
      return `${name} ok`;
    };
    const both = Promise.all([withAuthRetry(operation('a')), withAuthRetry(operation('b'))]);
    await flushPromises(20);
    refresh.resolve({ access_token: 'new-token', expires_in: 3600, refresh_token: 'refresh-2', refresh_token_expires_in: 7200 });
    await expect(both).resolves.toEqual(['a ok', 'b ok']);
    expect(core.callsOf('refresh_oauth_token')).toEqual([{ refreshToken: 'refresh-1' }]);
    expect(attempts).toEqual({ a: 2, b: 2 });
    expect(readStoredTokens()).toMatchObject({ accessToken: 'new-token', refreshToken: 'refresh-2' });
  });

  it('E_AUTH_SESSION_INVALID signs out without a refresh', async () => {
    const core = installFakeBridge();
    signedInWithExpiredAccess(core);
    storeTokenResponse({ access_token: 'valid', expires_in: 3600, refresh_token: 'refresh-1', refresh_token_expires_in: 3600 }, null, NOW);
    const invalidated = vi.fn();
    const redirected = vi.fn();
    setSessionHandlers({ onSessionInvalidated: invalidated, redirectToLogin: redirected });
    await expect(withAuthRetry(async () => Promise.reject('E_AUTH_SESSION_INVALID: session gone'))).rejects.toBeInstanceOf(AuthSessionInvalidatedError);
    expect(core.callsOf('refresh_oauth_token')).toHaveLength(0);
    expect(invalidated).toHaveBeenCalledOnce();
    expect(redirected).toHaveBeenCalledOnce();
    expect(readStoredTokens().accessToken).toBeNull();
  });

  it.each([
    { name: 'a transport failure', error: 'OAuth refresh request failed: connection refused', kept: true },
    { name: 'an HTTP 500', error: 'OAuth refresh failed with HTTP 500', kept: true },
    { name: 'a time-out', error: 'OAuth refresh request failed: request to auth.example timed out after 15 s', kept: true },
    { name: 'a refusal with HTTP 401', error: 'OAuth refresh failed with HTTP 401', kept: false },
    { name: 'a refusal with HTTP 400', error: 'OAuth refresh failed with HTTP 400', kept: false },
  ])('a refresh that fails with $name keeps the credentials: $kept', async ({ error, kept }) => {
    const core = installFakeBridge();
    signedInWithExpiredAccess(core);
    storeApiKey(' api-key ');
    await credentialWritesSettled();
    const before = Object.fromEntries(core.credentials);
    expect(Object.keys(before).sort()).toEqual(['auth_access_key', 'auth_access_token', 'auth_lumetra_api_key', 'auth_refresh_token']);
    core.fail('refresh_oauth_token', error);
    const outcome = ensureAuthSession();
    if (kept) {
      await expect(outcome).rejects.toBe(error);
      await credentialWritesSettled();
      expect(Object.fromEntries(core.credentials)).toEqual(before);
      expect(readStoredTokens().refreshToken).toBe('refresh-1');
    } else {
      await expect(outcome).rejects.toBeInstanceOf(AuthSessionInvalidatedError);
      await credentialWritesSettled();
      expect(core.credentials.size).toBe(0);
      expect(readStoredTokens()).toMatchObject({ accessToken: null, refreshToken: null, userInfo: null });
    }
  });

  it('an answer that arrives after the session changed stores nothing', async () => {
    const core = installFakeBridge();
    signedInWithExpiredAccess(core);
    const refresh = deferred<unknown>();
    core.on('refresh_oauth_token', () => refresh.promise);
    const pending = refreshSession('refresh-1');
    storeTokenResponse({ access_token: 'other-sign-in', expires_in: 3600, refresh_token: 'refresh-9', refresh_token_expires_in: 3600 }, null, NOW);
    refresh.resolve({ access_token: 'late', refresh_token: 'refresh-late' });
    await expect(pending).rejects.toBeInstanceOf(AuthSessionChangedError);
    expect(readStoredTokens()).toMatchObject({ accessToken: 'other-sign-in', refreshToken: 'refresh-9' });
  });
});

describe('key syncs', () => {
  it('sends A, B, A in order and a repeated value once', async () => {
    const core = installFakeBridge();
    const gates = [deferred(), deferred(), deferred()];
    let n = 0;
    core.on('sync_lumetra_api_key', () => gates[n++].promise);
    const all = Promise.all([syncApiKey('A'), syncApiKey(' B '), syncApiKey('A')]);
    await flushPromises();
    expect(core.callsOf('sync_lumetra_api_key')).toEqual([{ lumetraApiKey: 'A' }]);
    gates[0].resolve(null);
    await flushPromises();
    gates[1].resolve(null);
    await flushPromises();
    gates[2].resolve(null);
    await all;
    expect(core.callsOf('sync_lumetra_api_key')).toEqual([{ lumetraApiKey: 'A' }, { lumetraApiKey: 'B' }, { lumetraApiKey: 'A' }]);
    core.answer('sync_lumetra_api_key', null);
    await syncApiKey('A');
    await syncApiKey('  ');
    expect(core.callsOf('sync_lumetra_api_key').map((a) => a.lumetraApiKey)).toEqual(['A', 'B', 'A', null]);
  });
});

describe('isAuthFailureMessage', () => {
  it.each([
    ['401', true],
    [' 403 ', true],
    ['request failed: status code: 401', true],
    ['HTTP=403 from gateway', true],
    ['401 - Unauthorized', true],
    ['403 forbidden', true],
    ['Token expired', true],
    ['MCP auth required', true],
    ['Missing Lumetra/Connect API key', true],
    ['error 4010', false],
    ['Listed 401 files', false],
    ['', false],
  ])('%j is %s', (message, expected) => {
    expect(isAuthFailureMessage(message)).toBe(expected);
  });
});
