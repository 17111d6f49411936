// Draws the main window against the real program: starts `halvet --no-browser` on a free port
// with a private HOME and every service address on a closed loopback port, loads its page in
// Chromium, and walks the views a person sees first (welcome light and dark, settings popover,
// a send with a stored API key, a reload) and opens every drawer, the outputs drawer's shares,
// the automations panel and the endpoint and feedback dialogs once. Saves screenshots and
// prints one JSON line: the files written, page errors, policy violations, the commands the
// page reported as not available, and what a send showed. Exits 1 on a page error, a policy
// violation, the crash card, a global-shortcut field (Linux has none), a conversation not
// listed and reopened after the reload, or any not-available text or notice seen on the way;
// 77 (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { CHROMIUM, readInput, recordedPage, sendWhenReady, notAvailableNames } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const result = await withProgramInBrowser(input.halvet, 'real-core', async (context, program) => {
  const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
  const consoleErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') consoleErrors.push(message.text());
  });
  const welcome = () => page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
  // Every view opened below is read for the not-available texts while it is shown.
  const notAvailableSeen = new Set();
  const sweep = async (where) => {
    const text = await page.evaluate(() => document.body.innerText);
    for (const name of notAvailableNames(text)) notAvailableSeen.add(`${where}: ${name}`);
    if (/COMMAND_NOT_AVAILABLE/.test(text)) notAvailableSeen.add(`${where}: COMMAND_NOT_AVAILABLE`);
  };

  await page.goto(program.address, { waitUntil: 'load' });
  await welcome();
  await page.waitForTimeout(1_000);
  await shot('real-welcome-light');
  const crashCards = await page.getByText('Something went wrong').count();

  await page.evaluate(() => localStorage.setItem('halvet.theme.mode', 'dark'));
  await page.reload({ waitUntil: 'load' });
  await welcome();
  await shot('real-welcome-dark');
  await page.evaluate(() => localStorage.setItem('halvet.theme.mode', 'light'));

  // An API key alone lets the composer send.
  await page.evaluate(() => window.__HALVET_SHELL__.credentials.set('auth_lumetra_api_key', 'sk-real-core'));
  await page.reload({ waitUntil: 'load' });
  await welcome();

  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByTestId('settings-popover').waitFor();
  await shot('real-settings-popover');
  await sweep('settings');
  // Linux has no global shortcuts: the shell says so and the field is not drawn.
  const shortcutFields = await page.getByText('Global Shortcut (Show/Hide)').count();
  await page.getByTestId('model-endpoint-entry').click();
  const endpointDialog = page.getByRole('dialog', { name: 'LLM Endpoint' });
  await endpointDialog.waitFor({ timeout: 10_000 });
  await sweep('endpoint dialog');
  await page.keyboard.press('Escape');
  await endpointDialog.waitFor({ state: 'hidden', timeout: 10_000 });
  if (await page.getByTestId('settings-popover').isVisible()) await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Feedback' }).first().click();
  const feedbackDialog = page.getByRole('dialog', { name: 'Feedback' });
  await feedbackDialog.waitFor({ timeout: 10_000 });
  await sweep('feedback dialog');
  await page.keyboard.press('Escape');
  await feedbackDialog.waitFor({ state: 'hidden', timeout: 10_000 });

  // Drawers: the MCP servers, skills, outputs and memory drawers draw what the core answers.
  const drawerTexts = {};
  for (const name of ['MCPs', 'Skills', 'Outputs', 'Memories']) {
    await page.getByRole('button', { name: new RegExp(`^${name}`) }).first().click();
    const slot = page.getByTestId('drawer-slot');
    await slot.waitFor({ timeout: 10_000 });
    await page.waitForFunction(() => !/Loading(?: outputs)?\.\.\./.test(document.querySelector('[data-testid="drawer-slot"]')?.textContent ?? 'Loading...'), null, { timeout: 10_000 });
    await page.waitForTimeout(400);
    await shot(`real-drawer-${name.toLowerCase()}`);
    drawerTexts[name] = (await slot.innerText()).slice(0, 400);
    await sweep(name);
    if (name === 'Outputs') {
      // The shares surface answers too (the sharing service is on a closed port).
      await slot.getByRole('button', { name: 'My Shares' }).click();
      await slot.getByRole('button', { name: 'Refresh published pages' }).waitFor({ timeout: 10_000 });
      await page.waitForFunction(() => !/Loading published pages\.\.\./.test(document.querySelector('[data-testid="drawer-slot"]')?.textContent ?? ''), null, { timeout: 30_000 });
      drawerTexts.MyShares = (await slot.innerText()).slice(0, 400);
      await sweep('My Shares');
    }
    await page.getByTestId('drawer-slot').getByRole('button', { name: 'Close' }).click();
    await page.waitForTimeout(400);
  }
  // The automations panel has its own frame.
  await page.getByRole('button', { name: /^Automations/ }).first().click();
  const scheduler = page.getByTestId('scheduler-panel');
  await scheduler.waitFor({ timeout: 10_000 });
  await page.waitForTimeout(1_000);
  await shot('real-drawer-automations');
  drawerTexts.Automations = (await scheduler.innerText()).slice(0, 400);
  await sweep('Automations');
  await scheduler.getByRole('button', { name: 'Close' }).click();
  await page.waitForTimeout(400);

  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Which files are in this folder?');
  await sendWhenReady(page);
  // The model's address is a closed port: the turn ends with the network notice.
  await page.getByTestId('pending-surface').getByRole('alert').waitFor({ timeout: 60_000 }).catch(() => null);
  await page.locator('[data-session-id]').first().waitFor({ timeout: 30_000 }).catch(() => null);
  await shot('real-after-send');
  const sessionRows = await page.locator('[data-session-id]').count();
  const bodyText = await page.evaluate(() => document.body.innerText);
  await sweep('after send');

  // The reload reopens the current session: its sent message is shown again (the welcome
  // may flash while the page starts, or never show at all).
  await page.reload({ waitUntil: 'load' });
  const reopened = await page
    .locator('[data-chat-message-role="user"]', { hasText: 'Which files are in this folder?' })
    .first()
    .waitFor({ timeout: 30_000 })
    .then(() => true, () => false);
  await page.waitForTimeout(1_000);
  await shot('real-after-reload');
  const rowsAfterReload = await page.locator('[data-session-id]').count();
  await sweep('after reload');
  const notAvailable = [...notAvailableSeen];

  const violations = await page.evaluate(() => window.__halvetViolations);
  // Console errors counted by text (refused commands answer 400, unavailable shell modules 501).
  const consoleErrorCounts = {};
  for (const text of consoleErrors) consoleErrorCounts[text] = (consoleErrorCounts[text] ?? 0) + 1;
  return { shots, errors, consoleErrorCounts, violations, crashCards, shortcutFields, drawerTexts, notAvailable, sessionRows, rowsAfterReload, reopened, afterSendText: bodyText.slice(0, 2_000) };
});

console.log(JSON.stringify(result));
// The sent conversation is saved in the core, listed again after the reload and reopened.
const kept = result.sessionRows > 0 && result.rowsAfterReload > 0 && result.reopened;
// The MCP drawer drew its list page and the skills drawer its catalogue. A fresh home has no
// outputs; its memory drawer shows the rules template and memory off.
const drawers =
  /Enabled \d+\/\d+|No MCP servers/.test(result.drawerTexts.MCPs ?? '') &&
  /Enabled \d+\/\d+[\s\S]*All \(\d+\)/.test(result.drawerTexts.Skills ?? '') &&
  /No matching outputs found/.test(result.drawerTexts.Outputs ?? '') &&
  /HALVET RULES/.test(result.drawerTexts.Memories ?? '') &&
  !/Failed to load memory\./.test(result.drawerTexts.Memories ?? '');
const clean = result.errors.length === 0 && result.violations.length === 0 && result.crashCards === 0 && result.shortcutFields === 0 && drawers && result.notAvailable.length === 0;
process.exit(clean && kept ? 0 : 1);
