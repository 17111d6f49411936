// The panels and drawers in Chinese and Japanese against the real program (fresh HOME, every
// service address closed): for each language, the stored UI language is set, the page
// reloaded, and the MCP, skills, outputs drawers and the scheduler panel opened in turn, each
// saved as a screenshot. Prints one JSON line with, per view, the English runs of three or more
// letters its text still holds (names left out); exits 1 on a page error; 77 without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { CHROMIUM, readInput, recordedPage } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const NAMES = new Set(['Halvet', 'Lumetra', 'MCP', 'MCPs', 'API', 'Key', 'URL', 'HTTP', 'HTML', 'JSON', 'STDIO', 'Streamable', 'Desktop', 'crontab', 'shell', 'Python', 'English']);
const LABELS = {
  ja: { MCPs: 'MCPs', Skills: 'スキル', Outputs: '成果物', Automations: '自動化' },
  zh: { MCPs: 'MCPs', Skills: '技能', Outputs: '产出', Automations: '自动化' },
};
const english = (text) => [...new Set([...text.matchAll(/[A-Za-z]{3,}/g)].map((m) => m[0]).filter((w) => !NAMES.has(w)))];

const result = await withProgramInBrowser(input.halvet, 'languages', async (context, program) => {
  const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
  const seen = {};
  await page.goto(program.address, { waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
  for (const language of ['ja', 'zh']) {
    // A fresh page stores its own first language shortly after loading; the choice is made
    // again after that write so it is the one that stays.
    await page.evaluate((l) => window.__HALVET_SHELL__.invoke('set_ui_language', { language: l }), language);
    await page.waitForTimeout(2_000);
    await page.evaluate((l) => window.__HALVET_SHELL__.invoke('set_ui_language', { language: l }), language);
    await page.reload({ waitUntil: 'load' });
    // The stored language is read after the first paint.
    await page.getByRole('button', { name: new RegExp(LABELS[language].Skills) }).first().waitFor({ timeout: 30_000 }).catch(() => null);
    await page.waitForTimeout(1_000);
    for (const [name, label] of Object.entries(LABELS[language])) {
      try {
        await page.getByRole('button', { name: new RegExp(label) }).first().click({ timeout: 10_000 });
        const view = name === 'Automations' ? page.getByTestId('scheduler-panel') : page.getByTestId('drawer-slot');
        await view.waitFor({ timeout: 15_000 });
        await page.waitForTimeout(1_500);
        await shot(`language-${language}-${name.toLowerCase()}`);
        seen[`${language} ${name}`] = english(await view.innerText());
      } catch (error) {
        await shot(`language-${language}-${name.toLowerCase()}-failed`);
        seen[`${language} ${name}`] = `not opened: ${String(error).split('\n')[0]}`;
      }
      await page.keyboard.press('Escape');
      await page.waitForTimeout(800);
    }
  }
  return { seen, shots, errors };
});

console.log(JSON.stringify(result));
process.exit(result.errors.length === 0 && Object.values(result.seen).every((v) => Array.isArray(v)) ? 0 : 1);
