// A new user points the program at a model and chats with it, in Chromium against the real
// program (fresh HOME, every service address closed) and the fake model endpoint of
// tests/support: a page load leaves no session folder; Settings has no endpoint and offers
// the sign-in; the "Model endpoint" entry opens the dialog, where an unreachable base URL
// fails the model fetch with the program's text and saves nothing; the endpoint's URL, a key
// typed with blanks, "Fetch Models", one model per role and Save store it; Enter sends a
// message without a sign-in and the streamed answer is drawn; its long paragraph breaks only
// between words (checked on the rendered line boxes), the table's header cells align with
// their columns, and the Python block keeps its four- and eight-space indentation; after a
// reload Settings shows the endpoint; Clear Config removes it and Enter starts the sign-in
// again. Saves screenshots and prints one JSON line with what it saw. Exits 1 when a check
// fails; 77 (skipped) without Chromium.
//
// input (first argument): {"halvet": program path, "fakeModel": fixture path, "outDir": folder}
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { CHROMIUM, readInput, recordedPage, sendWhenReady } from './harness.mjs';
import { closedPort, startFakeModel, withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });

const QUESTION = 'Which model answers me?';
const ANSWER_START = 'This answer comes from the test endpoint';
const KEY = 'sk-endpoint-key';

/** The session folders under the program's sessions root (`<workspaces_dir>/sessions`). */
function sessionFolders(workspaces) {
  const root = join(workspaces, 'sessions');
  return existsSync(root) ? readdirSync(root).filter((name) => name.startsWith('session-')) : [];
}

