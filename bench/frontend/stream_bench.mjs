// The main page's streaming figures in headless Chromium, with the built pages served under
// the program's content security policy and the in-page scripted shell playing the turns.
// Printed, never asserted:
// - the time from the shell's first text event of a turn to that text drawn in the page,
//   p50 and p95 over 20 turns (target p50 <= 150 ms);
// - while 5,000 `chat:progress` text events stream into one turn: the number of long tasks,
//   the longest, and their total against the stream's duration (targets: longest <= 150 ms,
//   total <= 25 % of the duration).
// The events start in the page, so the figures hold the page's own cost; the program's event
// stream adds its delivery on top.
//
// usage: node bench/frontend/stream_bench.mjs '{"dist": "<build>/frontend-dist"}'
//        optional: "turns" (20), "events" (5000), "eventsPerTick" (8), "tickMs" (8),
//        "cpuProfile": a file to write the long stream's CPU profile to (Chrome's .cpuprofile)
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshProfile, readInput, removeProfile, serveBuiltPages, withBrowser } from '../../frontend/tests/browser/harness.mjs';

const input = readInput();
const turns = input.turns ?? 20;
const events = input.events ?? 5000;
const eventsPerTick = input.eventsPerTick ?? 8;
const tickMs = input.tickMs ?? 8;
const here = dirname(fileURLToPath(import.meta.url));
const shellScript = join(here, '../../frontend/tests/browser/scriptedShell.js');

const server = await serveBuiltPages(input.dist);
const profile = freshProfile();

// Installed before the scripted shell: every started turn is handed to the benchmark, which
// plays it from the page.
function benchTurnHook() {
  window.__benchTurns = [];
  window.__halvetScriptedTurn = (requestId, emit) => window.__benchTurns.push({ requestId, emit });
  window.__benchLongTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__benchLongTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: 'longtask', buffered: true });
}

const percentile = (values, p) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))];
};
const round = (v) => Math.round(v * 10) / 10;

const result = await withBrowser(profile, async (context) => {
  await context.addInitScript(benchTurnHook);
  await context.addInitScript({ path: shellScript });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1400, height: 900 });
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(server.url, { waitUntil: 'load' });
  await page.getByText("Hey, I'm Halvet").waitFor();
  const box = page.getByRole('textbox', { name: 'Message' });

  const startTurn = async (index, text) => {
    await box.fill(text);
    await box.press('Enter');
    await page.waitForFunction((n) => window.__benchTurns.length > n, index, { timeout: 30_000 });
  };
  const finishTurn = (index, content) =>
    page.evaluate(
      ([n, text]) => {
        const turn = window.__benchTurns[n];
        turn.emit('chat:done', { request_id: turn.requestId, content: text });
      },
      [index, content],
    );
  // Waits (frame by frame) until the page shows `marker`; resolves with the ms since `since`.
  const drawnAfter = () =>
    page.evaluate(
      ([n, marker]) =>
        new Promise((resolve) => {
          const turn = window.__benchTurns[n];
          const since = performance.now();
          turn.emit('chat:progress', { request_id: turn.requestId, progress: { type: 'text_delta', text: `Answer ${marker} begins`, timestamp: Date.now(), step: 1 } });
          const check = () => (document.body.innerText.includes(marker) ? resolve(performance.now() - since) : requestAnimationFrame(check));
          requestAnimationFrame(check);
        }),
      [turnIndex, `mark${turnIndex}q`],
    );

  // Latency of the first text.
  const latencies = [];
  let turnIndex = 0;
  for (; turnIndex < turns; turnIndex++) {
    await startTurn(turnIndex, `Question ${turnIndex}`);
    latencies.push(await drawnAfter());
    await finishTurn(turnIndex, `Answer mark${turnIndex}q begins`);
    await box.waitFor({ state: 'visible' });
    await page.waitForFunction(() => !document.querySelector('[aria-label="Stop"]'), null, { timeout: 30_000 }).catch(() => undefined);
  }

  // Long tasks while one turn streams many events.
  await startTurn(turnIndex, 'A long answer');
  const cdp = input.cpuProfile ? await context.newCDPSession(page) : null;
  if (cdp) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  const stream = await page.evaluate(
    ([n, total, perTick, tick]) =>
      new Promise((resolve) => {
        const turn = window.__benchTurns[n];
        const words = ['The ', 'claims ', 'cover ', 'a hinge ', 'with ', 'two ', 'pins. ', '\n\n', '| a | b |\n', '|---|---|\n', '| 1 | 2 |\n', '\n', '- item\n'];
        const start = performance.now();
        let sent = 0;
        const pump = () => {
          for (let i = 0; i < perTick && sent < total; i++, sent++) {
            turn.emit('chat:progress', { request_id: turn.requestId, progress: { type: 'text_delta', text: words[sent % words.length], timestamp: Date.now(), step: 1 + Math.floor(sent / 500) } });
          }
          if (sent < total) return setTimeout(pump, tick);
          turn.emit('chat:progress', { request_id: turn.requestId, progress: { type: 'text_delta', text: ' streamend7z', timestamp: Date.now(), step: 99 } });
          const check = () => {
            if (!document.body.innerText.includes('streamend7z')) return requestAnimationFrame(check);
            const end = performance.now();
            const tasks = window.__benchLongTasks.filter((t) => t.start + t.duration >= start && t.start <= end);
            resolve({ duration: end - start, tasks });
          };
          requestAnimationFrame(check);
        };
        pump();
      }),
    [turnIndex, events, eventsPerTick, tickMs],
  );
  if (cdp) writeFileSync(input.cpuProfile, JSON.stringify((await cdp.send('Profiler.stop')).profile));
  await finishTurn(turnIndex, 'done');
  const longest = stream.tasks.reduce((m, t) => Math.max(m, t.duration), 0);
  const total = stream.tasks.reduce((s, t) => s + t.duration, 0);
  return {
    firstText: { turns: latencies.length, p50Ms: round(percentile(latencies, 0.5)), p95Ms: round(percentile(latencies, 0.95)), targetP50Ms: 150 },
    longStream: {
      events,
      durationMs: round(stream.duration),
      longTasks: stream.tasks.length,
      longestMs: round(longest),
      totalMs: round(total),
      shareOfDuration: round((100 * total) / stream.duration) + ' %',
      targets: 'longest <= 150 ms, total <= 25 %',
    },
    pageErrors: errors,
  };
});

server.close();
removeProfile(profile);
console.log(JSON.stringify(result, null, 2));
