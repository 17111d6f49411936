// The composer's send guard in the whole window: a message goes out when the user is signed
// in, has a search-service key or uses a custom model endpoint; with none of them the
// sign-in starts instead.
import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { credentialWritesSettled, loadAuthCredentials, resetAuthClient, storeTokenResponse, storeUserInfo } from '../../../src/app/clients/auth';
import { resetSessionStore } from '../../../src/app/clients/sessionStore';
import { resetTelemetry } from '../../../src/app/clients/telemetry';
import { AppRoot } from '../../../src/app/root/AppRoot';
import { flushPromises, installFakeBridge, type FakeCore } from '../../support/fakeBridge';

vi.mock('../../../src/app/clients/serviceApi', async (original) => ({
  ...(await original<typeof import('../../../src/app/clients/serviceApi')>()),
  fetchUserInfo: async () => ({ user_id: 'u1', user_name: 'Ann' }),
  fetchUsageInfo: async () => ({}),
}));

const ENDPOINT = { base_url: 'http://127.0.0.1:9/v1', chat_model: 'chat-1', multimodal_model: 'vision-1', embedding_model: 'embed-1' };
const NOW = Math.floor(Date.now() / 1000);

function core(prefs: Record<string, unknown>): FakeCore {
  resetSessionStore();
  resetAuthClient();
  resetTelemetry();
  const fake = installFakeBridge().otherwise(() => null);
  for (const name of ['list_chat_sessions', 'reconcile_chat_sessions', 'get_running_requests', 'scheduler_list_pending_triggers', 'take_pending_deep_link_urls', 'get_session_folder_mounts', 'get_session_image_assets']) fake.answer(name, []);
  fake.answer('get_app_paths', { max_concurrent_tasks: 3 });
  fake.answer('get_current_auth_env', 'us');
  fake.answer('get_user_preferences', { user_name: 'Ana', ui_language: 'en', ...prefs });
  fake.answer('get_telemetry_device_id', 'device-1');
  return fake;
}

// The composer submits its form on the next task after Enter.
const settle = () => act(async () => {
  await new Promise((resolve) => setTimeout(resolve, 5));
  await flushPromises(30);
});

describe('send guard', () => {
  it.each([
    { name: 'signed in', prefs: {}, setup: () => {
      storeTokenResponse({ access_token: 'token', expires_in: 3600, refresh_token: 'refresh', refresh_token_expires_in: 7200 }, null, NOW);
      storeUserInfo({ user_id: 'u1', user_name: 'Ann' });
    }, sends: true },
    { name: 'a search-service key', prefs: {}, setup: (fake: FakeCore) => fake.credentials.set('auth_lumetra_api_key', 'sk-service'), sends: true },
    { name: 'a custom endpoint in use', prefs: { custom_llm_endpoint: ENDPOINT, custom_llm_apikey: 'sk-custom' }, setup: () => undefined, sends: true },
    { name: 'an endpoint without its key', prefs: { custom_llm_endpoint: ENDPOINT, custom_llm_apikey: '  ' }, setup: () => undefined, sends: false },
    { name: 'none of them', prefs: {}, setup: () => undefined, sends: false },
  ])('with $name the message is sent: $sends', async ({ prefs, setup, sends }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const fake = core(prefs);
    setup(fake);
    // As the page's entry does: the stored credentials are read before the window starts.
    await credentialWritesSettled();
    await loadAuthCredentials();
    render(<AppRoot />);
    await settle();
    const box = screen.getByRole('textbox', { name: 'Message' });
    fireEvent.change(box, { target: { value: 'hello there', selectionStart: 11 } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
    expect(fake.callsOf('start_chat').length > 0).toBe(sends);
    expect(fake.callsOf('start_oauth_loopback_login').length > 0).toBe(!sends);
  });

  it('a fresh window asks for no session folder (which the core would create) until the first message', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const fake = core({ custom_llm_endpoint: ENDPOINT, custom_llm_apikey: 'sk-custom' });
    fake.answer('get_session_workspace_path', '/home/u/sessions/s1');
    render(<AppRoot />);
    await settle();
    expect(fake.callsOf('get_session_workspace_path')).toEqual([]);
    const box = screen.getByRole('textbox', { name: 'Message' });
    fireEvent.change(box, { target: { value: 'hello there', selectionStart: 11 } });
    fireEvent.keyDown(box, { key: 'Enter' });
    await settle();
    expect(fake.callsOf('get_session_workspace_path').length).toBeGreaterThan(0);
  });
});
