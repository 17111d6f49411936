// The composer's export menu against the real program and the fake model endpoint of
// tests/support: after a streamed answer, each of HTML, Markdown, PDF and DOCX writes its file
// in the session folder and the page shows its file card; after a rescan the outputs drawer
// lists the four without a refused call (the DOCX, which carries no picture, shows its icon),
// and "Open file" on the DOCX draws its pages in a preview tab. Prints one
// JSON line; exits 1 on a failed check, a page error or a policy violation; 77 (skipped)
// without Chromium.
//
// input (first argument): {"halvet": program path, "fakeModel": fixture path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { CHROMIUM, readInput, recordedPage, sendWhenReady } from './harness.mjs';
import { startFakeModel, withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const FORMATS = [['HTML', 'HTML export file', /\.html$/], ['Markdown', 'Markdown export file', /\.md$/], ['PDF', 'PDF export file', /\.pdf$/], ['DOCX', 'DOCX export file', /\.docx$/]];

const model = await startFakeModel(input.fakeModel);
let result;
try {
  result = await withProgramInBrowser(input.halvet, 'export', async (context, program) => {
    const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
    const checks = {};
    await page.goto(program.address, { waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    await page.evaluate((url) => window.__HALVET_SHELL__.invoke('save_custom_llm_endpoint', {
      endpoint: { base_url: url, chat_model: 'fake-chat', multimodal_model: 'fake-vision', embedding_model: 'fake-embed' },
      customLlmApikey: 'sk-export',
    }), model.url);
    await page.reload({ waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.fill('Write the quarterly report');
    await sendWhenReady(page);
    // A sanitizer build's first turn (the answer and its side calls) on two busy cores can take
    // well over a minute; the ctest entry's own limit is 300 s.
    await page.locator('[data-chat-message-role="assistant"] .markdown-answer table').first().waitFor({ timeout: 180_000 });
    await page.getByRole('button', { name: 'Export document' }).and(page.locator(':enabled')).waitFor({ timeout: 30_000 });
    const answers = [];
    for (const [item, label] of FORMATS) {
      const answer = page.waitForResponse((r) => r.url().endsWith('/ipc/export_report'), { timeout: 60_000 });
      await page.getByRole('button', { name: 'Export document' }).click();
      await page.getByRole('menuitem', { name: item, exact: true }).click();
      answers.push(await (await answer).json().catch(() => null));
      checks[`${item} card`] = await page.getByText(label, { exact: true }).first().waitFor({ timeout: 60_000 }).then(() => true, () => false);
    }
    checks.filesWritten = FORMATS.every(([, , ext], i) => {
      const path = answers[i]?.file_path ?? answers[i]?.result?.file_path ?? '';
      return ext.test(path) && existsSync(path);
    });
    await shot('export-cards');

    // The outputs drawer after a rescan: the four exports, and the DOCX's pages in a preview tab.
    const drawer = page.getByTestId('drawer-slot');
    // Every refused call of the drawer (each one a console error in Chromium).
    const refused = [];
    const onResponse = (response) => {
      if (response.status() >= 400) refused.push(`${response.status()} ${new URL(response.url()).pathname}`);
    };
    page.on('response', onResponse);
    await page.getByRole('button', { name: /^Outputs/ }).first().click();
    await drawer.waitFor({ timeout: 10_000 });
    await drawer.getByRole('button', { name: 'Rescan outputs' }).click();
    const cards = drawer.locator('[data-testid="output-card"]');
    const expand = drawer.getByRole('button', { name: /^View all \(/ });
    await cards.first().waitFor({ timeout: 15_000 });
    // The rescanned list can land after the first card: wait until every export has a card
    // or the drawer offers to show the rest, then show them all.
    const allListedOrFolded = (count) => {
      const slot = document.querySelector('[data-testid="drawer-slot"]');
      return !!slot && (slot.querySelectorAll('[data-testid="output-card"]').length >= count || [...slot.querySelectorAll('button')].some((b) => b.textContent?.startsWith('View all (')));
    };
    await page.waitForFunction(allListedOrFolded, FORMATS.length, { timeout: 15_000 }).catch(() => null);
    if (await expand.count()) await expand.first().click();
    await page.waitForTimeout(500);
    const listed = await cards.evaluateAll((all) => all.map((c) => c.getAttribute('data-path') ?? ''));
    const exported = FORMATS.map((_, i) => answers[i]?.file_path ?? answers[i]?.result?.file_path ?? '');
    checks.outputsListExports = exported.every((path) => path !== '' && listed.includes(path));
    const docxPath = exported[FORMATS.findIndex(([item]) => item === 'DOCX')];
    const docxCard = cards.filter({ hasText: docxPath.split(/[\\/]/).pop() || 'no docx path' }).first();
    // The program's DOCX carries no picture: its card shows the Word icon, and the drawer asks
    // no thumbnail the core could only refuse.
    checks.docxCardShowsItsIcon = (await docxCard.locator('[data-testid="thumbnail-icon"][data-file-type="word"]').count()) === 1;
    checks.outputsDrawerRefusedNothing = refused.length === 0;
    page.off('response', onResponse);
    await docxCard.getByRole('button', { name: 'More actions' }).click();
    const tabOpened = context.waitForEvent('page', { timeout: 15_000 }).catch(() => null);
    await page.getByRole('menuitem', { name: 'Open file' }).click();
    const tab = await tabOpened;
    checks.docxPreviewPages = tab
      ? await tab.locator('[data-testid="docx-body"] section.docx-preview').first().waitFor({ timeout: 60_000 }).then(() => true, () => false)
      : false;
    if (tab) await tab.close();
    await shot('export-outputs');
    const violations = await page.evaluate(() => window.__halvetViolations);
    return { checks, errors, violations, shots, answers, listed, refused };
  });
} finally {
  await model.stop();
}

console.log(JSON.stringify(result));
const failed = Object.entries(result.checks).filter(([, ok]) => !ok).map(([name]) => name);
process.exit(failed.length === 0 && result.errors.length === 0 && result.violations.length === 0 ? 0 : 1);
