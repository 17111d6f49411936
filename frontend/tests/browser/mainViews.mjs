// Draws the main window's views in Chromium against the in-page scripted shell and saves
// screenshots: welcome (light and dark), the settings popover, a streamed answer with its
// activity block open, the approval card and the sidebar with a running conversation.
// Prints one JSON line: the files written, page errors and policy violations seen; exits 1
// when the page failed, 77 (skipped) without Chromium.
//
// input (first argument): {"dist": built pages folder, "outDir": folder, "profile": dir (optional)}
// The built pages are served on a loopback port with the program's own content security policy.
import { existsSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, freshProfile, readInput, removeProfile, serveBuiltPages, withBrowser } from './harness.mjs';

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

const result = await withBrowser(profile, async (context) => {
  await context.addInitScript({ path: join(here, 'scriptedShell.js') });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  const shots = [];
  const shot = async (name, options = {}) => {
    const path = join(input.outDir, `${name}.png`);
    await page.screenshot({ path, ...options });
    shots.push(path);
  };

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
  const violations = await page.evaluate(() => window.__halvetViolations);
  return { shots, errors, violations, runningBadges: running };
});

server.close();
if (!input.profile) removeProfile(profile);
console.log(JSON.stringify(result));
process.exit(result.errors.length === 0 && result.violations.length === 0 && result.runningBadges > 0 ? 0 : 1);
