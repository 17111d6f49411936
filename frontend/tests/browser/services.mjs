// The outputs and memory drawers against the real program: a session's folder gets an HTML
// page that runs a script, a PDF, a DOCX and a PNG; the outputs drawer rescans and groups them
// with thumbnails (the page's script never runs), finds them by session title and opens the
// PDF in a preview tab. The memory drawer saves rules that come back after a reload, never
// sends a text with an unclosed comment, enables long-term memory after its confirmation and
// the sidebar's summary follows. Prints one JSON line; exits 1 on a failed check, a page error
// or a policy violation; 77 (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { CHROMIUM, readInput, recordedPage, sendWhenReady } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';
import { HTML, docxBytes, pdfBytes } from './previewFixtures.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

// A 2x2 red PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAIAAAD91JpzAAAAEklEQVR4nGP4z8DAwMDAwMAAAA0AAf8YEc1hAAAAAElFTkSuQmCC', 'base64');

function sessionFolderIn(home) {
  const walk = (dir, depth) => {
    if (depth < 0 || !existsSync(dir)) return null;
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      if (!entry.isDirectory()) continue;
      const path = join(dir, entry.name);
      if (/[\\/]sessions[\\/][^\\/]+$/.test(path)) return path;
      const found = walk(path, depth - 1);
      if (found) return found;
    }
    return null;
  };
  return walk(home, 5);
}

