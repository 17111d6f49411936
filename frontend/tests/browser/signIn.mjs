// The sign-in test's browser half: opens the loopback listener's start address, follows the
// sign-in server's redirects back to the callback and prints the page it ends on as one JSON
// line. The C++ test runs the listener and a stand-in sign-in server.
//
// input (first argument): {"startUrl": url}
import { freshProfile, readInput, removeProfile, withBrowser } from './harness.mjs';

const input = readInput();
const profile = freshProfile();
try {
  const result = await withBrowser(profile, async (context) => {
    const page = await context.newPage();
    const response = await page.goto(input.startUrl, { waitUntil: 'load' });
    return {
      status: response ? response.status() : 0,
      url: page.url(),
      title: await page.title(),
      heading: await page.locator('h1').first().textContent(),
      link: await page.locator('a.desktop-link').first().getAttribute('href'),
    };
  });
  process.stdout.write(JSON.stringify(result) + '\n');
} finally {
  removeProfile(profile);
}
