// What a new user meets with their own model endpoint, in Chromium against the real program
// (fresh HOME, every service address closed) and the fake model endpoint of tests/support:
// the rules file of an English page is the English template; with the endpoint refusing the
// key, the error banner names the endpoint and the HTTP status, the answer bubble shows no
// raw reply, and "Retry" sends the same message again once the endpoint answers; a send made
// while the user reads far above brings the new question and its answer into view; a fresh
// load with only the endpoint logs no console error, and neither the page nor the core asks
// anything of the maker while loading or idle (eleven minutes of the page's timers run on
// its fake clock; every maker address of every region is one recording listener), and the
// hub catalogue is asked for once the skills drawer opens. Saves
// screenshots and prints one JSON line with what it saw. Exits 1 when a check fails; 77
// (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "fakeModel": fixture path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:net';
import { CHROMIUM, readInput, recordedPage, sendWhenReady } from './harness.mjs';
import { startFakeModel, withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const KEY = 'sk-endpoint-key';
const ANSWER_START = 'This answer comes from the test endpoint';

// Every maker address points here; each request line is kept with the phase it came in.
const makerSeen = [];
let phase = 'before the endpoint';
// When the listener last saw a connection or a request, and how many connections it holds.
let makerLastActivity = Date.now();
let makerOpen = 0;
const maker = createServer((socket) => {
  let head = '';
  let counted = false;
  makerOpen += 1;
  makerLastActivity = Date.now();
  socket.on('close', () => {
    makerOpen -= 1;
    makerLastActivity = Date.now();
  });
  socket.on('data', (d) => {
    head += d;
    const line = head.split('\r\n')[0];
    if (!counted && line && head.includes('\r\n')) {
      counted = true;
      makerSeen.push({ phase, line });
      makerLastActivity = Date.now();
      socket.end('HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n');
    }
  });
  socket.on('error', () => {});
});

// Before the endpoint is saved, the core retries its refused tracking posts about once a
// second. The save's follow-ups have ended once the listener holds no connection and has
// seen nothing for ten times that cadence; a retry still coming after a minute is counted
// in the next phase, where it fails the check.
async function makerQuiet(page) {
  const started = Date.now();
  while (Date.now() - started < 60_000) {
    if (makerOpen === 0 && Date.now() - makerLastActivity >= 10_000) return;
    await page.waitForTimeout(250);
  }
}
await new Promise((resolve) => maker.listen(0, '127.0.0.1', resolve));
const makerBase = `http://127.0.0.1:${maker.address().port}`;
const makerEnv = {};
for (const row of ['STAGE', 'CN', 'US', 'EU']) {
  for (const field of ['ACCOUNT_SERVICE_DOMAIN', 'HALVET_DOMAIN', 'HALVET_SERVICE_DOMAIN', 'OPEN_DOMAIN', 'OPEN_SERVICE_DOMAIN', 'CONNECT_DOMAIN', 'LLM_BASE_URL', 'AUTH_SERVER_DOMAIN', 'TRELLIS_DOMAIN']) makerEnv[`HALVET_ENV_${row}_${field}`] = makerBase;
  for (const field of ['REMOTE_CONFIG_URL', 'UPDATE_MANIFEST_URL']) makerEnv[`HALVET_ENV_${row}_${field}`] = `${makerBase}/${field.toLowerCase()}.json`;
}

const model = await startFakeModel(input.fakeModel);
let result;
try {
  result = await withProgramInBrowser(input.halvet, 'new-user', async (context, program) => {
    const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
    const checks = {};
    await page.goto(program.address, { waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    await page.waitForTimeout(1_000);

    // The rules file as the memory drawer shows it.
    const drawer = () => page.getByTestId('drawer-slot');
    await page.getByRole('button', { name: /^Memories/ }).first().click();
    await drawer().getByText('HALVET RULES').waitFor({ timeout: 10_000 });
    await page.waitForFunction(() => document.querySelector('textarea[aria-label="HALVET.md"]')?.value !== '', null, { timeout: 10_000 }).catch(() => null);
    checks.rulesHead = (await drawer().getByRole('textbox', { name: 'HALVET.md' }).inputValue()).split('\n')[0];
    await drawer().getByRole('button', { name: 'Close' }).click();
    await page.waitForTimeout(400);

    // The endpoint, saved in Settings.
    await page.getByRole('button', { name: 'Settings' }).click();
    await page.getByTestId('settings-popover').waitFor();
    await page.getByTestId('model-endpoint-entry').click();
    const dialog = page.getByRole('dialog', { name: 'LLM Endpoint' });
    await dialog.waitFor();
    await dialog.getByPlaceholder('https://api.example.com/v1').fill(model.url);
    await dialog.getByPlaceholder('sk-...').fill(KEY);
    await dialog.getByRole('button', { name: 'Fetch Models' }).click();
    await dialog.getByRole('combobox', { name: 'Chat Model' }).waitFor({ timeout: 30_000 });
    await dialog.getByRole('combobox', { name: 'Chat Model' }).selectOption('fake-chat');
    await dialog.getByRole('combobox', { name: 'Multimodal Model' }).selectOption('fake-vision');
    await dialog.getByRole('combobox', { name: 'Embedding Model' }).selectOption('fake-embed');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: 10_000 });

    // A fresh load of a user with only their own endpoint: no console error, and nothing
    // reaches the maker from the page or the core, on load or while the page sits idle.
    const consoleErrors = [];
    const onConsole = (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text());
    };
    page.on('console', onConsole);
    await makerQuiet(page);
    phase = 'after the reload';
    await page.clock.install();
    await page.reload({ waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    await page.waitForTimeout(2_000);
    // Eleven minutes of the page's timers: the approvals poll, the remote configuration's
    // ten-minute sync, the usage meter; each fired timer's calls then reach the core.
    for (let minute = 0; minute < 11; minute += 1) {
      await page.clock.runFor(60_000);
      await page.waitForTimeout(200);
    }
    await page.waitForTimeout(2_000);
    page.off('console', onConsole);
    phase = 'after the idle time';
    checks.consoleErrorsOnLoad = consoleErrors;
    checks.makerRequestsBeforeEndpoint = makerSeen.filter((r) => r.phase === 'before the endpoint').length;
    checks.makerRequestsOnLoad = makerSeen.filter((r) => r.phase === 'after the reload').map((r) => r.line);

    // Opening the skills drawer is what asks the hub for its catalogue.
    phase = 'skills drawer';
    await page.getByRole('button', { name: /^Skills/ }).first().click();
    await page.getByTestId('drawer-slot').waitFor({ timeout: 10_000 });
    for (let i = 0; i < 60 && !makerSeen.some((r) => r.phase === 'skills drawer' && r.line.includes('/hub/skill/list')); i += 1) await page.waitForTimeout(250);
    checks.hubAskedWhenSkillsOpened = makerSeen.some((r) => r.phase === 'skills drawer' && r.line.includes('/hub/skill/list'));
    await page.getByTestId('drawer-slot').getByRole('button', { name: 'Close' }).click();
    await page.waitForTimeout(400);

    // A refused key, then Retry.
    model.command('refuse 401');
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.click();
    await page.keyboard.type('First question for the endpoint');
    await sendWhenReady(page);
    const banner = page.getByTestId('pending-surface').getByRole('alert');
    await banner.waitFor({ timeout: 60_000 });
    await page.waitForTimeout(500);
    checks.banner = await banner.innerText();
    checks.bubbles = await page.locator('[data-chat-message-role="assistant"]').allInnerTexts();
    await shot('new-user-refused');
    model.command('answer');
    const chatRequestsBefore = model.requests.filter((r) => r.path === '/v1/chat/completions' && r.stream).length;
    await banner.getByRole('button', { name: 'Retry' }).click();
    const answer = page.locator('[data-chat-message-role="assistant"] .markdown-answer').filter({ hasText: ANSWER_START }).first();
    await answer.waitFor({ timeout: 60_000 });
    await page.waitForTimeout(1_000);
    checks.retriedRequests = model.requests.filter((r) => r.path === '/v1/chat/completions' && r.stream).length - chatRequestsBefore;
    checks.userMessagesAfterRetry = await page.locator('[data-chat-message-role="user"]').count();
    checks.bannerAfterRetry = await page.getByTestId('pending-surface').getByRole('alert').count();
    await shot('new-user-retried');

    // A second answer makes the chat taller than the window; the user reads the top, sends.
    await page.setViewportSize({ width: 1200, height: 600 });
    await box.click();
    await page.keyboard.type('Second question');
    await sendWhenReady(page);
    await page.locator('[data-chat-message-role="assistant"] .markdown-answer').filter({ hasText: ANSWER_START }).nth(1).waitFor({ timeout: 60_000 });
    await page.waitForTimeout(1_500);
    const viewport = page.getByTestId('chat-scroll-viewport');
    await viewport.hover();
    await page.mouse.wheel(0, -20_000);
    await page.waitForTimeout(800);
    checks.scrollTopBeforeSend = await viewport.evaluate((el) => el.scrollTop);
    await box.click();
    await page.keyboard.type('Third question, sent from above');
    await sendWhenReady(page);
    await page.locator('[data-chat-message-role="assistant"] .markdown-answer').filter({ hasText: ANSWER_START }).nth(2).waitFor({ timeout: 60_000 });
    await page.waitForTimeout(1_500);
    checks.afterSend = await viewport.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const answers = [...el.querySelectorAll('[data-chat-message-role="assistant"]')];
      const last = answers[answers.length - 1]?.getBoundingClientRect();
      return {
        distanceFromBottom: el.scrollHeight - el.scrollTop - el.clientHeight,
        lastAnswerVisible: !!last && last.bottom > box.top && last.top < box.bottom,
      };
    });
    await shot('new-user-sent-from-above');

    const violations = await page.evaluate(() => window.__halvetViolations);
    return { shots, errors, violations, checks };
  }, { env: makerEnv });
} finally {
  await model.stop();
  maker.close();
}

