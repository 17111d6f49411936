// A stopped answer against the real program (fresh HOME, every service address closed) with a
// model endpoint of this script that streams the first words of an answer and then holds the
// stream open. The user presses Stop: the answer keeps its words and shows the muted
// "Stopped" line, and after a reload the stored chat shows the same. Saves screenshots and
// prints one JSON line with what it saw. Exits 1 when a check fails; 77 (skipped) without
// Chromium.
//
// input (first argument): {"halvet": program path, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { createServer } from 'node:http';
import { CHROMIUM, readInput, recordedPage, sendWhenReady } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const FIRST_WORDS = 'The lighthouse was first lit in 1871 and';
const held = new Set();
const model = createServer((request, response) => {
  let body = '';
  request.on('data', (d) => (body += d));
  request.on('end', () => {
    if (request.url.endsWith('/models')) {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ object: 'list', data: [{ id: 'slow-chat', object: 'model' }] }));
      return;
    }
    const parsed = body ? JSON.parse(body) : {};
    if (!parsed.stream) {
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify({ id: 'c', object: 'chat.completion', choices: [{ index: 0, message: { role: 'assistant', content: '{}' }, finish_reason: 'stop' }] }));
      return;
    }
    // The first words, then nothing until the program gives the stream up.
    response.writeHead(200, { 'Content-Type': 'text/event-stream' });
    response.write(`data: ${JSON.stringify({ id: 'c', object: 'chat.completion.chunk', choices: [{ index: 0, delta: { role: 'assistant', content: FIRST_WORDS }, finish_reason: null }] })}\n\n`);
    held.add(response);
    response.on('close', () => held.delete(response));
  });
});
await new Promise((resolve) => model.listen(0, '127.0.0.1', resolve));
const modelUrl = `http://127.0.0.1:${model.address().port}/v1`;

let result;
try {
  result = await withProgramInBrowser(input.halvet, 'stopped-answer', async (context, program) => {
    const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
    const checks = {};
    await page.goto(program.address, { waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    await page.evaluate(
      ([baseUrl]) =>
        window.__HALVET_SHELL__.invoke('save_custom_llm_endpoint', {
          endpoint: { base_url: baseUrl, chat_model: 'slow-chat', multimodal_model: 'slow-chat', embedding_model: 'slow-chat' },
          customLlmApikey: 'sk-slow',
        }),
      [modelUrl],
    );
    await page.reload({ waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    await page.getByRole('textbox', { name: 'Message' }).click();
    await page.keyboard.type('When was the lighthouse first lit?');
    await sendWhenReady(page);
    const answer = page.locator('[data-chat-message-role="assistant"]').filter({ hasText: 'first lit in 1871' }).first();
    await answer.waitFor({ timeout: 60_000 });
    checks.noteWhileStreaming = await answer.getByTestId('completion-note').count();
    await shot('stopped-answer-streaming');
    await page.locator('button', { hasText: /^Stop$/ }).click();
    const note = answer.getByTestId('completion-note');
    await note.waitFor({ timeout: 30_000 });
    checks.liveNote = await note.innerText();
    checks.liveText = (await answer.innerText()).includes(FIRST_WORDS);
    await shot('stopped-answer-live');

    await page.reload({ waitUntil: 'load' });
    const reopened = page.locator('[data-chat-message-role="assistant"]').filter({ hasText: 'first lit in 1871' }).first();
    await reopened.waitFor({ timeout: 30_000 });
    const reloadedNote = reopened.getByTestId('completion-note');
    await reloadedNote.waitFor({ timeout: 30_000 });
    checks.reloadedNote = await reloadedNote.innerText();
    await shot('stopped-answer-reloaded');
    checks.violations = await page.evaluate(() => window.__halvetViolations);
    return { checks, errors, shots };
  });
} finally {
  for (const response of held) response.destroy();
  model.close();
}

const { checks } = result;
const failures = [];
const expect = (ok, what) => ok || failures.push(what);
expect(checks.noteWhileStreaming === 0, 'no note while the answer streams');
expect(checks.liveNote === 'Stopped' && checks.liveText, 'the stopped answer keeps its words and says Stopped');
expect(checks.reloadedNote === 'Stopped', 'after a reload the stored answer says Stopped');
expect(checks.violations.length === 0 && result.errors.length === 0, 'no policy violation and no page error');
console.log(JSON.stringify({ ...result, failures }));
process.exit(failures.length === 0 ? 0 : 1);
