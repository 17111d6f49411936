// Drives the system's Chromium (never a downloaded browser) through playwright-core, for
// tests that load the program's real pages. Reusable: a script imports `withBrowser`,
// gets a fresh or kept profile folder, and works with ordinary playwright pages.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));

// Debian's headless shell draws the same pages without the full browser's window and
// service layers, for over a quarter less CPU per check; the full browser where it is missing.
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell';
export const CHROMIUM = process.env.HALVET_CHROMIUM ?? (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');
// Chromium refuses to start its sandbox as root; any other user keeps it.
const AS_ROOT = typeof process.getuid === 'function' && process.getuid() === 0;
export const CHROMIUM_FLAGS = [
  '--headless',
  ...(AS_ROOT ? ['--no-sandbox'] : []),
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** A new, empty profile folder. */
export function freshProfile() {
  return mkdtempSync(join(tmpdir(), 'halvet-chromium-'));
}

/**
 * Runs `fn(context)` in Chromium with the profile folder `profile` (kept, so page storage
 * survives into the next call with the same folder) and closes the browser afterwards.
 * Every page of the context records content-security-policy violations in
 * `window.__halvetViolations`, from before its own scripts run.
 */
export async function withBrowser(profile, fn) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    ignoreDefaultArgs: ['--enable-automation'],
  });
  await context.addInitScript(() => {
    window.__halvetViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__halvetViolations.push(`${e.violatedDirective} ${e.blockedURI}${e.sourceFile ? ` at ${e.sourceFile.split("/").pop()}:${e.lineNumber}:${e.columnNumber}` : ""}`);
    });
  });
  try {
    return await fn(context);
  } finally {
    await context.close();
  }
}

export function removeProfile(profile) {
  rmSync(profile, { recursive: true, force: true });
}

/** The script's input: JSON in its first argument. */
export function readInput() {
  return JSON.parse(process.argv[2] ?? '{}');
}

/** The policy the program serves its pages with, read from its source. */
export function programPolicy() {
  const header = readFileSync(join(here, '../../../src/main/application_context.h'), 'utf8');
  const block = /kContentSecurityPolicy\s*=([\s\S]*?);\s*\n/.exec(header);
  if (!block) throw new Error('content security policy not found in application_context.h');
  return [...block[1].matchAll(/"([^"]*)"/g)].map((m) => m[1]).join('');
}

const PAGE_TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2', '.woff': 'font/woff', '.png': 'image/png', '.json': 'application/json' };

/**
 * Serves the built pages in `dist` on a loopback port with the program's content security
 * policy. Resolves with {url, close}.
 */
export async function serveBuiltPages(dist) {
  const policy = programPolicy();
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, 'http://x').pathname)).replace(/^([/\\])+/, '');
    const file = join(dist, path === '' ? 'index.html' : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'Content-Type': PAGE_TYPES[extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': policy });
    res.end(readFileSync(file));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

/**
 * A new 1400 x 900 page that records page errors, and `shot(name)`, which saves a screenshot
 * as `<outDir>/<name>.png` and lists it in `shots`.
 */
export async function recordedPage(context, outDir) {
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  const shots = [];
  const shot = async (name, options = {}) => {
    const path = join(outDir, `${name}.png`);
    await page.screenshot({ path, ...options });
    shots.push(path);
  };
  return { page, errors, shots, shot };
}

/**
 * Sends what the composer holds with Enter once its Send button is enabled: until the page
 * has loaded the preferences that decide whether a send needs a sign-in, the button waits.
 */
export async function sendWhenReady(page) {
  await page.locator('button[aria-label="Send"]:not([disabled])').waitFor({ timeout: 30_000 });
  await page.getByRole('textbox', { name: 'Message' }).press('Enter');
}

/** The names a page text reports as not built (refused commands and the page's own notice). */
export function notAvailableNames(text) {
  return [...new Set([...text.matchAll(/COMMAND_NOT_AVAILABLE: (\w+)/g), ...text.matchAll(/Not available in this build yet: ([^\n]+)/g)].map((m) => m[1]))];
}

/**
 * Named steps of a run: `step(name, fn)` records whether `fn` passed (with its error text) in
 * `steps`, in order, and rethrows a failure so that the run stops there.
 */
export function stepRecorder() {
  const steps = [];
  const step = async (name, fn) => {
    try {
      await fn();
      steps.push({ name, ok: true });
    } catch (error) {
      steps.push({ name, ok: false, error: String(error).slice(0, 400) });
      throw error;
    }
  };
  return { steps, step };
}
