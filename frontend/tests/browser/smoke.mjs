// The smoke test's browser half: loads the program's pages at the addresses it is given
// (with their window tokens) and prints what it saw as one JSON line. The C++ test runs the
// program, calls this script and checks the answer.
//
// input (first argument): {"phase": "first" | "restart", "profile": dir, "main": url, "preview": url}
import { readInput, withBrowser } from './harness.mjs';

const input = readInput();

async function probePage(page, url, extra) {
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForFunction(() => document.readyState === 'complete');
  return page.evaluate(async (extraOps) => {
    const shell = window.__HALVET_SHELL__;
    const out = { hasShell: shell !== undefined, href: location.href, label: shell?.currentWindow.label };
    const attempt = async (module, operation, args) => {
      try {
        return { ok: true, value: await shell.shell(module, operation, args ?? {}) };
      } catch (error) {
        return { ok: false, error: String(error) };
      }
    };
    out.ops = {};
    for (const [name, module, operation, args] of extraOps) out.ops[name] = await attempt(module, operation, args);
    return out;
  }, extra);
}

const result = await withBrowser(input.profile, async (context) => {
  const out = {};
  const main = await context.newPage();
  if (input.phase === 'restart') {
    out.main = await probePage(main, input.main, []);
    out.stored = await main.evaluate(() => localStorage.getItem('halvet.smoke.v1'));
    out.violations = await main.evaluate(() => window.__halvetViolations);
    return out;
  }
  out.main = await probePage(main, input.main, [
    ['name', 'app', 'name'],
    ['hostname', 'os', 'hostname'],
  ]);
  // A synthetic drop of two files: one drop event with both staged paths.
  out.drop = await main.evaluate(async () => {
    const shell = window.__HALVET_SHELL__;
    const events = [];
    const done = new Promise((resolve) => {
      shell.onDragDrop((e) => {
        events.push(e.type);
        if (e.type === 'drop') resolve(e.paths);
      });
    });
    const transfer = new DataTransfer();
    transfer.items.add(new File(['first file'], 'one.txt', { type: 'text/plain' }));
    transfer.items.add(new File([new Uint8Array([0, 1, 2, 255])], 'two.bin'));
    let pageSawDrop = false;
    document.body.addEventListener('drop', () => (pageSawDrop = true));
    for (const type of ['dragenter', 'dragover', 'drop']) {
      document.body.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
    const paths = await done;
    return { paths, events, pageSawDrop };
  });
  await main.evaluate(() => localStorage.setItem('halvet.smoke.v1', 'kept'));
  out.mainViolations = await main.evaluate(() => window.__halvetViolations);

  const preview = await context.newPage();
  out.preview = await probePage(preview, input.preview, [
    ['listen', 'event', 'listen', { event: 'document-preview-refresh' }],
    ['close', 'window', 'close'],
  ]);
  out.previewViolations = await preview.evaluate(() => window.__halvetViolations);
  return out;
});

process.stdout.write(JSON.stringify(result) + '\n');
