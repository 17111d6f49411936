// The skills drawer's hub, package import and sharing against the real program, with one
// loopback stub standing in for the skill hub and the sharing service (answering CORS for the
// page's origin): a planted user skill and the hub's official skill both show and the hub one
// is installed; a passcode-protected shared package is imported from its link (a wrong
// passcode first); a second launch carrying an install link runs its import in the drawer
// once; the imported skill is shared, listed under "My shares" and unpublished. Saves
// screenshots and prints one JSON line. Exits 1 on a failed step, a page error, a policy
// violation or a not-available notice; 77 (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { CHROMIUM, readInput, recordedPage } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

// ---- packages -------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** A ZIP archive of stored (uncompressed) entries: {name: text}. */
function zipOf(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of Object.entries(files)) {
    const nameBytes = Buffer.from(name);
    const data = Buffer.from(text);
    const crc = crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(0, 8);
    local.writeUInt16LE(0, 10);
    local.writeUInt16LE(0x21, 12);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    local.writeUInt16LE(0, 28);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(0, 10);
    central.writeUInt16LE(0, 12);
    central.writeUInt16LE(0x21, 14);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(centrals.length / 2, 8);
  end.writeUInt16LE(centrals.length / 2, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

const skillMd = (name, description) => `---\nname: ${name}\ndescription: ${description}\n---\n# ${name}\n\n${description}\n`;
const HUB_PACKAGE = zipOf({ 'SKILL.md': skillMd('sheet-tools', 'Works with spreadsheets.') });
const SHARED_PACKAGE = zipOf({ 'SKILL.md': skillMd('field-guide', 'Guides field work.'), 'references/notes.md': '# Notes\n' });
const LINKED_PACKAGE = zipOf({ 'SKILL.md': skillMd('linked-notes', 'Arrived by an install link.') });
const PASSCODE = 'Pass12';
const PASSCODE_ERROR_CODE = 6030101007;

function plantSkill(root) {
  const dir = join(root, 'field-notes');
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'SKILL.md'), skillMd('field-notes', 'Keeps field notes tidy.'));
}

// ---- the hub and sharing stub ---------------------------------------------------------------

const seen = [];
const shares = new Map([
  ['pkg123', { share_title: 'Field guide', original_filename: 'field-guide.skill', passcode_required: true, body: SHARED_PACKAGE }],
  ['dl4242', { share_title: 'Linked notes', original_filename: 'linked-notes.skill', passcode_required: false, body: LINKED_PACKAGE }],
]);
const records = [];

function startStub() {
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://stub');
      const origin = req.headers.origin;
      res.setHeader('Access-Control-Allow-Origin', origin ?? '*');
      res.setHeader('Vary', 'Origin');
      if (req.method === 'OPTIONS') {
        res.writeHead(204, {
          'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
          'Access-Control-Allow-Headers': req.headers['access-control-request-headers'] ?? '*',
          'Access-Control-Max-Age': '600',
        });
        return res.end();
      }
      seen.push(`${req.method} ${url.pathname}`);
      const json = (body, status = 200) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(body));
      };
      const path = url.pathname;
      if (req.method === 'GET' && path === '/hub/skill/list') {
        return json({ status: true, data: { total: 1, items: [{ id: 'hub-sheets', name: 'sheet-tools', description: 'Works with spreadsheets.', source: 'official', status: 'published' }] } });
      }
      if (req.method === 'GET' && path === '/hub/skill/by-id/hub-sheets/export') {
        res.writeHead(200, { 'Content-Type': 'application/zip' });
        return res.end(HUB_PACKAGE);
      }
      let match = /^\/hub\/file-shares\/([^/]+)(\/content)?$/.exec(path);
      if (req.method === 'GET' && match && shares.has(match[1])) {
        const share = shares.get(match[1]);
        if (!match[2]) {
          const { body, ...meta } = share;
          return json({ status: true, error_code: 0, data: { share_code: match[1], share_type: 'skill', content_type: 'application/zip', file_size: body.length, description: '', ...meta } });
        }
        if (share.passcode_required && req.headers['x-share-passcode'] !== PASSCODE) {
          return json({ status: false, error_code: PASSCODE_ERROR_CODE, error_msg: 'The passcode is incorrect.' }, 403);
        }
        res.writeHead(200, { 'Content-Type': 'application/zip' });
        return res.end(share.body);
      }
      if (req.method === 'POST' && path === '/hub/file-shares/skill/generate') {
        const code = `new${records.length + 1}`;
        const record = {
          share_code: code, share_type: 'skill', share_title: 'field-guide', description: '', share_link: `${stub.url}/s/${code}`, original_filename: 'field-guide.skill',
          content_type: 'application/zip', passcode_required: false, status: 'active', created_at: '2026-01-02 03:04:05', file_size: Buffer.concat(chunks).length,
        };
        records.push(record);
        return json({ status: true, error_code: 0, data: { share_code: code, share_type: 'skill', share_link: record.share_link, passcode_required: false } });
      }
      if (req.method === 'POST' && path === '/hub/file-shares/skill/list') {
        return json({ status: true, error_code: 0, data: { page: 1, size: 20, total: records.length, items: records } });
      }
      match = /^\/hub\/file-shares\/([^/]+)\/cancel$/.exec(path);
      const record = match && records.find((r) => r.share_code === match[1]);
      if (req.method === 'POST' && record) {
        record.status = 'canceled';
        return json({ status: true, error_code: 0, data: { share_code: record.share_code, canceled: true } });
      }
      json({ status: false, error_code: 404, error_msg: `no route ${req.method} ${path}` }, 404);
    });
  });
  const stub = {
    url: '',
    stop: () => {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      stub.url = `http://127.0.0.1:${server.address().port}`;
      resolve(stub);
    });
  });
}

