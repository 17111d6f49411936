// The document preview page's figures in headless Chromium, with the built pages served under
// the program's content security policy and an in-page stand-in for the shell that serves the
// document's bytes. Printed, never asserted, each the median of `runs` loads:
// - a workbook of 200,000 filled cells (1,000 rows by 200 columns): from its bytes being in
//   the page to the grid drawn (target <= 1.5 s);
// - a 100-page PDF: from its bytes being in the page to its first page drawn (the second
//   page's canvas is added once the first is drawn; target <= 1 s).
//
// usage: node bench/frontend/preview_bench.mjs '{"dist": "<build>/frontend-dist"}'   optional: "runs" (3)
import { freshProfile, readInput, removeProfile, serveBuiltPages, withBrowser } from '../../frontend/tests/browser/harness.mjs';
import { filledWorkbookBytes, pdfBytes } from '../../frontend/tests/browser/previewFixtures.mjs';

const input = readInput();
const runs = input.runs ?? 3;

const documents = {
  xlsx: { bytes: filledWorkbookBytes(1000, 200), kind: 'spreadsheet', format: 'xlsx', drawn: '[data-testid="sheet-grid"] .sheet-cell' },
  pdf: { bytes: pdfBytes(100, 'Bench'), kind: 'pdf', format: 'pdf', drawn: '[data-testid="pdf-pages"] canvas[data-page="2"]' },
};

// The stand-in shell: one descriptor, the bytes from the benchmark's route, and the moment
// they were in the page.
function previewShell({ kind, format, size }) {
  window.__HALVET_SHELL__ = {
    invoke: async (name) => {
      if (name !== 'get_document_preview_descriptor') throw `Command ${name} not found`;
      return { documentId: 'bench', fileName: `bench.${format}`, previewKind: kind, format, mime: '', sizeBytes: size, updatedAt: 1, resourceUrl: 'http://document-preview.localhost/bench/content?updatedAt=1', sourceKind: 'local' };
    },
    listen: async () => () => undefined,
    shell: async () => null,
    fetchScheme: async (_path, signal) => {
      const response = await fetch('/bench-content', { signal });
      const bytes = await response.arrayBuffer();
      window.__benchBytesAt = performance.now();
      return new Response(bytes);
    },
    currentWindow: { label: 'document-preview-bench' },
    os: { platform: 'linux' },
    credentials: { get: async () => null, set: async () => undefined, remove: async () => undefined },
    onDragDrop: () => () => undefined,
    stageFiles: async () => [],
  };
}

const server = await serveBuiltPages(input.dist);
const profile = freshProfile();
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
try {
  const figures = await withBrowser(profile, async (context) => {
    const out = {};
    for (const [name, doc] of Object.entries(documents)) {
      const times = [];
      const errors = [];
      for (let i = 0; i < runs; i++) {
        const page = await context.newPage();
        await page.setViewportSize({ width: 1280, height: 800 });
        page.on('pageerror', (error) => errors.push(String(error)));
        await page.route('**/bench-content', (route) => route.fulfill({ status: 200, body: doc.bytes }));
        await page.addInitScript(previewShell, { kind: doc.kind, format: doc.format, size: doc.bytes.length });
        await page.goto(`${server.url}document-preview.html?documentId=bench`, { waitUntil: 'load' });
        await page.waitForSelector(doc.drawn, { timeout: 60_000 });
        times.push(await page.evaluate(() => performance.now() - window.__benchBytesAt));
        await page.close();
      }
      out[name] = { medianMs: Math.round(median(times)), runsMs: times.map(Math.round), bytes: doc.bytes.length, errors };
    }
    return out;
  });
  console.log(JSON.stringify({ xlsx200kCells: figures.xlsx, pdf100PagesFirstPage: figures.pdf, targets: { xlsxMs: 1500, pdfMs: 1000 } }));
} finally {
  server.close();
  removeProfile(profile);
}
