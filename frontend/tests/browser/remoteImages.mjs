// Remote pictures in an answer, in Chromium against the real program (fresh HOME, every
// service address closed) with a model endpoint of this script that answers two pictures: one
// on "localhost", which the user's web fetch setting allows, and one on 127.0.0.1, which it
// does not. Both are drawn as placeholders naming their host, and the picture site sees no
// request; "Show image" on the first has the core fetch it (one request, the core's user
// agent) and the page shows it as a data: picture; on the second the core refuses and the
// page shows the refusal, with no request sent. Then, with an HTML and a Markdown file in the
// chat's session folder: the outputs drawer's thumbnail of the HTML file, and the document
// preview page of each file, show their remote picture as the placeholder with no request,
// and "Show image" has the core fetch it (one request each) into the frame or the page. No
// page, tab or frame may report a policy violation.
// Saves screenshots and prints one JSON line with what it saw. Exits 1 when a check fails; 77
// (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { CHROMIUM, readInput, recordedPage, sendWhenReady } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

// ---- a PNG: diagonal stripes, big enough to be seen in a screenshot ----
const CRC = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (bytes) => {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}
function stripesPng(width, height) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const on = Math.floor((x + y) / 16) % 2 === 0;
      rows.set(on ? [30, 110, 220] : [250, 190, 40], y * (width * 3 + 1) + 1 + x * 3);
    }
  }
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', header), chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

function listen(handler) {
  const server = createServer(handler);
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// ---- the picture site ----
const pictureRequests = [];
const png = stripesPng(240, 160);
const pictures = await listen((request, response) => {
  pictureRequests.push({ path: request.url, userAgent: request.headers['user-agent'] ?? '' });
  response.writeHead(200, { 'Content-Type': 'image/png' });
  response.end(png);
});
const picturePort = pictures.address().port;
const allowedUrl = `http://localhost:${picturePort}/plots/chart.png?d=what-the-model-read`;
const refusedUrl = `http://127.0.0.1:${picturePort}/dot.png?d=what-the-model-read`;
const drawerUrl = `http://localhost:${picturePort}/plots/drawer.png?d=thumbnail`;
const previewHtmlUrl = `http://localhost:${picturePort}/plots/preview-html.png?d=preview`;
const previewMarkdownUrl = `http://localhost:${picturePort}/plots/preview-md.png?d=preview`;
const requestsFor = (path) => pictureRequests.filter((r) => r.path.startsWith(path)).length;

/** The folder of the one chat session under `home` (the folder holding sessions.index.json). */
function sessionFolder(home) {
  const pending = [home];
  while (pending.length > 0) {
    const dir = pending.pop();
    const names = readdirSync(dir);
    if (names.includes('sessions.index.json')) {
      const folders = names.map((n) => join(dir, n)).filter((p) => statSync(p).isDirectory());
      if (folders.length === 1) return folders[0];
      throw new Error(`expected one session folder in ${dir}, found ${folders.length}`);
    }
    for (const name of names) {
      const path = join(dir, name);
      if (statSync(path, { throwIfNoEntry: false })?.isDirectory()) pending.push(path);
    }
  }
  throw new Error('no sessions folder');
}

const ANSWER = `Here is the chart the page showed.\n\n![chart](${allowedUrl})\n\nAnd a tracking dot:\n\n![dot](${refusedUrl})\n`;

// ---- the model endpoint: every streamed chat answer is ANSWER ----
const model = await listen((request, response) => {
  let body = '';
  request.on('data', (d) => (body += d));
  request.on('end', () => {
    if (request.url.endsWith('/models')) {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ object: 'list', data: [{ id: 'pic-chat', object: 'model' }] }));
      return;
    }
    const parsed = body ? JSON.parse(body) : {};
    if (!parsed.stream) {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ id: 'c', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: '{}' }, finish_reason: 'stop' }] }));
      return;
    }
    response.writeHead(200, { 'Content-Type': 'text/event-stream' });
    const event = (delta, finish = null) => `data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
    response.write(event({ role: 'assistant', content: ANSWER }));
    response.write(event({}, 'stop'));
    response.end('data: [DONE]\n\n');
  });
});
const modelUrl = `http://127.0.0.1:${model.address().port}/v1`;