// ---- the run ----------------------------------------------------------------------------------

const steps = [];
const step = async (name, fn) => {
  try {
    await fn();
    steps.push({ name, ok: true });
  } catch (error) {
    steps.push({ name, ok: false, error: String(error).slice(0, 400) });
    throw error;
  }
};

/** A second launch of the program with the same folders: it hands its arguments over and ends. */
async function secondLaunch(halvet, home, stubUrl, url) {
  const env = { ...process.env, HOME: home, XDG_RUNTIME_DIR: join(home, 'run'), HALVET_SHELL_PORT: '0', ...serviceEnv(stubUrl) };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) delete env[name];
  const child = spawn(halvet, ['--no-browser', url], { env, stdio: 'ignore' });
  const code = await new Promise((resolve) => {
    const timer = setTimeout(() => {
      child.kill('SIGTERM');
      resolve('timeout');
    }, 30_000);
    child.on('exit', (c) => {
      clearTimeout(timer);
      resolve(c);
    });
  });
  if (code !== 0) throw new Error(`the second launch ended with ${code}`);
}

function serviceEnv(stubUrl) {
  const env = {};
  for (const row of ['STAGE', 'CN', 'US', 'EU']) {
    env[`HALVET_ENV_${row}_HALVET_SERVICE_DOMAIN`] = stubUrl;
    env[`HALVET_ENV_${row}_TRELLIS_DOMAIN`] = stubUrl;
  }
  return env;
}

