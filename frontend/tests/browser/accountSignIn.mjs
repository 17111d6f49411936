// The account sign-in against the real program and loopback stubs: the program's listener on
// 127.0.0.1:28653, a sign-in stub (authorize and token endpoints), an account stub (user
// information, answering CORS for the page) and a tracking stub. "Sign In" runs through the
// listener and the stubs, the user's name shows and the sidebar refreshes the servers that
// take the sign-in's credential once; events carry X-User-ID while signed in and not after
// signing out; "Cancel" while waiting ends the listener; an expired access token is
// refreshed through the stub; with the sign-in stub stopped the tokens and the signed-in
// state stay; a 401 answer to the refresh signs out, clears the four credentials and asks
// for a new sign-in. The user starts with their own model endpoint saved: while signed out the
// hub catalogue is not asked for and events wait; once signed in, the sidebar's reads fetch
// the catalogue again and the waiting events go out with the user.
// Prints one JSON line; exits 1 on a failed check, a page error or a policy violation; 77
// (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { CHROMIUM, readInput, recordedPage } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const USER = { user_id: 'u-4711', company_id: 'c-17', user_name: 'Ana Tester', email: 'ana@example.test', company_name: 'Test Works' };
const CLIENT_SECRET = '0123456789abcdef0123456789abcdef';
// The program sends the SHA-256 of the account id, never the id itself.
const USER_ID_HEADER = createHash('sha256').update(USER.user_id).digest('hex');
const CREDENTIALS = ['auth_access_token', 'auth_access_key', 'auth_refresh_token', 'auth_lumetra_api_key'];

/** A loopback HTTP server on `port` (0: any); resolves with {server, url}. */
async function listen(handler, port = 0) {
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => handler(req, res, body));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}
const close = (server) =>
  new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};

// The sign-in stub: `mode.authorize` "approve" sends the browser back with a code, "hold"
// never answers; `mode.refresh` "grant" or "refuse" (401).
const mode = { authorize: 'approve', refresh: 'grant' };
const authSeen = [];
const held = [];
let issued = 0;
const authHandler = (req, res, body) => {
  const url = new URL(req.url, 'http://stub');
  if (url.pathname === '/mcp-auth/oauth2/authorize') {
    authSeen.push({ endpoint: 'authorize', query: Object.fromEntries(url.searchParams) });
    if (mode.authorize === 'hold') return held.push(res);
    const back = new URL(url.searchParams.get('redirect_uri'));
    back.searchParams.set('code', `code-${authSeen.length}`);
    back.searchParams.set('state', url.searchParams.get('state') ?? '');
    res.writeHead(302, { Location: back.toString() });
    return res.end();
  }
  if (url.pathname === '/mcp-auth/oauth2/token' && req.method === 'POST') {
    const form = Object.fromEntries(new URLSearchParams(body));
    authSeen.push({ endpoint: 'token', grant: form.grant_type, basic: (req.headers.authorization ?? '').startsWith('Basic '), refreshToken: form.refresh_token ?? null });
    if (form.grant_type === 'refresh_token' && mode.refresh === 'refuse') return json(res, 401, { error: 'invalid_grant' });
    issued += 1;
    return json(res, 200, { access_token: `access-${issued}`, refresh_token: `refresh-${issued}`, expires_in: 3600, refresh_token_expires_in: 86400, token_type: 'Bearer', scope: 'mcp:read mcp:write' });
  }
  json(res, 404, { error: 'not found' });
};

// The account stub: the user record for any key, and CORS for the page's origin.
const accountSeen = [];
const account = await listen((req, res) => {
  res.setHeader('Access-Control-Allow-Origin', req.headers.origin ?? '*');
  res.setHeader('Access-Control-Allow-Headers', req.headers['access-control-request-headers'] ?? '*');
  res.setHeader('Access-Control-Allow-Methods', 'GET, POST, OPTIONS');
  if (req.method === 'OPTIONS') return res.writeHead(204).end();
  const path = new URL(req.url, 'http://stub').pathname;
  accountSeen.push({ path, apikey: req.headers.apikey ?? null });
  if (path === '/oauth/userinfo') return json(res, 200, USER);
  json(res, 200, {});
});