let result;
try {
  result = await withProgramInBrowser(
    input.halvet,
    'remote-images',
    async (context, program) => {
      const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
      const checks = {};
      const violations = [];
      page.on('console', (message) => {
        if (/Content Security Policy/i.test(message.text())) violations.push(message.text());
      });
      const pageRequests = [];
      context.on('request', (request) => {
        if (request.url().includes(`:${picturePort}/`)) pageRequests.push(request.url());
      });
      await page.goto(program.address, { waitUntil: 'load' });
      await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
      await page.evaluate(
        ([baseUrl]) =>
          window.__HALVET_SHELL__.invoke('save_custom_llm_endpoint', {
            endpoint: { base_url: baseUrl, chat_model: 'pic-chat', multimodal_model: 'pic-chat', embedding_model: 'pic-chat' },
            customLlmApikey: 'sk-pictures',
          }),
        [modelUrl],
      );
      await page.reload({ waitUntil: 'load' });
      await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
      const box = page.getByRole('textbox', { name: 'Message' });
      await box.click();
      await page.keyboard.type('Show me the chart');
      await sendWhenReady(page);
      const answer = page.locator('[data-chat-message-role="assistant"] .markdown-answer').filter({ hasText: 'Here is the chart' }).first();
      await answer.waitFor({ timeout: 60_000 });
      const placeholders = answer.locator('[data-remote-image-placeholder]');
      await placeholders.nth(1).waitFor({ timeout: 30_000 });
      await page.waitForTimeout(1_500);
      checks.placeholderHosts = await placeholders.evaluateAll((nodes) => nodes.map((n) => n.getAttribute('data-remote-image-placeholder')));
      checks.placeholderTexts = await placeholders.allInnerTexts();
      checks.requestsBeforeClick = pictureRequests.length;
      checks.imagesBeforeClick = await answer.locator('img').count();
      await shot('remote-image-placeholders');

      await placeholders.nth(0).getByRole('button', { name: 'Show image' }).click();
      const shown = answer.locator('img[src^="data:image/png;base64,"]');
      await shown.first().waitFor({ timeout: 30_000 });
      await page.waitForTimeout(500);
      checks.shownWidth = await shown.first().evaluate((img) => img.naturalWidth);
      checks.requestsAfterClick = pictureRequests.map((r) => ({ ...r }));
      await shot('remote-image-shown');

      await answer.locator('[data-remote-image-placeholder="127.0.0.1"]').getByRole('button', { name: 'Show image' }).click();
      const refused = answer.locator('[data-image-fallback]');
      await refused.first().waitFor({ timeout: 30_000 });
      checks.refusal = await refused.first().getAttribute('title');
      checks.requestsAfterRefusedClick = pictureRequests.length;
      await shot('remote-image-refused');

      // ---- an HTML and a Markdown output of the session ----
      const folder = sessionFolder(program.home);
      const reportPath = join(folder, 'drawer-report.html');
      writeFileSync(reportPath, `<!doctype html><html><head><title>r</title></head><body><h1>Drawer report</h1><img src="${drawerUrl}" alt="plot" onerror="document.title='ran'"></body></html>`);
      const previewPath = join(folder, 'preview-page.html');
      writeFileSync(previewPath, `<!doctype html><html><head><title>p</title></head><body><h1>Preview page</h1><p>Before</p><img src="${previewHtmlUrl}" alt="plot"><script>document.body.dataset.ran = '1'</script></body></html>`);
      const notesPath = join(folder, 'preview-notes.md');
      writeFileSync(notesPath, `# Preview notes\n\n![plot](${previewMarkdownUrl})\n`);

      // The outputs drawer: the report's thumbnail waits for the click on its card.
      const drawer = page.getByTestId('drawer-slot');
      await page.getByRole('button', { name: /^Outputs/ }).first().click();
      await drawer.waitFor({ timeout: 10_000 });
      await drawer.getByRole('button', { name: 'Rescan outputs' }).click();
      const card = drawer.locator(`[data-testid="output-card"][data-path="${reportPath}"]`);
      await card.waitFor({ timeout: 15_000 });
      const thumbnail = card.locator('[data-testid="html-thumbnail"]');
      await thumbnail.waitFor({ timeout: 15_000 });
      const cardPlaceholder = card.locator('[data-thumbnail-remote-images] [data-remote-image-placeholder]');
      await cardPlaceholder.waitFor({ timeout: 15_000 });
      await page.waitForTimeout(1_000);
      checks.drawer = {
        host: await cardPlaceholder.getAttribute('data-remote-image-placeholder'),
        text: await cardPlaceholder.innerText(),
        requestsBeforeClick: requestsFor('/plots/drawer.png'),
        srcdocBefore: /<img[^>]*\ssrc=/.test((await thumbnail.getAttribute('srcdoc')) ?? ''),
      };
      await shot('remote-image-drawer-placeholder');
      await cardPlaceholder.getByRole('button', { name: 'Show image' }).click();
      await page.waitForFunction((path) => /src="data:image\/png;base64,/.test(document.querySelector(`[data-path="${path}"] [data-testid="html-thumbnail"]`)?.getAttribute('srcdoc') ?? ''), reportPath, { timeout: 30_000 });
      await page.waitForTimeout(500);
      checks.drawer.requestsAfterClick = requestsFor('/plots/drawer.png');
      checks.drawer.placeholderAfterClick = await card.locator('[data-thumbnail-remote-images]').count();
      const thumbFrame = await (await thumbnail.elementHandle()).contentFrame();
      checks.drawer.frameWidth = thumbFrame ? await thumbFrame.locator('img').first().evaluate((img) => img.naturalWidth) : null;
      await shot('remote-image-drawer-shown');
      await drawer.getByRole('button', { name: 'Close' }).click();

      // The document preview page: an HTML file (in its frame) and a Markdown file.
      const previewTabs = {};
      const openPreview = async (path) => {
        const opened = context.waitForEvent('page', { timeout: 15_000 }).catch(() => null);
        const answer = await page.evaluate((p) => window.__HALVET_SHELL__.invoke('open_document_preview', { path: p }), path);
        const tab = await opened;
        if (!tab) throw new Error(`no preview tab for ${path}: ${JSON.stringify(answer)}`);
        tab.on('pageerror', (error) => errors.push(`preview: ${String(error)}`));
        tab.on('console', (message) => {
          if (/Content Security Policy/i.test(message.text())) violations.push(`preview: ${message.text()}`);
        });
        await tab.setViewportSize({ width: 1000, height: 700 });
        await tab.waitForLoadState('load');
        return tab;
      };
      const tabViolations = async (tab) => (await tab.evaluate(() => window.__halvetViolations)).map((v) => `preview: ${v}`);

      const htmlTab = await openPreview(previewPath);
      await htmlTab.getByTestId('html-frame').waitFor({ timeout: 30_000 });
      const frame = await (await htmlTab.getByTestId('html-frame').elementHandle()).contentFrame();
      const framePlaceholder = frame.locator('[data-remote-image-placeholder]');
      await framePlaceholder.waitFor({ timeout: 30_000 });
      await htmlTab.waitForTimeout(1_000);
      previewTabs.html = {
        host: await framePlaceholder.getAttribute('data-remote-image-placeholder'),
        text: await framePlaceholder.innerText(),
        heading: await frame.locator('h1').textContent(),
        scriptRan: await frame.locator('body[data-ran]').count(),
        requestsBeforeClick: requestsFor('/plots/preview-html.png'),
      };
      await htmlTab.screenshot({ path: join(input.outDir, 'remote-image-preview-html-placeholder.png') });
      await framePlaceholder.getByRole('button', { name: 'Show image' }).click();
      const frameImage = frame.locator('img[src^="data:image/png;base64,"]');
      await frameImage.waitFor({ timeout: 30_000 });
      await htmlTab.waitForTimeout(500);
      previewTabs.html.shownWidth = await frameImage.evaluate((img) => img.naturalWidth);
      previewTabs.html.requestsAfterClick = requestsFor('/plots/preview-html.png');
      previewTabs.html.placeholderAfterClick = await frame.locator('[data-remote-image-placeholder]').count();
      await htmlTab.screenshot({ path: join(input.outDir, 'remote-image-preview-html-shown.png') });
      violations.push(...(await tabViolations(htmlTab)));
      await htmlTab.close();

      const mdTab = await openPreview(notesPath);
      await mdTab.getByText('Preview notes').waitFor({ timeout: 30_000 });
      const mdPlaceholder = mdTab.locator('[data-remote-image-placeholder]');
      await mdPlaceholder.waitFor({ timeout: 30_000 });
      await mdTab.waitForTimeout(1_000);
      previewTabs.markdown = {
        host: await mdPlaceholder.getAttribute('data-remote-image-placeholder'),
        text: await mdPlaceholder.innerText(),
        images: await mdTab.locator('img').count(),
        requestsBeforeClick: requestsFor('/plots/preview-md.png'),
      };
      await mdPlaceholder.getByRole('button', { name: 'Show image' }).click();
      const mdImage = mdTab.locator('img[src^="data:image/png;base64,"]');
      await mdImage.waitFor({ timeout: 30_000 });
      await mdTab.waitForTimeout(500);
      previewTabs.markdown.shownWidth = await mdImage.evaluate((img) => img.naturalWidth);
      previewTabs.markdown.requestsAfterClick = requestsFor('/plots/preview-md.png');
      await mdTab.screenshot({ path: join(input.outDir, 'remote-image-preview-markdown-shown.png') });
      violations.push(...(await tabViolations(mdTab)));
      await mdTab.close();
      checks.preview = previewTabs;

      checks.pageRequests = pageRequests;
      violations.push(...(await page.evaluate(() => window.__halvetViolations)));
      checks.violations = violations;
      return { checks, errors, shots };
    },
    { env: { HALVET_WEB_FETCH_ALLOW_HOSTS: 'localhost' } },
  );
} finally {
  pictures.close();
  model.close();
}

const { checks } = result;
const failures = [];
const expect = (ok, what) => ok || failures.push(what);
expect(JSON.stringify(checks.placeholderHosts) === JSON.stringify(['localhost', '127.0.0.1']), 'a placeholder per picture, naming its host');
expect(checks.placeholderTexts.every((t) => t.includes('Show image')), 'each placeholder offers "Show image"');
expect(checks.requestsBeforeClick === 0 && checks.imagesBeforeClick === 0, 'no picture and no request before the click');
expect(checks.shownWidth === 240, 'the clicked picture is drawn');
expect(
  checks.requestsAfterClick.length === 1 && checks.requestsAfterClick[0].path.startsWith('/plots/chart.png') && checks.requestsAfterClick[0].userAgent.startsWith('HalvetDesktop/'),
  'one request, from the core',
);
expect(/private|loopback|local/i.test(checks.refusal ?? '') && checks.requestsAfterRefusedClick === 1, 'the loopback picture is refused unsent');
const { drawer, preview } = checks;
expect(drawer.host === 'localhost' && drawer.text.includes('Show image') && !drawer.srcdocBefore, 'the drawer thumbnail shows the placeholder, its frame no picture address');
expect(drawer.requestsBeforeClick === 0 && drawer.requestsAfterClick === 1 && drawer.placeholderAfterClick === 0 && drawer.frameWidth === 240, 'the drawer thumbnail: no request before the click, one after, the picture drawn');
expect(preview.html.host === 'localhost' && preview.html.text.includes('Show image') && preview.html.heading === 'Preview page' && preview.html.scriptRan === 0, 'the HTML preview shows the placeholder and runs nothing');
expect(preview.html.requestsBeforeClick === 0 && preview.html.requestsAfterClick === 1 && preview.html.placeholderAfterClick === 0 && preview.html.shownWidth === 240, 'the HTML preview: no request before the click, one after, the picture drawn');
expect(preview.markdown.host === 'localhost' && preview.markdown.images === 0 && preview.markdown.requestsBeforeClick === 0, 'the Markdown preview shows the placeholder and no picture');
expect(preview.markdown.requestsAfterClick === 1 && preview.markdown.shownWidth === 240, 'the Markdown preview: one request after the click, the picture drawn');
expect(pictureRequests.every((r) => r.userAgent.startsWith('HalvetDesktop/')), 'every picture request comes from the core');
expect(checks.pageRequests.length === 0, 'no page, tab or frame requests a picture itself');
expect(checks.violations.length === 0 && result.errors.length === 0, 'no policy violation and no page error');
console.log(JSON.stringify({ ...result, failures }));
process.exit(failures.length === 0 ? 0 : 1);
