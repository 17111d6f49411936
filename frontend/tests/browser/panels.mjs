// The side panels against the real program, with the model endpoint the C++ test runs: sets
// the endpoint, sends one message (the model writes a session file, reads it and cites it
// as [S1]), opens the tool result panel of the write, the source panel of [S1], and the
// scheduler panel, which creates a task and runs it now; after the scheduled turn a refresh
// shows its last run. Saves screenshots and prints one JSON line; 77 without Chromium.
//
// input: {"halvet": program, "model": ".../v1", "note": text, "scheduledPrompt": text, "outDir": folder}
import { existsSync, mkdirSync } from 'node:fs';
import { CHROMIUM, readInput, recordedPage, sendWhenReady } from './harness.mjs';
import { withProgramInBrowser } from './program.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}
mkdirSync(input.outDir, { recursive: true });
const NOT_AVAILABLE = 'Not available in this build yet';

const result = await withProgramInBrowser(input.halvet, 'panels', async (context, program) => {
  const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
  const welcome = () => page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });
  await page.goto(program.address, { waitUntil: 'load' });
  await welcome();
  await page.evaluate(
    (url) => window.__HALVET_SHELL__.invoke('save_custom_llm_endpoint', { endpoint: { base_url: url, chat_model: 'fake-chat', multimodal_model: 'fake-chat', embedding_model: 'fake-embed' }, customLlmApikey: 'sk-panels' }),
    input.model,
  );
  await page.reload({ waitUntil: 'load' });
  await welcome();

  const box = page.getByRole('textbox', { name: 'Message' });
  await box.fill('Write the panel note and read it back.');
  await sendWhenReady(page);
  // A write may ask for approval first.
  const marker = page.locator('[data-source-id="S1"]').first();
  const deadline = Date.now() + 60_000;
  while (!(await marker.count()) && Date.now() < deadline) {
    const approve = page.getByTestId('approval-card').getByRole('button', { name: 'Continue' });
    if (await approve.count()) await approve.first().click();
    await page.waitForTimeout(250);
  }
  if (!(await marker.count())) {
    await shot('panels-no-answer');
    throw new Error(`no [S1] marker in the answer; the page shows: ${(await page.evaluate(() => document.body.innerText)).slice(0, 1500)}`);
  }
  await page.waitForTimeout(500);
  await shot('panels-answer');

  // The tool result panel of the write.
  // The first group of the turn holds the write; its line opens the panel.
  await page.getByText(/^1 Tool call$/).first().click();
  await page.locator('[data-tool-line]').first().click();
  const tool = page.getByTestId('tool-result-panel');
  await tool.waitFor();
  await tool.getByTestId('file-preview').waitFor({ timeout: 15_000 });
  const toolPanel = {
    status: await tool.getByTestId('tool-status').innerText(),
    facts: await tool.getByTestId('tool-facts').innerText(),
    fileText: await tool.getByTestId('file-preview').innerText(),
  };
  await page.waitForTimeout(500);
  await shot('panels-tool-result');
  const panelTexts = [await tool.innerText()];
  await page.keyboard.press('Escape');
  await tool.waitFor({ state: 'detached' });

  // The source panel of [S1].
  await marker.click();
  const source = page.getByTestId('source-panel');
  await source.waitFor();
  await source.getByText('Core evidence').waitFor({ timeout: 15_000 });
  await page.waitForTimeout(300);
  const sourcePanel = await source.innerText();
  panelTexts.push(sourcePanel);
  await shot('panels-source');
  await source.getByRole('button', { name: 'Close' }).click();
  await source.waitFor({ state: 'detached' });

  // The scheduler panel: create, run now, and the recorded run after the scheduled turn.
  await page.getByRole('button', { name: /^Automations/ }).first().click();
  const scheduler = page.getByTestId('scheduler-panel');
  await scheduler.waitFor();
  await scheduler.getByLabel('Task name').fill('Panel digest');
  await scheduler.getByLabel('Prompt').fill(input.scheduledPrompt);
  await scheduler.getByRole('button', { name: 'Create' }).click();
  await scheduler.getByText('Saved.').waitFor({ timeout: 15_000 });
  await scheduler.getByRole('button', { name: 'Run now' }).first().click();
  const message = scheduler.getByTestId('scheduler-message');
  await page.waitForFunction(() => /Task (was not )?triggered/.test(document.querySelector('[data-testid="scheduler-message"]')?.textContent ?? ''), null, { timeout: 15_000 });
  const runNow = await message.innerText();
  let lastRun = '';
  const runDeadline = Date.now() + 90_000;
  while (Date.now() < runDeadline) {
    const refresh = scheduler.getByRole('button', { name: 'Refresh' });
    if (await refresh.isEnabled()) await refresh.click();
    await page.waitForTimeout(1_000);
    const text = await scheduler.innerText();
    // The run is recorded when it is queued and again when its turn ends.
    const line = text.split('\n').find((l) => l.startsWith('Last run: '));
    if (line && !/^Last run: (queued|running)/.test(line)) {
      lastRun = line;
      break;
    }
  }
  await shot('panels-scheduler');
  panelTexts.push(await scheduler.innerText());

  const violations = await page.evaluate(() => window.__halvetViolations);
  return { toolPanel, sourcePanel, scheduler: { runNow, lastRun }, shots, errors, violations, notAvailableOnPanels: panelTexts.some((t) => t.includes(NOT_AVAILABLE)) };
});

console.log(JSON.stringify(result));