const model = await startFakeModel(input.fakeModel);
let result;
try {
  result = await withProgramInBrowser(input.halvet, 'model-endpoint', async (context, program) => {
    const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
    const checks = {};
    await page.goto(program.address, { waitUntil: 'load' });
    await page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
    await page.waitForTimeout(1_500);
    const paths = await page.evaluate(() => window.__HALVET_SHELL__.invoke('get_app_paths', {}));
    checks.sessionFoldersAfterLoad = sessionFolders(paths.workspaces_dir);

    // Settings: no endpoint yet, the sign-in is offered.
    const openSettings = async () => {
      await page.getByRole('button', { name: 'Settings' }).click();
      await page.getByTestId('settings-popover').waitFor();
      await page.waitForTimeout(300);
    };
    await openSettings();
    checks.entryBefore = await page.getByTestId('model-endpoint-entry').innerText();
    checks.signInOffered = await page.getByRole('button', { name: 'Sign in with Lumetra Account' }).count();
    await shot('endpoint-settings-popover');
    await page.getByTestId('model-endpoint-entry').click();
    const dialog = page.getByRole('dialog', { name: 'LLM Endpoint' });
    await dialog.waitFor();
    const baseUrl = dialog.getByPlaceholder('https://api.example.com/v1');
    const apiKey = dialog.getByPlaceholder('sk-...');

    // An unreachable base URL: the fetch fails with the program's text and nothing is saved.
    await baseUrl.click();
    await page.keyboard.type(`http://127.0.0.1:${await closedPort()}/v1`);
    await apiKey.click();
    await page.keyboard.type(KEY);
    await dialog.getByRole('button', { name: 'Fetch Models' }).click();
    const alert = dialog.getByRole('alert');
    await alert.waitFor({ timeout: 40_000 });
    checks.unreachableAlert = await alert.innerText();
    checks.saveEnabledAfterFailure = await dialog.getByRole('button', { name: 'Save' }).isEnabled();
    checks.savedAfterFailure = (await page.evaluate(() => window.__HALVET_SHELL__.invoke('get_user_preferences', {}))).custom_llm_endpoint ?? null;

    // The endpoint itself, its key typed with blanks around it.
    await baseUrl.fill('');
    await baseUrl.click();
    await page.keyboard.type(model.url);
    await apiKey.fill('');
    await apiKey.click();
    await page.keyboard.type(`  ${KEY}  `);
    await dialog.getByRole('button', { name: 'Fetch Models' }).click();
    await dialog.getByRole('combobox', { name: 'Chat Model' }).waitFor({ timeout: 30_000 });
    await dialog.getByRole('combobox', { name: 'Chat Model' }).selectOption('fake-chat');
    await dialog.getByRole('combobox', { name: 'Multimodal Model' }).selectOption('fake-vision');
    await dialog.getByRole('combobox', { name: 'Embedding Model' }).selectOption('fake-embed');
    await page.waitForTimeout(300);
    await shot('endpoint-dialog');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: 10_000 });
    const stored = await page.evaluate(() => window.__HALVET_SHELL__.invoke('get_user_preferences', {}));
    checks.stored = { endpoint: stored.custom_llm_endpoint, key: stored.custom_llm_apikey };

    // Enter sends without a sign-in; the answer streams in.
    const box = page.getByRole('textbox', { name: 'Message' });
    await box.click();
    await page.keyboard.type(QUESTION);
    await sendWhenReady(page);
    const answer = page.locator('[data-chat-message-role="assistant"] .markdown-answer').filter({ hasText: ANSWER_START }).first();
    await answer.waitFor({ timeout: 60_000 });
    await page.locator('[data-chat-message-role="assistant"] .markdown-answer table').first().waitFor({ timeout: 60_000 });
    await page.waitForTimeout(1_500);
    await shot('endpoint-answer');
    checks.signInDialogs = await page.getByText('Sign-in Preparation Failed').count();
    checks.chatRequests = model.requests.filter((r) => r.path === '/v1/chat/completions' && r.stream).map((r) => ({ model: r.model, authorization: r.authorization }));

    // How the answer looks: words are never split between lines; header cells align with
    // their column's cells; the Python block keeps its indentation.
    // The paragraph is measured at several window widths, so that some line ends fall inside words.
    const measureWrap = () => page.evaluate((start) => {
      const paragraph = [...document.querySelectorAll('[data-chat-message-role="assistant"] .markdown-answer p')].find((p) => p.textContent.startsWith(start));
      if (!paragraph) return { found: false };
      const node = [...paragraph.childNodes].find((n) => n.nodeType === Node.TEXT_NODE);
      const text = node.textContent;
      const lineTops = new Set();
      const split = [];
      for (const match of text.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const tops = new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top)));
        for (const top of tops) lineTops.add(top);
        if (tops.size > 1) split.push(match[0]);
      }
      const style = getComputedStyle(paragraph);
      return { found: true, lines: lineTops.size, split, wordBreak: style.wordBreak, overflowWrap: style.overflowWrap };
    }, ANSWER_START);
    checks.wrap = [];
    for (const width of [1400, 1213, 1107, 977, 861]) {
      await page.setViewportSize({ width, height: 900 });
      await page.waitForTimeout(250);
      checks.wrap.push({ width, ...(await measureWrap()) });
    }
    await page.setViewportSize({ width: 1400, height: 900 });
    checks.headerAlignment = await page.evaluate(() => {
      const table = document.querySelector('[data-chat-message-role="assistant"] .markdown-answer table');
      const heads = [...table.querySelectorAll('thead th')];
      const cells = [...table.querySelectorAll('tbody tr:first-child td')];
      return heads.map((th, i) => [getComputedStyle(th).textAlign, getComputedStyle(cells[i]).textAlign]);
    });
    checks.codeBlock = await page.evaluate(() => document.querySelector('[data-chat-message-role="assistant"] .markdown-answer pre')?.textContent ?? null);

    // After a reload the conversation and the endpoint are both there.
    await page.reload({ waitUntil: 'load' });
    await page.locator('[data-chat-message-role="user"]', { hasText: QUESTION }).first().waitFor({ timeout: 30_000 });
    await page.waitForTimeout(1_000);
    checks.newContentAfterReload = await page.getByRole('button', { name: 'New content' }).count();
    await openSettings();
    checks.entryAfterReload = await page.getByTestId('model-endpoint-entry').innerText();
    await shot('endpoint-settings-after-reload');

    // Clear Config: the endpoint is gone and a send asks for a sign-in again.
    await page.getByTestId('model-endpoint-entry').click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Clear Config' }).click();
    await dialog.waitFor({ state: 'hidden', timeout: 10_000 });
    const cleared = await page.evaluate(() => window.__HALVET_SHELL__.invoke('get_user_preferences', {}));
    checks.cleared = { endpoint: cleared.custom_llm_endpoint ?? null, key: cleared.custom_llm_apikey ?? null };
    await openSettings();
    checks.entryAfterClear = await page.getByTestId('model-endpoint-entry').innerText();
    await page.keyboard.press('Escape');
    const requestsBefore = model.requests.length;
    await box.click();
    await page.keyboard.type('Is the endpoint gone?');
    await sendWhenReady(page);
    // The core starts the loopback sign-in: the page waits for the browser's authorization
    // (or, where no browser can be opened here, reports that it could not open one).
    const started = page.getByText('Waiting for Authorization').or(page.getByText('Sign-in Preparation Failed'));
    await started.first().waitFor({ timeout: 30_000 }).catch(() => undefined);
    checks.signInAfterClear = await started.count();
    checks.signInWaiting = await page.getByText('Waiting for Authorization').count();
    checks.chatRequestsAfterClear = model.requests.slice(requestsBefore).filter((r) => r.path === '/v1/chat/completions').length;
    await shot('endpoint-sign-in-after-clear');
    // The waiting dialog opens while the core prepares the sign-in; the preparation then either
    // leaves it waiting (Reopen Browser enabled) or turns it into the failure dialog, which
    // hides the waiting dialog's Cancel. Cancelling a waiting sign-in lets the port go.
    if (checks.signInWaiting > 0) {
      const waiting = page.getByRole('dialog', { name: 'Waiting for Authorization' });
      const settled = waiting.locator('button:not([disabled])', { hasText: 'Reopen Browser' }).or(page.getByRole('alertdialog'));
      await settled.first().waitFor({ timeout: 60_000 });
      const failure = page.getByRole('alertdialog');
      if (await failure.count()) checks.signInFailure = (await failure.innerText()).slice(0, 300);
      else {
        await waiting.getByRole('button', { name: 'Cancel' }).click();
        await waiting.waitFor({ state: 'hidden', timeout: 10_000 });
      }
    }

    const violations = await page.evaluate(() => window.__halvetViolations);
    return { shots, errors, violations, checks };
  });
} finally {
  await model.stop();
}

