// The page's telemetry against the real program and a loopback tracking stub: the title
// bar's feedback text reaches the stub as `app.feedback` and the dialog closes with its
// thanks; a drawer opening arrives as `ui.page_view`. Prints one JSON line; exits 1 on a
// failed check, a page error or a policy violation; 77 (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { CHROMIUM, readInput, recordedPage } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const FEEDBACK = 'The export cards are easy to find.';
const received = [];
const server = createServer((req, res) => {
  let body = '';
  req.on('data', (d) => (body += d));
  req.on('end', () => {
    if (req.url.endsWith('/halvet/tracking/add')) received.push({ body, userId: req.headers['x-user-id'] ?? null });
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end('{"code":0}');
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const domain = `http://127.0.0.1:${server.address().port}`;
const env = {};
for (const row of ['STAGE', 'CN', 'US', 'EU']) env[`HALVET_ENV_${row}_HALVET_SERVICE_DOMAIN`] = domain;

const countOf = (pattern) => received.filter((r) => pattern.test(r.body)).length;
/** Whether more events matching `pattern` than `before` reach the stub within two minutes. */
const arrived = async (page, pattern, before = 0) => {
  for (let i = 0; i < 240; i += 1) {
    if (countOf(pattern) > before) return true;
    await page.waitForTimeout(500);
  }
  return false;
};

let result;
try {
  result = await withProgramInBrowser(input.halvet, 'telemetry', async (context, program) => {
    const { page, errors, shots } = await recordedPage(context, input.outDir);
    const checks = {};
    await page.goto(program.address, { waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    await page.getByRole('button', { name: 'Feedback' }).first().click();
    const dialog = page.getByRole('dialog', { name: 'Feedback' });
    await dialog.getByRole('textbox', { name: 'Feedback' }).fill(FEEDBACK);
    await dialog.getByRole('button', { name: 'Submit' }).click();
    checks.thanksShown = await page.getByText('Feedback received, thank you!').first().waitFor({ timeout: 30_000 }).then(() => true, () => false);
    checks.dialogClosed = await dialog.waitFor({ state: 'hidden', timeout: 30_000 }).then(() => true, () => false);
    checks.feedbackArrived = await arrived(page, /app\.feedback/) && received.some((r) => /app\.feedback/.test(r.body) && r.body.includes('export cards'));
    const pageViewsBefore = countOf(/ui\.page_view/);
    await page.getByRole('button', { name: /^Outputs/ }).first().click();
    await page.getByTestId('drawer-slot').waitFor({ timeout: 10_000 });
    checks.pageViewArrived = await arrived(page, /ui\.page_view/, pageViewsBefore);
    const violations = await page.evaluate(() => window.__halvetViolations);
    return { checks, errors, violations, shots, events: received.map((r) => r.body.slice(0, 200)) };
  }, { env });
} finally {
  await new Promise((resolve) => server.close(resolve));
}

console.log(JSON.stringify(result));
const failed = Object.entries(result.checks).filter(([, ok]) => !ok).map(([name]) => name);
process.exit(failed.length === 0 && result.errors.length === 0 && result.violations.length === 0 ? 0 : 1);
