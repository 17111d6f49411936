// The update notice against the real program and a loopback release stub: the run makes an
// Ed25519 key, gives the program its minisign public key file and serves a manifest for a
// newer version whose archive is signed in minisign form. After the silent check the sidebar
// shows the notice with the English notes; "Update & Restart" ends in the core's install
// failure and the program keeps running. A second program, served a tampered archive, never
// shows the notice and reports the failed signature. Prints one JSON line; exits 1 on a
// failed check, a page error or a policy violation; 77 (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { CHROMIUM, readInput, recordedPage } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const VERSION = '9999.1.0';
const NOTES_EN = 'Faster exports and a calmer sidebar.';
const { publicKey, privateKey } = generateKeyPairSync('ed25519');
const keyId = randomBytes(8);
const rawPublic = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
const keyIdHex = Buffer.from(keyId).reverse().toString('hex').toUpperCase();
// The key file as minisign writes it: a 55-character comment line, then the key.
const publicFile = `untrusted comment: minisign public key ${keyIdHex}\n${Buffer.concat([Buffer.from('Ed'), keyId, rawPublic]).toString('base64')}\n`;
const PUBKEY = Buffer.from(publicFile).toString('base64');

/** The Base64 of the .minisig text of `data` ("Ed": the data itself is signed). */
function minisign(data) {
  const signature = sign(null, data, privateKey);
  // The release signing puts the archive's version into the signed comment.
  const trusted = `timestamp:1700000000\tfile:halvet.tar.gz\tversion:${VERSION}`;
  const global = sign(null, Buffer.concat([signature, Buffer.from(trusted)]), privateKey);
  const text = `untrusted comment: signature from minisign secret key\n${Buffer.concat([Buffer.from('Ed'), keyId, signature]).toString('base64')}\ntrusted comment: ${trusted}\n${global.toString('base64')}\n`;
  return Buffer.from(text).toString('base64');
}

/** Serves the manifest and an archive; `tamper` serves other bytes than the signed ones. */
async function startReleaseStub(tamper) {
  const archive = randomBytes(4096);
  const served = tamper ? Buffer.concat([archive.subarray(0, 4095), Buffer.from([archive[4095] ^ 1])]) : archive;
  const hits = [];
  const server = createServer((req, res) => {
    hits.push(req.url);
    if (req.url.startsWith('/archive')) {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': served.length });
      res.end(served);
      return;
    }
    const { port } = server.address();
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({
      version: VERSION, notes: '更快的导出。', notes_en: NOTES_EN, pub_date: '2026-12-01T00:00:00Z',
      platforms: { 'linux-x86_64': { url: `http://127.0.0.1:${port}/archive.tar.gz`, signature: minisign(archive) } },
    }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const url = `http://127.0.0.1:${server.address().port}/latest.json`;
  return { url, hits, stop: () => new Promise((resolve) => server.close(resolve)) };
}

function stubEnv(url) {
  const env = { HALVET_UPDATE_PUBKEY: PUBKEY };
  for (const row of ['STAGE', 'CN', 'US', 'EU']) env[`HALVET_ENV_${row}_UPDATE_MANIFEST_URL`] = url;
  return env;
}

// The page starts its silent check this long after it opens (SILENT_CHECK_DELAY_MS of
// src/app/updates/appUpdates.tsx). The runs move the page's clock past it, not wait it out.
const SILENT_CHECK_DELAY_MS = 10_000;
const state = (page) => page.evaluate(() => window.__HALVET_SHELL__.invoke('get_update_state', {}));
const waitForPhase = async (page, phases) => {
  for (const end = Date.now() + 60_000; Date.now() < end; ) {
    const s = await state(page);
    if (phases.includes(s?.phase)) return s;
    if (s?.phase === 'idle') await page.clock.fastForward(SILENT_CHECK_DELAY_MS);
    await page.waitForTimeout(100);
  }
  return state(page);
};

const result = { checks: {}, errors: [], violations: [], shots: [] };
for (const tamper of [false, true]) {
  const stub = await startReleaseStub(tamper);
  try {
    const run = await withProgramInBrowser(input.halvet, tamper ? 'updates-tampered' : 'updates', async (context, program) => {
      const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
      const checks = {};
      await page.clock.install();
      await page.goto(program.address, { waitUntil: 'load' });
      await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
      const settled = await waitForPhase(page, ['ready', 'error']);
      if (!tamper) {
        const title = page.getByText(`🎉 New version ${VERSION} is ready`);
        checks.noticeShown = await title.waitFor({ timeout: 30_000 }).then(() => true, () => false);
        checks.readyState = settled;
        if (!checks.noticeShown) return { checks, errors, violations: [], shots };
        checks.englishNotes = (await page.getByText(NOTES_EN).count()) === 1;
        await shot('update-notice');
        await page.getByRole('button', { name: 'Update & Restart' }).click();
        const after = await waitForPhase(page, ['error']);
        checks.installFails = after.phase === 'error' && typeof after.error === 'string' && after.error !== '';
        checks.programRuns = program.child.exitCode === null && (await state(page)).phase === 'error';
        checks.installError = after.error;
      } else {
        await page.waitForTimeout(1_000);
        checks.tamperedNoNotice = (await page.getByText(/New version .* is ready/).count()) === 0;
        checks.tamperedState = settled.phase === 'error' && settled.error === 'Downloaded update failed signature verification.';
        checks.tamperedError = settled.error;
      }
      checks[tamper ? 'tamperedArchiveFetched' : 'archiveFetched'] = stub.hits.some((h) => h.startsWith('/archive'));
      const violations = await page.evaluate(() => window.__halvetViolations);
      return { checks, errors, violations, shots };
    }, { env: stubEnv(stub.url) });
    Object.assign(result.checks, run.checks);
    result.errors.push(...run.errors);
    result.violations.push(...run.violations);
    result.shots.push(...run.shots);
  } finally {
    await stub.stop();
  }
}

console.log(JSON.stringify(result));
const failed = Object.entries(result.checks).filter(([, ok]) => ok === false).map(([name]) => name);
process.exit(failed.length === 0 && result.errors.length === 0 && result.violations.length === 0 ? 0 : 1);