console.log(JSON.stringify(result));
const c = result.checks;
const expected = {
  'no session folder after the page load': c.sessionFoldersAfterLoad.length === 0,
  'Settings shows no endpoint and offers the sign-in': c.entryBefore === 'Not set' && c.signInOffered === 1,
  'an unreachable URL fails the fetch with the program\'s text and saves nothing': /^Failed to fetch models: /.test(c.unreachableAlert) && !c.saveEnabledAfterFailure && c.savedAfterFailure === null,
  'the endpoint is stored with its key trimmed': c.stored.endpoint?.base_url === result.checks.stored.endpoint?.base_url && c.stored.endpoint?.chat_model === 'fake-chat' && c.stored.endpoint?.multimodal_model === 'fake-vision' && c.stored.endpoint?.embedding_model === 'fake-embed' && c.stored.key === KEY,
  'the message went to the endpoint without a sign-in': c.signInDialogs === 0 && c.chatRequests.length > 0 && c.chatRequests.every((r) => r.model === 'fake-chat' && r.authorization === `Bearer ${KEY}`),
  'the paragraph wraps over several lines and only between words': c.wrap.every((w) => w.found && w.lines > 1 && w.split.length === 0),
  'header cells align with their columns': c.headerAlignment.length === 3 && c.headerAlignment.every(([head, cell]) => head === cell),
  'no "New content" after the reload': c.newContentAfterReload === 0,
  'Settings shows the endpoint after the reload': c.entryAfterReload.includes(model.url) && c.entryAfterReload.includes('fake-chat'),
  'Clear Config removes the endpoint and the key': c.cleared.endpoint === null && c.cleared.key === null && c.entryAfterClear === 'Not set',
  'after Clear Config a send starts the sign-in': c.signInAfterClear > 0 && c.chatRequestsAfterClear === 0,
  'no page error or policy violation': result.errors.length === 0 && result.violations.length === 0,
};
expected['the Python block keeps its four- and eight-space indentation'] = /\n {4}if name:\n {8}return/.test(c.codeBlock ?? '');
const failed = Object.entries(expected).filter(([, ok]) => !ok).map(([name]) => name);
console.error(failed.length === 0 ? 'all checks passed' : `failed: ${failed.join('; ')}`);
process.exit(failed.length === 0 ? 0 : 1);
