// The composer's PDF export against the real program in headless Chromium: a stored session
// whose answer is a report of about 30 pages (headings, paragraphs, lists and tables), opened
// in the page; from choosing "PDF" in the export menu to the "PDF export file" card. The first
// export warms the converter and is not counted. Printed, never asserted: the median of `runs`
// exports (target <= 3 s) and the size of the written PDF.
//
// usage: node bench/frontend/export_bench.mjs '{"halvet": "<build>/bin/halvet"}'   optional: "runs" (3)
import { readFileSync } from 'node:fs';
import { CHROMIUM, readInput } from '../../frontend/tests/browser/harness.mjs';
import { withProgramInBrowser } from '../../frontend/tests/browser/program.mjs';

const input = readInput();
const runs = input.runs ?? 3;
const SECTIONS = 30;

// One section per page: a heading, four paragraphs, a list and a table of eight rows.
function reportText() {
  const sentence = (n) => `Revenue in region ${n} grew steadily while costs held flat, and the team expects the same trend through the next quarter of the plan. `;
  const parts = ['# Annual report'];
  for (let s = 1; s <= SECTIONS; s++) {
    parts.push(`## Section ${s}: findings`);
    for (let p = 0; p < 4; p++) parts.push(Array.from({ length: 5 }, (_, i) => sentence(s * 10 + p + i)).join(''));
    parts.push(['- Keep the current pricing', '- Hire two engineers', '- Review the supplier contracts'].join('\n'));
    const rows = Array.from({ length: 8 }, (_, r) => `| Item ${r + 1} | ${(s * 7 + r) % 97} | ${((s + r) * 1.25).toFixed(2)} |`);
    parts.push(['| Item | Count | Price |', '|------|------:|------:|', ...rows].join('\n'));
  }
  return parts.join('\n\n');
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

const figures = await withProgramInBrowser(input.halvet, 'export-bench', async (context, program) => {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(program.address, { waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
  const text = reportText();
  await page.evaluate(async (content) => {
    const now = Date.now();
    const session = {
      id: 'bench-export',
      title: 'Bench report',
      createdAt: now,
      updatedAt: now,
      messages: [
        { id: 'u1', role: 'user', content: 'Write the annual report', timestamp: now },
        { id: 'a1', role: 'assistant', content, timestamp: now },
      ],
    };
    await window.__HALVET_SHELL__.invoke('save_chat_session', { request: { session } });
  }, text);
  await page.reload({ waitUntil: 'load' });
  await page.getByRole('button', { name: /Bench report/ }).first().click();
  await page.getByText('Section 30: findings').first().waitFor({ timeout: 60_000 });
  const exportOnce = async () => {
    const cards = page.getByText('PDF export file', { exact: true });
    const before = await cards.count();
    const answer = page.waitForResponse((r) => r.url().endsWith('/ipc/export_report'), { timeout: 300_000 });
    await page.getByRole('button', { name: 'Export document' }).and(page.locator(':enabled')).waitFor({ timeout: 300_000 });
    await page.getByRole('button', { name: 'Export document' }).click();
    const menuItem = page.getByRole('menuitem', { name: 'PDF', exact: true });
    await menuItem.waitFor();
    const started = performance.now();
    await menuItem.click();
    await cards.nth(before).waitFor({ timeout: 300_000 });
    const ms = performance.now() - started;
    const body = await (await answer).json().catch(() => null);
    return { ms, path: body?.file_path ?? body?.result?.file_path ?? '', status: body?.status ?? body?.result?.status ?? null };
  };
  const warm = await exportOnce();
  const times = [];
  let last = warm;
  for (let i = 0; i < runs; i++) {
    last = await exportOnce();
    times.push(last.ms);
  }
  let pdfBytes = null;
  let pdfPages = null;
  try {
    const bytes = readFileSync(last.path);
    pdfBytes = bytes.length;
    pdfPages = (bytes.toString('latin1').match(/\/Type\s*\/Page(?![a-zA-Z])/g) ?? []).length;
  } catch {
    pdfBytes = null;
  }
  return { warmMs: Math.round(warm.ms), medianMs: Math.round(median(times)), runsMs: times.map(Math.round), status: last.status, answerChars: text.length, pdfBytes, pdfPages, errors };
});

console.log(JSON.stringify({ chromium: CHROMIUM, pdfExport30Pages: figures, targets: { pdfMs: 3000 } }));
