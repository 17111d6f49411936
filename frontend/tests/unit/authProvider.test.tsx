import { act, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { credentialWritesSettled, readStoredTokens, refreshSession, resetAuthClient, storeTokenResponse, storeUserInfo } from '../../src/app/clients/auth';
import { AuthProvider, startupDecision, useAuth } from '../../src/app/clients/AuthProvider';
import { resetRegionState } from '../../src/app/clients/region';
import { remoteConfigWanted } from '../../src/app/auth/SignInProvider';
import { resetTelemetry } from '../../src/app/clients/telemetry';
import { deferred, flushPromises, installFakeBridge, type FakeCore } from '../support/fakeBridge';

const userInfo = vi.fn();
vi.mock('../../src/app/clients/serviceApi', () => ({ fetchUserInfo: () => userInfo() }));

beforeEach(() => {
  resetAuthClient();
  resetRegionState();
  resetTelemetry();
  userInfo.mockReset();
});

function Probe() {
  const auth = useAuth();
  return (
    <div>
      <span data-testid="state">{`${auth.isLoggedIn ? 'in' : 'out'}|${auth.env}|${auth.isEnvReady}|${auth.error?.kind ?? ''}`}</span>
      <span data-testid="user">{String(auth.userInfo?.user_name ?? '')}</span>
    </div>
  );
}

function bridge(): FakeCore {
  return installFakeBridge()
    .answer('get_current_auth_env', 'cn')
    .answer('sync_lumetra_access_key', null)
    .answer('sync_lumetra_api_key', null)
    .answer('set_telemetry_user_context', null)
    .answer('clear_telemetry_user_context', null);
}

const NOW = Math.floor(Date.now() / 1000);
function expiredSession() {
  storeTokenResponse({ access_token: 'old', expires_in: 10, refresh_token: 'refresh-1', refresh_token_expires_in: 7200 }, null, NOW - 100);
  storeUserInfo({ user_id: 'u1', user_name: 'Ann' });
}

describe('AuthProvider start', () => {
  it.each([
    { name: 'a transport failure', error: 'OAuth refresh request failed: connection refused', signedIn: true },
    { name: 'a time-out', error: 'OAuth refresh request failed: timed out', signedIn: true },
    { name: 'an HTTP 503', error: 'OAuth refresh failed with HTTP 503', signedIn: true },
    { name: 'an HTTP 401 refusal', error: 'OAuth refresh failed with HTTP 401', signedIn: false },
  ])('a silent refresh failing with $name keeps the session: $signedIn', async ({ error, signedIn }) => {
    const core = bridge().fail('refresh_oauth_token', error);
    expiredSession();
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    render(<AuthProvider><Probe /></AuthProvider>);
    await waitFor(() => expect(core.callsOf('refresh_oauth_token')).toHaveLength(1));
    await flushPromises(10);
    await credentialWritesSettled();
    expect(screen.getByTestId('state').textContent).toBe(`${signedIn ? 'in' : 'out'}|cn|true|`);
    expect(readStoredTokens().refreshToken).toBe(signedIn ? 'refresh-1' : null);
    expect(core.credentials.has('auth_refresh_token')).toBe(signedIn);
  });

  it('refreshes silently and loads the user record', async () => {
    const core = bridge().answer('refresh_oauth_token', { access_token: 'new', expires_in: 3600, refresh_token: 'refresh-2', refresh_token_expires_in: 7200 });
    expiredSession();
    userInfo.mockResolvedValue({ user_id: 'u1', user_name: 'Ann B' });
    render(<AuthProvider><Probe /></AuthProvider>);
    await waitFor(() => expect(screen.getByTestId('user').textContent).toBe('Ann B'));
    expect(readStoredTokens().accessToken).toBe('new');
    expect(core.callsOf('set_telemetry_user_context').at(-1)).toMatchObject({ accountId: 'u1', emitAuthenticatedEvent: false, userName: 'Ann B' });
  });

  it('a refresh of the same token already under way is joined, not sent twice', async () => {
    const answer = deferred<unknown>();
    const core = bridge().on('refresh_oauth_token', () => answer.promise);
    expiredSession();
    userInfo.mockResolvedValue({ user_id: 'u1', user_name: 'Ann' });
    const elsewhere = refreshSession('refresh-1');
    render(<AuthProvider><Probe /></AuthProvider>);
    await flushPromises(10);
    answer.resolve({ access_token: 'new', expires_in: 3600, refresh_token: 'refresh-2', refresh_token_expires_in: 7200 });
    await elsewhere;
    await waitFor(() => expect(screen.getByTestId('user').textContent).toBe('Ann'));
    expect(core.callsOf('refresh_oauth_token')).toHaveLength(1);
    expect(readStoredTokens()).toMatchObject({ accessToken: 'new', refreshToken: 'refresh-2' });
    expect(screen.getByTestId('state').textContent).toBe('in|cn|true|');
  });

  it.each([
    [{ accessToken: null }, 'noop'],
    [{ accessToken: 't', accessTokenExpiresAt: NOW + 100, userInfo: {} }, 'noop'],
    [{ accessToken: 't', accessTokenExpiresAt: NOW + 100 }, 'refresh-blocking'],
    [{ accessToken: 't', accessTokenExpiresAt: NOW - 1, refreshToken: 'r', refreshTokenExpiresAt: NOW + 100 }, 'refresh-silent'],
    [{ accessToken: 't', accessTokenExpiresAt: NOW - 1, refreshToken: 'r', refreshTokenExpiresAt: NOW + 10 }, 'expired'],
  ])('start-up decision %#', (partial, action) => {
    const base = { accessToken: null, accessKey: null, refreshToken: null, accessTokenExpiresAt: null, refreshTokenExpiresAt: null, scope: null, tokenType: null, userInfo: null };
    expect(startupDecision({ ...base, ...partial }, NOW)).toBe(action);
  });
});

describe('sign-in outcome', () => {
  it.each([
    { payload: { status: 'expired' }, state: 'out|cn|true|authorization_expired' },
    { payload: { status: 'failed', error: 'denied' }, state: 'out|cn|true|authorization_failed' },
    { payload: { status: 'succeeded' }, state: 'out|cn|true|authorization_response_invalid' },
  ])('$payload.status without success', async ({ payload, state }) => {
    const core = bridge();
    render(<AuthProvider><Probe /></AuthProvider>);
    await waitFor(() => expect(core.listenerCount('oauth-loopback://result')).toBe(1));
    await waitFor(() => expect(screen.getByTestId('state').textContent).toBe('out|cn|true|'));
    act(() => core.emit('oauth-loopback://result', payload));
    await waitFor(() => expect(screen.getByTestId('state').textContent).toBe(state));
  });

  it('a successful sign-in stores the tokens and the user record', async () => {
    const core = bridge();
    userInfo.mockResolvedValue({ user_id: 'u9', user_name: 'Dee' });
    render(<AuthProvider><Probe /></AuthProvider>);
    await waitFor(() => expect(core.listenerCount('oauth-loopback://result')).toBe(1));
    act(() => core.emit('oauth-loopback://result', { status: 'succeeded', token: { access_key: 'k', expires_in: 60, refresh_token: 'r' } }));
    await waitFor(() => expect(screen.getByTestId('state').textContent).toBe('in|cn|true|'));
    expect(screen.getByTestId('user').textContent).toBe('Dee');
    expect(core.callsOf('set_telemetry_user_context').at(-1)).toMatchObject({ accountId: 'u9', emitAuthenticatedEvent: true });
    await waitFor(() => expect(core.callsOf('sync_lumetra_access_key').at(-1)).toEqual({ lumetraAccessKey: 'k' }));
  });
});

describe('the remote configuration', () => {
  const endpoint = { base_url: 'http://127.0.0.1:9/v1', chat_model: 'c', multimodal_model: 'm', embedding_model: 'e' };
  it.each<[string, boolean, Parameters<typeof remoteConfigWanted>[1], boolean]>([
    ['signed out, own endpoint in use', false, { custom_llm_endpoint: endpoint, custom_llm_apikey: 'sk-1' }, false],
    ['signed in, own endpoint in use', true, { custom_llm_endpoint: endpoint, custom_llm_apikey: 'sk-1' }, true],
    ['signed out, endpoint without a key', false, { custom_llm_endpoint: endpoint, custom_llm_apikey: '' }, true],
    ['signed out, no endpoint', false, { custom_llm_endpoint: null, custom_llm_apikey: null }, true],
    ['signed out, preferences unreadable', false, null, true],
  ])('%s', (_name, isLoggedIn, prefs, wanted) => {
    expect(remoteConfigWanted(isLoggedIn, prefs)).toBe(wanted);
  });
});