// The tracking stub, which is also the hub's address (the same service domain).
const tracked = [];
const hubSeen = [];
const tracking = await listen((req, res, body) => {
  if (req.url.endsWith('/halvet/tracking/add')) tracked.push({ body, userId: req.headers['x-user-id'] ?? null });
  if (req.url.startsWith('/hub/skill/list')) hubSeen.push(req.url);
  json(res, 200, { code: 0 });
});

let auth = await listen(authHandler);
const authPort = auth.server.address().port;
const env = {};
for (const row of ['STAGE', 'CN', 'US', 'EU']) {
  env[`HALVET_ENV_${row}_AUTH_SERVER_DOMAIN`] = auth.url;
  env[`HALVET_ENV_${row}_AUTH_CLIENT_SECRET`] = CLIENT_SECRET;
  env[`HALVET_ENV_${row}_CONNECT_DOMAIN`] = account.url;
  env[`HALVET_ENV_${row}_HALVET_SERVICE_DOMAIN`] = tracking.url;
}

/** Whether something accepts connections on the sign-in listener's port. */
const listenerUp = () =>
  new Promise((resolve) => {
    const socket = connect(28653, '127.0.0.1');
    socket.once('connect', () => (socket.destroy(), resolve(true)));
    socket.once('error', () => resolve(false));
  });

