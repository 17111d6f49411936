// Starts the real program for browser runs: `halvet --no-browser` on a free port with a
// private HOME and runtime folder and every service address of every region on a closed
// loopback port, so that nothing leaves the machine and runs side by side stay apart.
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { freshProfile, removeProfile, withBrowser } from './harness.mjs';

/** A loopback port nothing listens on: bound, read and released. */
export async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

const SERVICE_FIELDS = ['ACCOUNT_SERVICE_DOMAIN', 'HALVET_DOMAIN', 'HALVET_SERVICE_DOMAIN', 'OPEN_DOMAIN', 'OPEN_SERVICE_DOMAIN', 'CONNECT_DOMAIN', 'LLM_BASE_URL', 'AUTH_SERVER_DOMAIN', 'TRELLIS_DOMAIN'];
const URL_FIELDS = ['REMOTE_CONFIG_URL', 'UPDATE_MANIFEST_URL'];

/**
 * Starts the program and resolves with its child process and page address. `extraEnv` is
 * applied last, so that a test can point chosen services (`HALVET_ENV_<ROW>_<FIELD>`) or
 * folders at its own stubs.
 */
export async function startProgram(halvet, home, extraEnv = {}) {
  const dead = `http://127.0.0.1:${await closedPort()}`;
  const env = { ...process.env, HOME: home, HALVET_SHELL_PORT: '0' };
  for (const name of ['XDG_CONFIG_HOME', 'XDG_DATA_HOME', 'XDG_CACHE_HOME', 'XDG_STATE_HOME']) delete env[name];
  // The single-instance socket lives in the runtime folder: a private one keeps this run from
  // handing over to another program of the same user (a run beside it) and exiting.
  env.XDG_RUNTIME_DIR = join(home, 'run');
  mkdirSync(env.XDG_RUNTIME_DIR, { mode: 0o700 });
  for (const row of ['STAGE', 'CN', 'US', 'EU']) {
    for (const field of SERVICE_FIELDS) env[`HALVET_ENV_${row}_${field}`] = dead;
    for (const field of URL_FIELDS) env[`HALVET_ENV_${row}_${field}`] = `${dead}/${field.toLowerCase()}.json`;
  }
  Object.assign(env, extraEnv);
  const child = spawn(halvet, ['--no-browser'], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const address = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no page address within 60 s; stderr: ${err}`)), 60_000);
    child.stdout.on('data', (d) => {
      out += d;
      const match = /(http:\/\/127\.0\.0\.1:\d+\/\S*)/.exec(out);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.on('exit', (code) => reject(new Error(`the program ended (${code}) before printing its address; stderr: ${err}`)));
  });
  return { child, address, home, stderr: () => err };
}

/**
 * Starts the fake model endpoint (tests/support/fixtures/fake_model_fixture) and resolves
 * with {url (its ".../v1" base), requests (what it answered so far, in order), stop}.
 */
export async function startFakeModel(fixture) {
  const child = spawn(fixture, [], { stdio: ['pipe', 'pipe', 'pipe'] });
  const requests = [];
  let pending = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`the fake model endpoint printed no address within 30 s; stderr: ${err}`)), 30_000);
    let address = null;
    child.stdout.on('data', (d) => {
      pending += d;
      let end;
      while ((end = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, end).trim();
        pending = pending.slice(end + 1);
        if (address === null) {
          address = line;
          clearTimeout(timer);
          resolve(line);
        } else if (line !== '') requests.push(JSON.parse(line));
      }
    });
    child.on('exit', (code) => reject(new Error(`the fake model endpoint ended (${code}); stderr: ${err}`)));
  });
  const stop = async () => {
    child.stdin.end();
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.on('exit', resolve)));
  };
  // Scripts the streamed chat answers: "refuse 401" refuses them, "answer" answers again.
  const command = (line) => child.stdin.write(`${line}\n`);
  return { url, requests, stop, command };
}

/** Ends the program started by `startProgram` and waits for it to exit. */
export async function stopProgram(program) {
  program.child.kill('SIGTERM');
  await new Promise((resolve) => (program.child.exitCode !== null ? resolve() : program.child.on('exit', resolve)));
}

/**
 * Starts the program with a new private HOME, runs `fn(context, program)` in Chromium with a
 * new profile, and ends the program and removes both folders afterwards.
 */
export async function withProgramInBrowser(halvet, name, fn, options = {}) {
  const home = mkdtempSync(join(tmpdir(), `halvet-${name}-`));
  const profile = freshProfile();
  try {
    // `options.env` may be a function of the new HOME (to place folders inside it).
    const extra = typeof options.env === 'function' ? options.env(home) : (options.env ?? {});
    const program = await startProgram(halvet, home, extra);
    try {
      return await withBrowser(profile, (context) => fn(context, program));
    } finally {
      await stopProgram(program);
    }
  } finally {
    removeProfile(profile);
    rmSync(home, { recursive: true, force: true });
  }
}
