// The document preview page against the real program: one small file per kind, opened
// through open_document_preview in a preview tab. Checks what each renderer shows, that a
// refresh of an unchanged file keeps the PDF's zoom while a changed file starts over, that
// an HTML page runs nothing and reaches nothing, and that the user guide's failure is shown.
// Saves screenshots and prints one JSON line; exits 1 on a failed check, a page error or a
// policy violation, 77 (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder, "kinds": optional list}
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { CHROMIUM, readInput, recordedPage } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';
import { pdfBytes, writePreviewFixtures } from './previewFixtures.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });
const kinds = new Set(input.kinds ?? ['pdf', 'docx', 'pptx', 'xlsx', 'markdown', 'html']);
const NOT_AVAILABLE = 'Not available in this build yet';

const result = await withProgramInBrowser(input.halvet, 'preview', async (context, program) => {
  const folder = join(program.home, 'docs');
  mkdirSync(folder, { recursive: true });
  const paths = await writePreviewFixtures(folder);
  const { page: main, errors, shots, shot } = await recordedPage(context, input.outDir);
  const checks = {};
  const tabs = new Map();
  const ipcFromPreviews = [];

  await main.goto(program.address, { waitUntil: 'load' });
  await main.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });

  /** Opens `path` through the core; resolves with its preview tab (the same tab when reused). */
  const open = async (path) => {
    const opened = context.waitForEvent('page', { timeout: 15_000 }).catch(() => null);
    const answer = await main.evaluate((p) => window.__HALVET_SHELL__.invoke('open_document_preview', { path: p }), path);
    const known = tabs.get(answer.documentId);
    if (known) return { tab: known, answer };
    const tab = await opened;
    if (!tab) throw new Error(`no preview tab for ${path}: ${JSON.stringify(answer)}`);
    tab.on('pageerror', (error) => errors.push(`${answer.previewKind}: ${String(error)}`));
    tab.on('request', (request) => {
      if (new URL(request.url()).pathname.startsWith('/ipc/') && !/get_document_preview_descriptor/.test(request.url())) ipcFromPreviews.push(`${answer.previewKind} ${request.url()}`);
    });
    await tab.setViewportSize({ width: 1100, height: 800 });
    await tab.waitForLoadState('load');
    tabs.set(answer.documentId, tab);
    return { tab, answer };
  };
  const violations = [];
  const notAvailable = [];
  // Each page holds one event stream, and the browser keeps at most six connections to the
  // program's address: a preview tab is checked and closed before the next one opens.
  const done = async (tab) => {
    violations.push(...(await tab.evaluate(() => window.__halvetViolations)));
    const text = await tab.evaluate(() => document.body.innerText);
    const at = text.indexOf(NOT_AVAILABLE);
    if (at >= 0) notAvailable.push(text.slice(at, at + 200).split('\n')[0]);
    for (const [id, known] of tabs) if (known === tab) tabs.delete(id);
    await tab.close();
  };
  const tabShot = async (tab, name) => {
    const path = join(input.outDir, `${name}.png`);
    await tab.screenshot({ path });
    shots.push(path);
  };

  if (kinds.has('pdf')) {
    const { tab } = await open(paths.pdf);
    await tab.locator('[data-testid="pdf-pages"] canvas').nth(2).waitFor({ timeout: 30_000 });
    const zoom = () => tab.getByTestId('pdf-zoom').innerText();
    const fitted = await zoom();
    await tab.getByRole('button', { name: '放大' }).click();
    await tab.waitForFunction((before) => document.querySelector('[data-testid="pdf-zoom"]')?.textContent !== before, fitted);
    const zoomed = await zoom();
    await tab.locator('[data-testid="pdf-pages"] canvas').nth(2).waitFor();
    await tabShot(tab, 'preview-pdf');
    // The same file again: the window is reused and refreshed; the view keeps its zoom.
    await open(paths.pdf);
    await tab.waitForTimeout(1_000);
    const afterSame = await zoom();
    writeFileSync(paths.pdf, pdfBytes(2, 'Changed'));
    await open(paths.pdf);
    await tab.waitForFunction(() => document.querySelectorAll('[data-testid="pdf-pages"] canvas').length === 2, null, { timeout: 30_000 });
    const afterChange = await zoom();
    checks.pdf = {
      fitted,
      zoomed,
      afterSame,
      afterChange,
      ok: Number.parseInt(zoomed, 10) === Number.parseInt(fitted, 10) + 10 && afterSame === zoomed && afterChange === fitted,
    };
    await done(tab);
  }

  if (kinds.has('docx')) {
    const { tab } = await open(paths.docx);
    await tab.locator('section.docx-preview').first().waitFor({ timeout: 30_000 });
    await tab.waitForFunction(() => document.querySelector('[data-testid="docx-body"]')?.dataset.scale !== undefined, null, { timeout: 10_000 });
    const fit = await tab.evaluate(() => {
      const outer = document.querySelector('[data-testid="docx-scroll"]');
      const sizer = document.querySelector('[data-testid="docx-body"]').parentElement;
      // The Word bullet's generated content and the font it is drawn in.
      const item = Array.from(document.querySelectorAll('[data-testid="docx-body"] p')).find((p) => /Shipped on time/.test(p.textContent));
      const before = item ? getComputedStyle(item, '::before') : null;
      return {
        scale: Number(document.querySelector('[data-testid="docx-body"]').dataset.scale),
        sizer: sizer.getBoundingClientRect().width,
        area: outer.clientWidth,
        text: outer.innerText.slice(0, 200),
        bullet: before ? before.content : null,
        bulletFont: before ? before.fontFamily : null,
      };
    });
    await tabShot(tab, 'preview-docx');
    const bulletOk = typeof fit.bullet === 'string' && fit.bullet.startsWith('"•') && !/[\uF000-\uF0FF]/.test(fit.bullet) && !/symbol/i.test(fit.bulletFont ?? '');
    checks.docx = { ...fit, bulletOk, ok: fit.scale >= 0.5 && fit.scale <= 1.35 && fit.sizer <= fit.area && /Quarterly notes/.test(fit.text) && bulletOk };
    await done(tab);
  }

  if (kinds.has('pptx')) {
    const { tab } = await open(paths.pptx);
    const position = () => tab.getByTestId('pptx-position').innerText();
    await tab.waitForFunction(() => document.querySelector('[data-testid="pptx-position"]')?.textContent === '1 / 2', null, { timeout: 30_000 });
    const first = await position();
    await tab.getByRole('button', { name: '下一页' }).click();
    await tab.waitForFunction(() => document.querySelector('[data-testid="pptx-position"]')?.textContent === '2 / 2', null, { timeout: 10_000 });
    const canvas = await tab.evaluate(() => {
      const c = document.querySelector('[data-testid="pptx-canvas"]');
      return { width: c.clientWidth, height: c.clientHeight };
    });
    await tab.waitForTimeout(500);
    await tabShot(tab, 'preview-pptx');
    checks.pptx = { first, second: await position(), canvas, ok: first === '1 / 2' && Math.abs(canvas.width / canvas.height - 4 / 3) < 0.02 };
    await done(tab);
  }

  if (kinds.has('xlsx')) {
    const { tab } = await open(paths.xlsx);
    const merged = tab.locator('[data-testid="sheet-grid"] [data-merge]');
    await merged.first().waitFor({ timeout: 30_000 });
    const cell = await merged.first().evaluate((el) => ({ text: el.textContent, merge: el.dataset.merge, address: el.dataset.cell }));
    await tabShot(tab, 'preview-xlsx');
    checks.xlsx = { ...cell, ok: cell.text === 'Merged title' && cell.merge === 'A1:C1' && cell.address === 'A1' };
    await done(tab);
  }

  if (kinds.has('markdown')) {
    const { tab } = await open(paths.markdown);
    await tab.getByRole('heading', { name: 'Preview heading' }).waitFor({ timeout: 30_000 });
    const view = await tab.evaluate(() => ({ text: document.body.innerText, formulas: document.querySelectorAll('.katex').length }));
    const before = tab.url();
    await tab.getByRole('link', { name: 'local link' }).click();
    await tab.waitForTimeout(300);
    await tabShot(tab, 'preview-markdown');
    checks.markdown = { formulas: view.formulas, stayed: tab.url() === before, ok: view.formulas >= 2 && !view.text.includes('Hidden front matter') && tab.url() === before };
    await done(tab);
  }

  if (kinds.has('html')) {
    const { tab } = await open(paths.html);
    await tab.getByTestId('html-frame').waitFor({ timeout: 30_000 });
    const frame = tab.frames().find((f) => f !== tab.mainFrame());
    await frame.waitForSelector('#h');
    await tab.waitForTimeout(500);
    const heading = await frame.textContent('#h');
    await tabShot(tab, 'preview-html');
    checks.html = { heading, ok: heading === 'Static page' };
    await done(tab);
  }

  // The user guide's host is unreachable here: the settings entry says so.
  await main.getByRole('button', { name: 'User guide' }).click();
  checks.userGuide = { ok: await main.getByText('Failed to open the user guide. Please try again later.').waitFor({ timeout: 30_000 }).then(() => true, () => false) };
  await shot('preview-user-guide-failed');

  // The main page's notice names commands of other parts of the program; it is reported,
  // while a notice on a preview page fails the run.
  const mainText = await main.evaluate(() => document.body.innerText);
  const mainNotice = mainText.includes(NOT_AVAILABLE) ? mainText.slice(mainText.indexOf(NOT_AVAILABLE)).split('\n')[0] : null;
  violations.push(...(await main.evaluate(() => window.__halvetViolations)));
  return { checks, shots, errors, violations, notAvailable, mainNotice, ipcFromPreviews };
});

console.log(JSON.stringify(result));
const checked = Object.values(result.checks).every((c) => c.ok);
const clean = result.errors.length === 0 && result.violations.length === 0 && result.notAvailable.length === 0 && result.ipcFromPreviews.length === 0;
process.exit(checked && clean ? 0 : 1);