const result = await withProgramInBrowser(input.halvet, 'services', async (context, program) => {
  const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
  const checks = {};
  const commands = [];
  page.on('request', (request) => {
    const path = new URL(request.url()).pathname;
    if (path.startsWith('/ipc/')) commands.push(path.slice(5));
  });
  const welcome = () => page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
  const drawer = () => page.getByTestId('drawer-slot');
  const openRow = async (name) => {
    await page.getByRole('button', { name: new RegExp(`^${name}`) }).first().click();
    await drawer().waitFor({ timeout: 10_000 });
  };
  const closeDrawer = async () => {
    await drawer().getByRole('button', { name: 'Close' }).click();
    // Done once every drawer has slid out of the window (a closed one stays in the page).
    await page.waitForFunction(() => [...document.querySelectorAll('[data-testid="drawer-slot"]')].every((d) => d.getBoundingClientRect().left >= window.innerWidth - 1), null, { timeout: 10_000 });
  };

  await page.goto(program.address, { waitUntil: 'load' });
  await welcome();
  // A send (with a stored API key; the model is on a closed port) makes the session and its folder.
  await page.evaluate(() => window.__HALVET_SHELL__.credentials.set('auth_lumetra_api_key', 'sk-services'));
  await page.reload({ waitUntil: 'load' });
  await welcome();
  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Quarterly sales review');
  await sendWhenReady(page);
  await page.locator('[data-session-id]').first().waitFor({ timeout: 30_000 });
  let folder = sessionFolderIn(program.home);
  for (const end = Date.now() + 30_000; !folder && Date.now() < end; folder = sessionFolderIn(program.home)) {
    await page.waitForTimeout(100);
  }
  if (!folder) throw new Error('no session folder under the home');
  writeFileSync(join(folder, 'dashboard.html'), HTML);
  writeFileSync(join(folder, 'summary.pdf'), pdfBytes(2, 'Summary'));
  writeFileSync(join(folder, 'notes.docx'), await docxBytes());
  writeFileSync(join(folder, 'chart.png'), PNG);

  // 1. Outputs.
  await openRow('Outputs');
  await drawer().getByRole('button', { name: 'Rescan outputs' }).click();
  // A group shows three files until it is expanded.
  await drawer().getByRole('button', { name: 'View all (1 more)' }).waitFor({ timeout: 15_000 });
  checks.groupShowsThree = (await drawer().locator('[data-testid="output-card"]').count()) === 3;
  await drawer().getByRole('button', { name: 'View all (1 more)' }).click();
  await drawer().locator('[data-testid="output-card"]').nth(3).waitFor({ timeout: 5_000 });
  // The thumbnails load after the cards: the shot and the checks below wait for both kinds.
  await drawer().locator('[data-testid="html-thumbnail"]').first().waitFor({ timeout: 15_000 }).catch(() => null);
  await drawer().locator('[data-testid="image-thumbnail"]').first().waitFor({ timeout: 15_000 }).catch(() => null);
  await shot('services-outputs');
  const names = await drawer().locator('[data-testid="output-card"]').evaluateAll((cards) => cards.map((c) => c.getAttribute('data-path')?.split(/[\\/]/).pop()).sort());
  checks.outputsListed = JSON.stringify(names) === JSON.stringify(['chart.png', 'dashboard.html', 'notes.docx', 'summary.pdf']);
  const frame = drawer().locator('[data-testid="html-thumbnail"]');
  checks.htmlThumbnailSandboxed = (await frame.count()) === 1 && (await frame.getAttribute('sandbox')) === '' && !(await frame.getAttribute('srcdoc')).includes('<script');
  checks.htmlScriptNeverRan = (await frame.evaluate((f) => f.getAttribute('srcdoc')).then((doc) => !doc.includes('SCRIPT RAN'))) && !commands.includes('stop_chat');
  checks.imageThumbnail = (await drawer().locator('[data-testid="image-thumbnail"]').count()) >= 1;
  await drawer().getByRole('textbox', { name: 'Search' }).fill('sales rev');
  await page.waitForTimeout(400);
  checks.searchBySessionTitle = (await drawer().locator('[data-testid="output-card"]').count()) === 4;
  await drawer().getByRole('textbox', { name: 'Search' }).fill('no such output');
  checks.noMatchText = await drawer().getByText('No matching outputs found').waitFor({ timeout: 5_000 }).then(() => true, () => false);
  await drawer().getByRole('button', { name: 'Clear search' }).click();
  const pdfCard = drawer().locator('[data-testid="output-card"]', { hasText: 'summary.pdf' });
  await pdfCard.getByRole('button', { name: 'More actions' }).click();
  const tabOpened = context.waitForEvent('page', { timeout: 15_000 }).catch(() => null);
  await page.getByRole('menuitem', { name: 'Open file' }).click();
  const tab = await tabOpened;
  checks.pdfPreviewTab = tab
    ? await tab.locator('[data-testid="pdf-pages"] canvas').first().waitFor({ timeout: 30_000 }).then(() => true, () => false)
    : false;
  if (tab) await tab.close();
  await closeDrawer();

  // 2. Memory.
  await openRow('Memories');
  await drawer().getByText('HALVET RULES').waitFor({ timeout: 10_000 });
  const editor = drawer().getByRole('textbox', { name: 'HALVET.md' });
  const savesBefore = commands.filter((c) => c === 'sidebar_save_global_rules').length;
  await editor.fill('# Rules\n\n<!-- draft\nAlways answer briefly.\n');
  const saveButton = drawer().getByRole('button', { name: 'Save Rules' });
  checks.unclosedCommentBlocked =
    (await saveButton.isDisabled()) && (await drawer().getByText('An HTML comment is not closed around line 3.', { exact: false }).count()) > 0;
  await editor.fill('# Rules\n\nAlways answer briefly.\n');
  await saveButton.click();
  await drawer().getByText('Current content is saved.').waitFor({ timeout: 10_000 });
  const saves = commands.filter((c) => c === 'sidebar_save_global_rules').length - savesBefore;
  checks.oneSaveSent = saves === 1;
  // The reload starts a new record of policy violations: keep the ones seen so far.
  const violationsBeforeReload = await page.evaluate(() => window.__halvetViolations);
  await page.reload({ waitUntil: 'load' });
  await page.getByRole('button', { name: /^Memories/ }).first().waitFor({ timeout: 30_000 });
  await page.waitForTimeout(1_000);
  await openRow('Memories');
  await drawer().getByText('HALVET RULES').waitFor({ timeout: 10_000 });
  await page.waitForFunction(() => document.querySelector('textarea[aria-label="HALVET.md"]')?.value !== '', null, { timeout: 10_000 }).catch(() => null);
  checks.rulesKeptAfterReload = (await editor.inputValue()) === '# Rules\n\nAlways answer briefly.\n' && (await drawer().getByText('Current content is saved.').count()) === 1;
  const enableCallsBefore = commands.filter((c) => c === 'sidebar_set_semantic_memory_enabled').length;
  await drawer().getByRole('button', { name: 'Long-term memory' }).click();
  checks.enableAsksFirst = (await drawer().getByTestId('memory-enable-confirmation').count()) === 1 && commands.filter((c) => c === 'sidebar_set_semantic_memory_enabled').length === enableCallsBefore;
  checks.clearDisabledAtZero = await drawer().getByRole('button', { name: 'Clear Indexed Memory' }).isDisabled();
  await drawer().getByRole('button', { name: 'Enable Memory' }).click();
  await drawer().getByText('Enabled', { exact: true }).waitFor({ timeout: 30_000 });
  const chip = await drawer().getByTestId('memory-state-chip').innerText();
  checks.enabledState = chip !== 'Not enabled';
  await drawer().getByRole('button', { name: 'Rebuild Index' }).click();
  await page.waitForFunction(() => ![...document.querySelectorAll('button')].some((b) => b.textContent === 'Rebuilding...'), null, { timeout: 60_000 });
  checks.rebuildAnswered = (await drawer().getByTestId('memory-error').count()) === 0;
  await shot('services-memory');
  await closeDrawer();
  checks.sidebarMemorySummary = /Rules ready · Memory (?!off)/.test(await page.getByRole('button', { name: /^Memories/ }).first().innerText());

  // 7. Sweep of these drawers.
  const bodyText = await page.evaluate(() => document.body.innerText);
  checks.noNotAvailable = !/COMMAND_NOT_AVAILABLE/.test(bodyText);
  const violations = [...violationsBeforeReload, ...(await page.evaluate(() => window.__halvetViolations))];
  return { checks, errors, violations, shots, chip, names };
});

console.log(JSON.stringify(result));
const failed = Object.entries(result.checks).filter(([, ok]) => !ok).map(([name]) => name);
process.exit(failed.length === 0 && result.errors.length === 0 && result.violations.length === 0 ? 0 : 1);
