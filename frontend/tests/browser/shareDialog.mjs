// Opens the share dialog against the real program: saves, through the program's own session
// store, a conversation whose finished answer carries an HTML file of the session folder,
// opens it in Chromium, clicks the file card's share button and then "Generate link". Saves
// screenshots of the answer with its card, of the open dialog and of its error alert, and
// prints one JSON line: the files written, page errors, policy violations, the dialog's
// heading and title, and the alert text. Exits 1 unless the answer's list shows its markers,
// the dialog opened with the file's title and the alert shows the program's own answer to the
// file preparation, with no page error and no policy violation; 77 (skipped) without Chromium.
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

// The program prepares the file; the upload to the sharing service then stops at the page's
// credential check, since the test's program runs signed out with no service key.
const EXPECTED_ALERT = 'Missing Lumetra/Connect credential';
const SESSION_ID = `session-${Date.now()}-share00`;
const REPORT = '<!doctype html><html><head><title>Quarterly report</title></head><body><h1>Quarterly report</h1><p>Revenue grew 12%.</p></body></html>';

const result = await withProgramInBrowser(input.halvet, 'share-dialog', async (context, program) => {
  const { page, errors, shots, shot } = await recordedPage(context, input.outDir);
  const welcome = () => page.getByText("Hey, I'm Halvet").waitFor({ timeout: 30_000 });

  await page.goto(program.address, { waitUntil: 'load' });
  await welcome();

  // The session folder is the program's; the report is written into it as a tool would.
  const folder = await page.evaluate((sessionId) => window.__HALVET_SHELL__.invoke('get_session_workspace_path', { sessionId }), SESSION_ID);
  const reportPath = join(folder, 'report.html');
  mkdirSync(folder, { recursive: true });
  writeFileSync(reportPath, REPORT);
  const now = Date.now();
  const session = {
    id: SESSION_ID,
    title: 'Quarterly report',
    createdAt: now - 60_000,
    updatedAt: now,
    messages: [
      { id: 'user-1', role: 'user', content: 'Write the quarterly report as a web page.', timestamp: now - 60_000 },
      {
        id: 'assistant-1',
        role: 'assistant',
        content: 'The quarterly report is ready as a web page.\n\n- Revenue grew **12%**.\n- The page is in the session folder.',
        timestamp: now - 30_000,
        artifacts: [{ artifactKey: `file:${reportPath}`, kind: 'file', label: 'Quarterly report', sourceType: 'local_path', pathOrUrl: reportPath, mime: 'text/html', origin: 'output_path' }],
      },
    ],
    progressByMessageId: {},
    operationSnapshotsByMessageId: {},
    contextUsage: null,
    selectedModelId: null,
    starred: false,
  };
  await page.evaluate((request) => window.__HALVET_SHELL__.invoke('save_chat_session', { request }), { session });

  await page.reload({ waitUntil: 'load' });
  await page.locator(`[data-session-id="${SESSION_ID}"]`).first().click({ timeout: 30_000 });
  const shareButton = page.getByRole('button', { name: 'Share web page' });
  await shareButton.waitFor({ timeout: 30_000 });
  await page.waitForTimeout(500);
  await shot('share-card');
  // The answer's list is drawn with its markers.
  const listMarkers = await page.evaluate(() => [...document.querySelectorAll('.markdown-answer ul > li')].map((li) => getComputedStyle(li).listStyleType));
  await shareButton.click();
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('heading', { name: 'Publish as Web Page' }).waitFor({ timeout: 30_000 });
  await page.waitForTimeout(500);
  await shot('share-dialog-open');
  const heading = await dialog.getByRole('heading').first().innerText();
  const title = await dialog.getByLabel('Title').inputValue();

  await dialog.getByRole('button', { name: 'Generate link' }).click();
  const alert = dialog.getByRole('alert');
  await alert.waitFor({ timeout: 30_000 });
  await page.waitForTimeout(300);
  await shot('share-dialog-not-available');
  const alertText = (await alert.innerText()).trim();
  const generateEnabled = await dialog.getByRole('button', { name: 'Generate link' }).isEnabled();

  const violations = await page.evaluate(() => window.__halvetViolations);
  return { shots, errors, violations, listMarkers, heading, title, alertText, generateEnabled, reportPath };
});

console.log(JSON.stringify(result));
const answer = result.listMarkers.length === 2 && result.listMarkers.every((marker) => marker === 'disc');
const opened = result.heading === 'Publish as Web Page' && result.title === 'report';
const shown = result.alertText === EXPECTED_ALERT && result.generateEnabled;
const clean = result.errors.length === 0 && result.violations.length === 0;
process.exit(answer && opened && shown && clean ? 0 : 1);
