import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { loadApiKey, loadApiKeyInfo, resetAuthClient, storeApiKey, storeApiKeyInfo, storeTokenResponse, storeUserInfo } from '../../src/app/clients/auth';
import { resetRegionState, setCurrentRegion } from '../../src/app/clients/region';
import {
  ApiError,
  createServiceClient,
  fetchRemoteConfig,
  isServiceTransportFailure,
  fetchUserInfo,
  normalizeRemoteConfig,
  saveLumetraApiKey,
  userGuideDocument,
} from '../../src/app/clients/serviceApi';
import { resetTelemetry } from '../../src/app/clients/telemetry';
import { installFakeBridge, type FakeCore } from '../support/fakeBridge';

interface Seen {
  url: string;
  headers: IncomingMessage['headers'];
}

let server: Server;
let base = '';
let seen: Seen[] = [];
let reply: (req: IncomingMessage, res: ServerResponse) => void = (_req, res) => res.end();

beforeAll(async () => {
  server = createServer((req, res) => {
    seen.push({ url: req.url ?? '', headers: req.headers });
    reply(req, res);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});
afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

const json = (status: number, body: unknown) => (_req: IncomingMessage, res: ServerResponse) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};

function core(): FakeCore {
  const c = installFakeBridge()
    .answer('get_telemetry_device_id', 'device-7')
    .on('get_env_config', () => ({ env: 'us', open_domain: base, connect_domain: base, trellis_domain: base, remote_config_url: `${base}/config.json` }))
    .answer('sync_lumetra_access_key', null)
    .answer('sync_lumetra_api_key', null);
  setCurrentRegion('us');
  return c;
}

function signIn(c: FakeCore) {
  storeTokenResponse({ access_token: 'token-1', access_key: 'key-1', expires_in: 3600, refresh_token: 'refresh-1', refresh_token_expires_in: 7200 }, null);
  storeUserInfo({ user_id: 'u1' });
  c.answer('refresh_oauth_token', { access_key: 'key-2', expires_in: 3600, refresh_token: 'refresh-2', refresh_token_expires_in: 7200 });
}

beforeEach(() => {
  seen = [];
  resetAuthClient();
  resetRegionState();
  resetTelemetry();
});

describe('answer envelope', () => {
  it.each([
    { name: 'data unwrapped', status: 200, body: { status: true, data: { user_name: 'Ann' } }, result: { user_name: 'Ann' } },
    { name: 'no data field: the object', status: 200, body: { user_name: 'Bo' }, result: { user_name: 'Bo' } },
    { name: 'status false with HTTP 200', status: 200, body: { status: false, error_code: '30413', error_msg: 'quota' }, error: { message: 'quota', code: 30413, httpStatus: 200 } },
    { name: 'failed status with a code and no text', status: 400, body: { code: 30500 }, error: { message: 'Lumetra API error 30500', code: 30500, httpStatus: 400 } },
    { name: 'failed status with a message', status: 404, body: { message: ' no such user ' }, error: { message: 'no such user', httpStatus: 404 } },
    { name: 'failed status without JSON', status: 500, text: 'upstream broke', error: { message: 'Failed to fetch user info: 500', httpStatus: 500 } },
  ])('$name', async ({ status, body, text, result, error }) => {
    const c = core();
    storeApiKey('my-key');
    reply = text !== undefined ? (_req, res) => res.writeHead(status).end(text) : json(status, body);
    const answer = fetchUserInfo();
    if (error) {
      const thrown = await answer.catch((e: unknown) => e);
      expect(thrown).toBeInstanceOf(ApiError);
      expect(thrown).toMatchObject(error);
    } else {
      await expect(answer).resolves.toEqual(result);
    }
    expect(seen[0].url).toBe('/oauth/userinfo');
    expect(seen[0].headers).toMatchObject({
      apikey: 'my-key',
      accept: 'application/json',
      'x-lumetra-from': 'halvet-desktop',
      'x-requested-with': 'XMLHttpRequest',
      'x-signature-id': 'device-7',
    });
    expect(c.callsOf('refresh_oauth_token')).toHaveLength(0);
  });

  it('fails without any credential before sending', async () => {
    core();
    await expect(fetchUserInfo()).rejects.toThrow('Missing Lumetra/Connect credential');
    expect(seen).toHaveLength(0);
  });
});

describe('credential retry', () => {
  it('a 401 for the signed-in access key is retried once after a forced refresh', async () => {
    const c = core();
    signIn(c);
    let n = 0;
    reply = (req, res) => (++n === 1 ? json(401, { message: 'expired' })(req, res) : json(200, { data: { user_name: 'Ann' } })(req, res));
    await expect(fetchUserInfo()).resolves.toEqual({ user_name: 'Ann' });
    expect(seen.map((s) => s.headers.apikey)).toEqual(['key-1', 'key-2']);
    expect(c.callsOf('refresh_oauth_token')).toEqual([{ refreshToken: 'refresh-1' }]);
  });

  it('a class A code with the stored API key is not retried', async () => {
    const c = core();
    signIn(c);
    storeApiKey('own-key');
    reply = json(200, { status: false, error_code: 30401, error_msg: 'key revoked' });
    await expect(fetchUserInfo()).rejects.toMatchObject({ message: 'key revoked', code: 30401 });
    expect(seen).toHaveLength(1);
    expect(c.callsOf('refresh_oauth_token')).toHaveLength(0);
  });
});

describe('API key and remote configuration', () => {
  it('a key whose push to the core fails restores the previous key and user information', async () => {
    const c = core();
    storeApiKey('old-key');
    storeApiKeyInfo({ user_name: 'Old' });
    c.fail('sync_lumetra_api_key', 'core busy');
    reply = json(200, { data: { user_name: 'New' } });
    await expect(saveLumetraApiKey(' new-key ')).rejects.toBe('core busy');
    expect(seen[0].headers.apikey).toBe('new-key');
    expect(loadApiKey()).toBe('old-key');
    expect(loadApiKeyInfo()).toEqual({ user_name: 'Old' });
    await expect(saveLumetraApiKey('  ')).rejects.toThrow('Lumetra API key is required.');
  });

  it('stores a validated key and pushes it', async () => {
    const c = core();
    reply = json(200, { data: { user_name: 'New' } });
    await expect(saveLumetraApiKey('new-key')).resolves.toEqual({ user_name: 'New' });
    expect(loadApiKey()).toBe('new-key');
    expect(c.callsOf('sync_lumetra_api_key')).toEqual([{ lumetraApiKey: 'new-key' }]);
  });

  it('fetches the remote configuration uncached and without credentials, keeping the first of equal models', async () => {
    core();
    vi.spyOn(console, 'log').mockImplementation(() => undefined);
    reply = json(200, {
      chat_models: [
        { id: ' m1 ', name: 'One', max_tokens: 1000.7, budget_tokens: 500 },
        { id: 'm1', name: 'Dup', max_tokens: 1, budget_tokens: 1 },
        { id: 'm2', name: 'Zero', max_tokens: 0, budget_tokens: 5 },
      ],
      rate_limit: { daily: 5 },
    });
    const config = await fetchRemoteConfig();
    expect(config).toEqual({ env_overrides: {}, rate_limit: { daily: 5 }, chat_models: [{ id: 'm1', name: 'One', max_tokens: 1000, budget_tokens: 500 }] });
    expect(seen[0].url).toMatch(/^\/config\.json\?t=\d+$/);
    expect(seen[0].headers.apikey).toBeUndefined();
    reply = (_req, res) => res.writeHead(503).end();
    await expect(fetchRemoteConfig()).rejects.toThrow('Failed to fetch remote config: 503');
    expect(normalizeRemoteConfig(null)).toEqual({ env_overrides: {}, chat_models: [] });
  });

  it('a dead service ends the request with its error, not a hang', async () => {
    core();
    storeApiKey('k');
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    installFakeBridge()
      .answer('get_telemetry_device_id', '')
      .answer('get_env_config', { env: 'us', connect_domain: `http://127.0.0.1:${port}`, open_domain: '', trellis_domain: '', remote_config_url: '' });
    await expect(fetchUserInfo()).rejects.toBeDefined();
  });

  it('sends parameters, JSON and binary bodies as the services read them, and gives up after its time', async () => {
    const client = createServiceClient({ baseUrl: `${base}/api/`, headerMode: 'none' }, { commonHeaders: async () => ({ accept: 'application/json' }) });
    let body = '';
    let type: string | undefined;
    reply = (req, res) => {
      const chunks: Buffer[] = [];
      type = req.headers['content-type'];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', () => {
        body = Buffer.concat(chunks).toString();
        res.writeHead(200, { 'Content-Type': 'application/json', 'X-Trace': 'abc' });
        res.end('{"ok":true}');
      });
    };
    const answer = await client.send({
      method: 'POST',
      path: '/items',
      params: { q: 'a b:c', tags: ['x', 'y'], none: null, skipped: undefined, when: new Date(Date.UTC(2026, 0, 2)) },
      data: { name: 'n' },
    });
    expect(seen[0].url).toBe('/api/items?q=a+b:c&tags[]=x&tags[]=y&when=2026-01-02T00:00:00.000Z');
    expect(type).toBe('application/json');
    expect(body).toBe('{"name":"n"}');
    expect(answer).toMatchObject({ status: 200, body: { ok: true }, contentType: 'application/json' });
    expect(answer.headers?.['x-trace']).toBe('abc');

    reply = (_req, res) => res.writeHead(200, { 'Content-Type': 'application/octet-stream' }).end(Buffer.from([0, 255, 7]));
    const binary = await client.send({ path: '/blob', responseType: 'binary' });
    expect(Array.from(new Uint8Array(binary.body as ArrayBuffer))).toEqual([0, 255, 7]);

    // A service that never answers: the request ends with the time limit's error.
    reply = () => undefined;
    const late = await client.send({ path: '/silent', timeoutMs: 50 }).catch((e: unknown) => e);
    expect((late as Error).message).toBe('timeout of 50ms exceeded');
    expect(isServiceTransportFailure(late)).toBe(true);
    // A refused connection is a transport failure too; an HTTP error answer is not.
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    const refused = await createServiceClient({ baseUrl: `http://127.0.0.1:${port}`, headerMode: 'none' }, { commonHeaders: async () => ({}) })
      .send({ path: '/x' })
      .catch((e: unknown) => e);
    expect(isServiceTransportFailure(refused)).toBe(true);
    // The caller's own stop ends it as the caller's abort.
    const stop = new AbortController();
    const stopped = client.send({ path: '/silent', signal: stop.signal });
    stop.abort();
    await expect(stopped).rejects.toBeDefined();
  });

  it('names the user guide by region and language', () => {
    expect(userGuideDocument('cn', 'zh').url).toMatch(/^https:\/\/[^/]+\/readme\/guides\/halvet_desktop_user_guide\.md$/);
    expect(userGuideDocument('us', 'en')).toMatchObject({ fileName: 'Halvet Desktop User Guide.md', format: 'md', hideSourceAction: true });
    expect(userGuideDocument('us', 'en').url).toMatch(/_en\.md$/);
  });
});
