// The page in Chinese and Japanese against the real program (fresh HOME with one user skill,
// every service address closed): for each language, the stored UI language is set and the page reloaded; the welcome
// page with the sidebar and the composer, then the skills (catalogue and detail), MCP and
// outputs drawers and the scheduler panel are opened in turn, each saved as a screenshot. Every
// text, title, accessible name and placeholder of each view is searched for English runs of
// three or more letters (names and the records' own data left out). Prints one JSON line with
// what each view still holds; exits 1 on a page error, a view that did not open or any
// English found; 77 without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { CHROMIUM, readInput, recordedPage } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const NAMES = [
  'Halvet', 'Lumetra', 'MCP', 'MCPs', 'API', 'Key', 'URL', 'HTTP', 'HTML', 'JSON', 'PDF', 'DOCX', 'ZIP', 'zip', 'Excel', 'Word',
  'STDIO', 'Streamable', 'Desktop', 'crontab', 'shell', 'Python', 'English', 'Shift', 'Enter', 'mRNA', 'TRIZ', 'Open', 'Platform',
  // The MCP handshake's method names (initialize, tools/list).
  'initialize', 'tools', 'list',
];
const LABELS = {
  ja: { welcome: 'こんにちは、Halvet です', Skills: 'スキル', MCPs: 'MCPs', Outputs: '成果物', Automations: '自動化', back: '戻る' },
  zh: { welcome: '你好，我是 Halvet', Skills: '技能', MCPs: 'MCPs', Outputs: '产出', Automations: '自动化', back: '返回' },
};

// The records' own texts: skill, server and file names, descriptions, paths and the drawers'
// file previews. `[data-card]` rows hold a skill's name and description; the detail view names
// the skill, its files and shows their content; a server's switch is named after the server.
const RECORD_SELECTORS = [
  '[data-card] .font-medium', '[data-card] .line-clamp-2', '[data-card] td .truncate', '[data-card] .truncate',
  '[data-testid="skill-detail"] .font-semibold', '[data-testid="skill-detail"] nav button', '[data-testid="skill-detail"] nav .opacity-80',
  '[data-testid="skill-detail"] section', '[data-mcp-server] .font-medium', '[data-mcp-server] .truncate', '[data-mcp-server] button[aria-pressed]', '[data-testid="output-card"] .truncate',
];

/** The English runs in `selector`'s texts and attributes, names and record texts left out. */
async function englishIn(page, selector) {
  return page.evaluate(
    ({ selector, names, records, ownNames }) => {
      const root = document.querySelector(selector);
      if (!root) return ['(view not found)'];
      const copy = root.cloneNode(true);
      for (const record of copy.querySelectorAll(records.join(', '))) record.remove();
      const allowed = new Set(names);
      const found = new Set();
      const scan = (text) => {
        let prose = (text ?? '').replace(/[A-Za-z0-9]+(?:_[A-Za-z0-9]+)+/g, ' ');
        for (const own of ownNames) prose = prose.replaceAll(own, ' ');
        for (const m of prose.matchAll(/[A-Za-z]{3,}/g)) if (!allowed.has(m[0])) found.add(`${m[0]} in ${JSON.stringify(text.slice(0, 80))}`);
      };
      const walker = document.createTreeWalker(copy, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) scan(node.textContent);
      for (const el of [copy, ...copy.querySelectorAll('*')]) for (const a of ['title', 'aria-label', 'placeholder', 'alt']) scan(el.getAttribute(a));
      return [...found];
    },
    { selector, names: NAMES, records: RECORD_SELECTORS, ownNames: [SKILL_NAME] },
  );
}

// One user skill (its name, description and files are its own texts) for the detail view.
// Its name also names its row and switch ("field-notes の切り替え").
const SKILL_NAME = 'field-notes';
function plantSkill(root) {
  const dir = join(root, SKILL_NAME);
  mkdirSync(join(dir, 'references'), { recursive: true });
  writeFileSync(join(dir, 'SKILL.md'), '---\nname: field-notes\ndescription: Keeps field notes tidy.\n---\n# Field notes\n');
  writeFileSync(join(dir, 'references', 'guide.md'), '# Guide\n');
  return root;
}

const result = await withProgramInBrowser(input.halvet, 'languages', async (context, program) => {
  const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
  const seen = {};
  const look = async (key, selector, name) => {
    await page.waitForTimeout(1_000);
    await shot(name);
    seen[key] = await englishIn(page, selector);
  };
  await page.goto(program.address, { waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
  for (const language of ['ja', 'zh']) {
    const labels = LABELS[language];
    // A fresh page stores its own first language shortly after loading; the choice is made
    // again after that write so it is the one that stays.
    await page.evaluate((l) => window.__HALVET_SHELL__.invoke('set_ui_language', { language: l }), language);
    await page.waitForTimeout(2_000);
    await page.evaluate((l) => window.__HALVET_SHELL__.invoke('set_ui_language', { language: l }), language);
    await page.reload({ waitUntil: 'load' });
    try {
      // The stored language is read after the first paint.
      await page.getByText(labels.welcome).waitFor({ timeout: 30_000 });
      await look(`${language} welcome`, 'body', `language-${language}-welcome`);
    } catch (error) {
      await shot(`language-${language}-welcome-failed`);
      seen[`${language} welcome`] = `not shown: ${String(error).split('\n')[0]}`;
    }
    for (const name of ['Skills', 'MCPs', 'Outputs', 'Automations']) {
      const key = `${language} ${name}`;
      try {
        await page.getByRole('button', { name: new RegExp(labels[name]) }).first().click({ timeout: 10_000 });
        const selector = name === 'Automations' ? '[data-testid="scheduler-panel"]' : '[data-testid="drawer-slot"]';
        await page.locator(selector).waitFor({ timeout: 15_000 });
        // The catalogue is checked with the planted skill's card in it.
        const card = page.locator('[data-card]').first();
        if (name === 'Skills') await card.waitFor({ timeout: 15_000 });
        await look(key, selector, `language-${language}-${name.toLowerCase()}`);
        if (name === 'Skills') {
          // The planted skill's detail view, once its first file is shown.
          await card.locator('.font-medium').first().click();
          await page.getByTestId('skill-detail').locator('[data-testid="frontmatter-card"]').waitFor({ timeout: 15_000 });
          await look(`${language} skill detail`, '[data-testid="drawer-slot"]', `language-${language}-skill-detail`);
          await page.getByRole('button', { name: labels.back }).click();
        }
      } catch (error) {
        await shot(`language-${language}-${name.toLowerCase()}-failed`);
        seen[key] = `not opened: ${String(error).split('\n')[0]}`;
      }
      await page.keyboard.press('Escape');
      await page.waitForTimeout(800);
    }
  }
  return { seen, shots, errors };
}, { env: (home) => ({ HALVET_USER_SKILLS_ROOT: plantSkill(join(home, 'user-skills')) }) });

console.log(JSON.stringify(result));
const clean = Object.values(result.seen).every((v) => Array.isArray(v) && v.length === 0);
process.exit(result.errors.length === 0 && clean ? 0 : 1);
