// Drives the system's Chromium (never a downloaded browser) through playwright-core, for
// tests that load the program's real pages. Reusable: a script imports `withBrowser`,
// gets a fresh or kept profile folder, and works with ordinary playwright pages.
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.HALVET_CHROMIUM ?? '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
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
      window.__halvetViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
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
