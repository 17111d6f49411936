// Draws the main window's views in Chromium against the in-page scripted shell and saves
// screenshots: welcome (light and dark), the settings popover, a streamed answer with its
// activity block open, the approval card, the sidebar with a running conversation, and an
// answer with a chart, a diagram, an alignment and a chemical structure, each drawn.
// Prints one JSON line: the files written, page errors and policy violations seen; exits 1
// when the page failed, 77 (skipped) without Chromium.
//
// input (first argument): {"dist": built pages folder, "outDir": folder, "profile": dir (optional)}
// The built pages are served on a loopback port with the program's own content security policy.
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, freshProfile, readInput, recordedPage, removeProfile, serveBuiltPages, withBrowser } from './harness.mjs';

const input = readInput();
const here = dirname(fileURLToPath(import.meta.url));
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const server = await serveBuiltPages(input.dist);
const url = server.url;
const profile = input.profile ?? freshProfile();

const RICH_ANSWER = [
  'Four figures follow.',
  '',
  '```echarts',
  '{"xAxis":{"type":"category","data":["A","B","C"]},"yAxis":{"type":"value"},"series":[{"type":"bar","data":[3,5,2]}]}',
  '```',
  '',
  '```mermaid',
  'graph TD; A-->B; B-->C;',
  '```',
  '',
  '```fasta',
  '>seq1',
  'ACGTACGTACGT',
  '>seq2',
  'ACGTTCGTACGA',
  '```',
  '',
  '**SMILES:**',
  '',
  '```',
  'CC(=O)OC1=CC=CC=C1C(=O)O',
  '```',
].join('\n');
// What each drawn block holds once its library has drawn it.
const RICH_KINDS = [
  ['chart', '[data-rich-block="chart"] canvas'],
  ['diagram', '[data-rich-block="diagram"] svg'],
  ['alignment', '[aria-label="FASTA biological sequence viewer"] svg, [aria-label="FASTA biological sequence viewer"] canvas'],
  ['structure', '[data-rich-block="structure"] svg, [data-rich-block="structure"] canvas'],
];

const result = await withBrowser(profile, async (context) => {
  await context.addInitScript({ path: join(here, 'scriptedShell.js') });
  const { page, errors, shots, shot } = await recordedPage(context, input.outDir);

  await page.goto(url, { waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor();
  await shot('welcome-light');

  await page.evaluate(() => localStorage.setItem('halvet.theme.mode', 'dark'));
  await page.reload({ waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor();
  await shot('welcome-dark');
  await page.evaluate(() => localStorage.setItem('halvet.theme.mode', 'light'));
  await page.reload({ waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor();

  await page.getByRole('button', { name: 'Settings' }).click();
  await page.getByTestId('settings-popover').waitFor();
  await shot('settings-popover');
  await page.keyboard.press('Escape');

  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('What prior art exists for solid-state battery electrolytes?');
  await box.press('Enter');
  await page.getByTestId('approval-card').waitFor({ timeout: 15_000 });
  await shot('approval-card');
  // The conversation is listed once its first save has reached the core.
  await page.locator('[data-session-id]').first().waitFor({ timeout: 15_000 });
  await shot('sidebar-running', { clip: { x: 0, y: 0, width: 340, height: 900 } });
  const activity = page.locator('[data-tool-activity] > button').first();
  if (await activity.count()) await activity.click();
  await shot('streamed-answer');

  const running = await page.getByText('Running').count();

  // A finished answer with one block of each drawn kind: each loads its library chunk under
  // the program's policy and draws, with no fallback shown.
  await page.reload({ waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor();
  await page.evaluate((answer) => {
    window.__halvetScriptedTurn = (requestId, emit) => {
      setTimeout(() => emit('chat:progress', { request_id: requestId, progress: { type: 'text_delta', text: answer, timestamp: Date.now(), step: 1 } }), 50);
      setTimeout(() => emit('chat:done', { request_id: requestId, content: answer }), 150);
    };
  }, RICH_ANSWER);
  await box.fill('Draw the four figures');
  await box.press('Enter');
  const drawn = {};
  for (const [kind, selector] of RICH_KINDS) {
    drawn[kind] = await page
      .locator(selector)
      .first()
      .waitFor({ timeout: 30_000 })
      .then(() => true, () => false);
  }
  const fallbacks = await page.locator('[data-block-fallback]').count();
  await shot('rich-blocks');

  const violations = await page.evaluate(() => window.__halvetViolations);
  return { shots, errors, violations, runningBadges: running, drawn, fallbacks };
});

server.close();
if (!input.profile) removeProfile(profile);
console.log(JSON.stringify(result));
const allDrawn = Object.values(result.drawn).every(Boolean) && result.fallbacks === 0;
process.exit(result.errors.length === 0 && result.violations.length === 0 && result.runningBadges > 0 && allDrawn ? 0 : 1);
