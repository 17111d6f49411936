// Opens an exported HTML page from disk in Chromium, as a user double-clicking it would, and
// reports what the page did on its own: the requests beyond the page file itself and its
// data: pictures, the main frame's navigations, dialogs, and the pictures it shows. Prints
// one JSON line; exits 77 (skipped) without Chromium.
//
// input (first argument): {"page": absolute path of the exported file}
import { existsSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
import { CHROMIUM, freshProfile, readInput, removeProfile, withBrowser } from './harness.mjs';

const input = readInput();
if (!existsSync(CHROMIUM)) {
  console.log(JSON.stringify({ skipped: `no Chromium at ${CHROMIUM}` }));
  process.exit(77);
}

const profile = freshProfile();
try {
  const result = await withBrowser(profile, async (context) => {
    const page = await context.newPage();
    const pageUrl = pathToFileURL(input.page).href;
    const requests = [];
    const navigations = [];
    const dialogs = [];
    page.on('request', (r) => {
      if (r.url() !== pageUrl && !r.url().startsWith('data:')) requests.push(r.url());
    });
    page.on('framenavigated', (frame) => {
      if (frame === page.mainFrame()) navigations.push(frame.url());
    });
    page.on('dialog', (dialog) => {
      dialogs.push(dialog.message());
      void dialog.dismiss();
    });
    await page.goto(pageUrl, { waitUntil: 'load' });
    // Handlers and a zero-second refresh would have run by the load event; the pause gives a
    // late timer of the page the same chance.
    await page.waitForTimeout(1500);
    const images = await page.evaluate(() =>
      [...document.images].map((img) => ({ scheme: img.src.split(':')[0], width: img.naturalWidth })));
    return { pageUrl, url: page.url(), requests, navigations, dialogs, images };
  });
  console.log(JSON.stringify(result));
} finally {
  removeProfile(profile);
}