let result;
try {
  result = await withProgramInBrowser(input.halvet, 'sign-in', async (context, program) => {
    const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
    const checks = {};
    let signedInView;
    let signedOutView;
    let kept = null;
    const commands = [];
    page.on('request', (request) => {
      const path = new URL(request.url()).pathname;
      if (path.startsWith('/ipc/')) commands.push(path.slice(5));
    });
    const violations = [];
    const keepViolations = async () => violations.push(...(await page.evaluate(() => window.__halvetViolations)));
    const welcome = () => page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    const credentials = () => page.evaluate((names) => Promise.all(names.map((n) => window.__HALVET_SHELL__.credentials.get(n))), CREDENTIALS);
    const until = async (check, ms) => {
      for (const end = Date.now() + ms; Date.now() < end; ) {
        if (await check()) return true;
        await page.waitForTimeout(250);
      }
      return check();
    };
    const openSettings = async () => {
      if (await page.getByTestId('settings-popover').isVisible()) return;
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByTestId('settings-popover').waitFor({ timeout: 10_000 });
    };
    const closeSettings = async () => {
      if (!(await page.getByTestId('settings-popover').isVisible())) return;
      // Escape from inside the popover (the sign-in tab may have held the keyboard focus).
      await page.bringToFront();
      await page.getByTestId('settings-popover').getByText('Version', { exact: true }).click();
      await page.keyboard.press('Escape');
      await page.getByTestId('settings-popover').waitFor({ state: 'hidden', timeout: 10_000 });
    };
    const signedInShown = async () => {
      await openSettings();
      const shown = await page.getByTestId('settings-popover').getByText(USER.user_name, { exact: true }).count() > 0;
      await closeSettings();
      return shown;
    };
    // Clicks "Sign in"; `tab` resolves with the sign-in tab once its first address has loaded
    // (never while the stub holds the authorize request), else with null after 30 s.
    const startSignIn = async () => {
      await openSettings();
      const tab = context.waitForEvent('page', { timeout: 30_000 }).catch(() => null);
      await page.getByRole('button', { name: 'Sign in with Lumetra Account' }).click();
      return { tab };
    };
    // Drawer openings are page views: the next one reaching the stub and its X-User-ID.
    const nextPageView = async () => {
      const before = tracked.length;
      await page.getByRole('button', { name: /^Outputs/ }).first().click();
      await page.getByTestId('drawer-slot').waitFor({ timeout: 10_000 });
      await page.getByTestId('drawer-slot').getByRole('button', { name: 'Close' }).click();
      const arrived = await until(() => tracked.slice(before).some((t) => /ui\.page_view/.test(t.body)), 120_000);
      return arrived ? tracked.slice(before).filter((t) => /ui\.page_view/.test(t.body)).at(-1).userId : 'none arrived';
    };
    const reloadWithExpiredToken = async () => {
      await page.evaluate(() => localStorage.setItem('auth_access_token_expires_at', '1000'));
      await keepViolations();
      await page.reload({ waitUntil: 'load' });
      await welcome();
    };

    await page.goto(program.address, { waitUntil: 'load' });
    await welcome();
    await page.evaluate(() => window.__HALVET_SHELL__.invoke('save_custom_llm_endpoint', {
      endpoint: { base_url: 'http://127.0.0.1:9/v1', chat_model: 'm', multimodal_model: 'm', embedding_model: 'e' },
      customLlmApikey: 'sk-own',
    }));
    await page.reload({ waitUntil: 'load' });
    await welcome();
    try {
      await steps();
    } catch (error) {
      // A step that could not go on: its checks so far, the error and the page as it was.
      checks.stepsFinished = false;
      checks.failure = String(error).slice(0, 400);
      await shot('sign-in-failure').catch(() => undefined);
    }
    await keepViolations();
    return { checks, errors, violations, shots, pageViewUserIds: [signedInView, signedOutView], kept, trackedUserIds: tracked.map((t) => t.userId), hubRequests: hubSeen.length, authSeen: authSeen.map((s) => ({ endpoint: s.endpoint, grant: s.grant ?? null, refreshToken: s.refreshToken ?? null })), accountSeen, tracked: tracked.length };

    async function steps() {
    // Signed out with their own endpoint: two of the sidebar's 12-second approvals reads and
    // no catalogue request.
    const snapshotReads = () => commands.filter((c) => c === 'get_control_plane_snapshot').length;
    const readsBefore = snapshotReads();
    checks.sidebarReadsWhileSignedOut = await until(() => snapshotReads() >= readsBefore + 2, 40_000);
    checks.noHubCatalogueWhileSignedOut = hubSeen.length === 0;
    const trackedBeforeSignIn = tracked.length;

    // Sign in: the tab goes through the listener, the stub's authorize and the callback.
    const refreshesBefore = commands.filter((c) => c === 'sidebar_refresh_credential_provider_mcp_servers').length;
    const tab = await (await startSignIn()).tab;
    await shot('sign-in-waiting');
    checks.tabOpened = tab !== null;
    if (tab) await tab.waitForLoadState('load').catch(() => undefined);
    checks.signedIn = await until(async () => (await credentials())[0] === 'access-1', 30_000);
    if (tab) await tab.close();
    await page.bringToFront();
    checks.userShown = await until(signedInShown, 15_000);
    await page.waitForTimeout(3_000);
    checks.codeExchanged = authSeen.some((s) => s.endpoint === 'authorize' && s.query.code_challenge_method === 'S256') && authSeen.some((s) => s.endpoint === 'token' && s.grant === 'authorization_code' && s.basic);
    checks.userInfoWithKey = accountSeen.some((s) => s.path === '/oauth/userinfo' && s.apikey === 'access-1');
    checks.credentialRefreshOnce = commands.filter((c) => c === 'sidebar_refresh_credential_provider_mcp_servers').length - refreshesBefore === 1;
    await openSettings();
    await shot('sign-in-signed-in');
    await closeSettings();
    signedInView = await nextPageView();
    checks.eventWithUserId = signedInView === USER_ID_HEADER;
    checks.heldEventsSentWithUser = tracked.length > trackedBeforeSignIn && tracked.slice(trackedBeforeSignIn).every((t) => t.userId === USER_ID_HEADER);
    checks.hubCatalogueWhileSignedIn = await until(() => hubSeen.length > 0, 40_000);

    // Without their own endpoint, a signed-out user's events go out at once (below).
    await page.evaluate(() => window.__HALVET_SHELL__.invoke('save_custom_llm_endpoint', { endpoint: null, customLlmApikey: null }));

    // Sign out: events come without the user.
    await openSettings();
    await page.getByTestId('settings-popover').getByRole('button', { name: 'Sign out' }).click();
    await closeSettings();
    checks.signedOutCleared = await until(async () => (await credentials()).slice(0, 3).every((v) => v == null), 10_000);
    signedOutView = await nextPageView();
    checks.eventWithoutUserIdAfterSignOut = signedOutView === null;

    // "Cancel" while waiting ends the listener.
    mode.authorize = 'hold';
    const { tab: heldTabOpened } = await startSignIn();
    const waiting = page.getByRole('dialog', { name: 'Waiting for Authorization' });
    await waiting.waitFor({ timeout: 30_000 });
    await until(() => held.length > 0, 30_000);
    const upWhileWaiting = await listenerUp();
    await waiting.getByRole('button', { name: 'Cancel' }).click();
    checks.cancelEndsListener = upWhileWaiting && (await until(async () => !(await listenerUp()), 10_000));
    for (const res of held.splice(0)) res.destroy();
    const heldTab = await heldTabOpened;
    if (heldTab) await heldTab.close().catch(() => undefined);
    mode.authorize = 'approve';

    // Signed in again, an expired access token is refreshed through the stub.
    const again = await (await startSignIn()).tab;
    await until(async () => (await credentials())[0]?.startsWith('access-') && (await credentials())[0] !== 'access-1', 30_000);
    if (again) await again.close().catch(() => undefined);
    const signedInToken = (await credentials())[0];
    await reloadWithExpiredToken();
    // Done once all three credentials of the new grant are written.
    checks.expiredTokenRefreshed = await until(async () => {
      const [token, key, refresh] = await credentials();
      return token !== signedInToken && /^access-\d+$/.test(token ?? '') && key === token && refresh === token.replace('access-', 'refresh-') && authSeen.some((s) => s.grant === 'refresh_token');
    }, 30_000);

    // The sign-in stub out of reach: the refresh fails and everything stays.
    await close(auth.server);
    const keptBefore = await credentials();
    const refreshAttempts = () => commands.filter((c) => c === 'refresh_oauth_token').length;
    const attemptsBefore = refreshAttempts();
    await reloadWithExpiredToken();
    await until(() => refreshAttempts() > attemptsBefore, 30_000);
    await page.waitForTimeout(2_000);
    const keptAfter = await credentials();
    kept = { attempts: refreshAttempts() - attemptsBefore, before: keptBefore.slice(0, 3), after: keptAfter.slice(0, 3) };
    checks.unreachableKeepsTokens = refreshAttempts() > attemptsBefore && JSON.stringify(keptAfter.slice(0, 3)) === JSON.stringify(keptBefore.slice(0, 3)) && keptAfter[0] != null;
    checks.unreachableKeepsSignedIn = await signedInShown();

    // A 401 answer to the refresh signs out and clears the four credentials.
    auth = await listen(authHandler, authPort);
    mode.refresh = 'refuse';
    await page.evaluate(() => window.__HALVET_SHELL__.credentials.set('auth_lumetra_api_key', 'sk-sign-in'));
    await reloadWithExpiredToken();
    checks.refusedRefreshClears = await until(async () => (await credentials()).every((v) => v == null), 30_000);
    // Signed out, the page asks for a new sign-in.
    checks.signInAskedAfterRefusal = await page.getByRole('dialog', { name: 'Sign In Required' }).waitFor({ timeout: 15_000 }).then(() => true, () => false);
    await shot('sign-in-required');
    }
  }, { env });
} finally {
  await Promise.all([close(auth.server), close(account.server), close(tracking.server)]);
}

console.log(JSON.stringify(result));
const failed = Object.entries(result.checks).filter(([name, ok]) => name !== 'failure' && !ok).map(([name]) => name);
process.exit(failed.length === 0 && result.errors.length === 0 && result.violations.length === 0 ? 0 : 1);
