// Remote pictures in an answer, in Chromium against the real program (fresh HOME, every
// service address closed) with a model endpoint of this script that answers two pictures: one
// on "localhost", which the user's web fetch setting allows, and one on 127.0.0.1, which it
// does not. Both are drawn as placeholders naming their host, and the picture site sees no
// request; "Show image" on the first has the core fetch it (one request, the core's user
// agent) and the page shows it as a data: picture; on the second the core refuses and the
// page shows the refusal, with no request sent. The page's policy must report no violation.
// Saves screenshots and prints one JSON line with what it saw. Exits 1 when a check fails; 77
// (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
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
      checks.pageRequests = pageRequests;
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
expect(checks.pageRequests.length === 0, 'the page itself requests no picture');
expect(checks.violations.length === 0 && result.errors.length === 0, 'no policy violation and no page error');
console.log(JSON.stringify({ ...result, failures }));
process.exit(failures.length === 0 ? 0 : 1);