console.log(JSON.stringify(result));
const c = result.checks;
const expected = {
  'an English page gets the English rules file': c.rulesHead === '# Halvet Global Preferences',
  'the refused key names the endpoint and the status': c.banner.includes(`The model endpoint ${model.url} refused the API key (HTTP 401)`) && c.banner.includes('Settings → Model endpoint'),
  'no raw reply in the answer bubble': c.bubbles.length > 0 && c.bubbles.every((b) => !b.includes('{"error"') && !b.includes('invalid_request_error')),
  'Retry sends the message once more and the answer replaces the error': c.retriedRequests === 1 && c.userMessagesAfterRetry === 1 && c.bannerAfterRetry === 0,
  'the user had scrolled away from the bottom': c.scrollTopBeforeSend < 50,
  'a send from above brings the answer into view': c.afterSend.lastAnswerVisible && c.afterSend.distanceFromBottom < 50,
  'a fresh load logs no console error': c.consoleErrorsOnLoad.length === 0,
  'the listener stands in for the maker: a signed-out user without an endpoint reaches it': c.makerRequestsBeforeEndpoint > 0,
  'a fresh load and eleven idle minutes ask nothing of the maker': c.makerRequestsOnLoad.length === 0,
  'opening the skills drawer asks the hub for its catalogue': c.hubAskedWhenSkillsOpened,
  'no page error or policy violation': result.errors.length === 0 && result.violations.length === 0,
};
const failed = Object.entries(expected).filter(([, ok]) => !ok).map(([name]) => name);
console.error(failed.length === 0 ? 'all checks passed' : `failed: ${failed.join('; ')}`);
process.exit(failed.length === 0 ? 0 : 1);