const stub = await startStub();
let result;
try {
  result = await withProgramInBrowser(
    input.halvet,
    'skills-import',
    async (context, program) => {
      const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
      const notice = () => page.getByTestId('skills-notice');
      const drawer = () => page.getByTestId('drawer-slot');
      const installDialog = () => page.getByTestId('skill-install-dialog');
      const openSkills = async () => {
        await page.getByRole('button', { name: /^Skills/ }).first().click();
        await drawer().waitFor({ timeout: 10_000 });
      };
      try {
        await page.goto(program.address, { waitUntil: 'load' });
        await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
        // The sharing service takes the user's key; it is stored in the program's sealed store.
        await page.evaluate(() => window.__HALVET_SHELL__.credentials.set('auth_lumetra_api_key', 'stub-key'));
        await page.reload({ waitUntil: 'load' });
        await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });

        await step('hub', async () => {
          await openSkills();
          await drawer().getByText('field-notes', { exact: true }).waitFor({ timeout: 10_000 });
          const hubCard = drawer().locator('[data-card="hub:hub-sheets"]');
          await hubCard.waitFor({ timeout: 20_000 });
          await shot('skills-hub-catalogue');
          await hubCard.getByRole('button', { name: 'Install', exact: true }).click();
          await notice().filter({ hasText: 'Skill sheet-tools was installed.' }).waitFor({ timeout: 30_000 });
          await hubCard.getByTestId('skill-status').filter({ hasText: 'Enabled' }).waitFor({ timeout: 10_000 });
        });

        await step('import', async () => {
          await drawer().getByRole('button', { name: 'Install via link' }).click();
          await page.getByPlaceholder('Paste a skill share link, share code, or Open Platform skill page link.').fill(`${stub.url}/s?share_code=pkg123`);
          await page.getByRole('button', { name: 'Continue' }).click();
          const passcode = installDialog().getByPlaceholder('Enter passcode');
          await passcode.waitFor({ timeout: 20_000 });
          await passcode.fill('Wrong1');
          await installDialog().getByRole('button', { name: 'Install', exact: true }).click();
          await installDialog().getByTestId('passcode-error').filter({ hasText: 'The passcode is incorrect.' }).waitFor({ timeout: 20_000 });
          await shot('skills-install-passcode');
          await passcode.fill(PASSCODE);
          await installDialog().getByRole('button', { name: 'Install', exact: true }).click();
          await installDialog().getByText('Preview result').waitFor({ timeout: 30_000 });
          const counts = await installDialog().getByTestId('import-counts').innerText();
          if (!/Files\s*2/.test(counts) || !/References\s*1/.test(counts)) throw new Error(`unexpected counts: ${counts}`);
          await shot('skills-install-preview');
          await installDialog().getByRole('button', { name: 'Install', exact: true }).click();
          await notice().filter({ hasText: 'Skill field-guide was installed' }).waitFor({ timeout: 30_000 });
          await installDialog().waitFor({ state: 'detached', timeout: 10_000 });
          await drawer().locator('[data-card="skill:field-guide"]').getByTestId('skill-status').filter({ hasText: 'Enabled' }).waitFor({ timeout: 10_000 });
          await shot('skills-after-import');
        });

        await step('install link', async () => {
          await secondLaunch(input.halvet, program.home, stub.url, 'halvet-desktop://skill/install?id=dl4242');
          await installDialog().getByText('Share code: dl4242').waitFor({ timeout: 30_000 });
          await installDialog().getByText('Preview result').waitFor({ timeout: 30_000 });
          await page.waitForTimeout(1000);
          const asked = seen.filter((s) => s === 'GET /hub/file-shares/dl4242').length;
          if (asked !== 1) throw new Error(`the link's share was asked ${asked} times`);
          await installDialog().getByRole('button', { name: 'Cancel' }).click();
          await installDialog().waitFor({ state: 'detached', timeout: 10_000 });
        });

        await step('share', async () => {
          const card = drawer().locator('[data-card="skill:field-guide"]');
          await card.getByRole('button', { name: 'Skill actions' }).click();
          await page.getByRole('menuitem', { name: 'Share' }).click();
          const dialog = page.getByRole('dialog');
          await dialog.getByRole('button', { name: 'Generate link' }).click();
          await dialog.getByText(`${stub.url}/s/new1`).waitFor({ timeout: 30_000 });
          await dialog.getByRole('button', { name: 'Close' }).click();
          await dialog.waitFor({ state: 'detached', timeout: 10_000 });
          await drawer().getByRole('tab', { name: 'My shares' }).click();
          const row = drawer().locator('[data-share="new1"]');
          await row.waitFor({ timeout: 20_000 });
          await shot('skills-my-shares');
          await row.getByRole('button', { name: 'More actions' }).click();
          await page.getByRole('menuitem', { name: 'Unpublish' }).click();
          await page.getByRole('alertdialog').getByRole('button', { name: 'Unpublish' }).click();
          await page.getByRole('alertdialog').waitFor({ state: 'detached', timeout: 20_000 });
          if (records[0]?.status !== 'canceled') throw new Error('the share was not ended');
        });
      } catch {
        await shot('skills-import-failure').catch(() => undefined);
      }
      const bodyText = await page.evaluate(() => document.body.innerText);
      const notAvailable = [...new Set([...bodyText.matchAll(/COMMAND_NOT_AVAILABLE: (\w+)/g), ...bodyText.matchAll(/Not available in this build yet: ([^\n]+)/g)].map((m) => m[1]))];
      const violations = await page.evaluate(() => window.__halvetViolations ?? []);
      return { shots, errors, violations, notAvailable };
    },
    { env: (home) => ({ HALVET_USER_SKILLS_ROOT: (plantSkill(join(home, 'user-skills')), join(home, 'user-skills')), ...serviceEnv(stub.url) }) },
  );
} finally {
  await stub.stop();
}

console.log(JSON.stringify({ ...result, steps, requests: seen }));
const wanted = ['hub', 'import', 'install link', 'share'];
const passed = wanted.every((name) => steps.some((s) => s.name === name && s.ok));
const clean = result.errors.length === 0 && result.violations.length === 0 && result.notAvailable.length === 0;
process.exit(passed && clean ? 0 : 1);
