// The chat controller applying 5,000 `chat:progress` text items to one running turn, as a
// stream of 2,500 events per second. Targets: at most 0.1 ms per event, and at most one
// publication to the views per 80 ms. The figures are printed, not asserted.
import { test } from 'vitest';
import { ChatController } from '../../frontend/src/app/chat/ChatController';
import type { Clock } from '../../frontend/src/app/chat/clock';
import { resetSessionStore } from '../../frontend/src/app/clients/sessionStore';
import { flushPromises, installFakeBridge } from '../../frontend/tests/support/fakeBridge';

const EVENTS = 5_000;
const EVENT_SPACING_MS = 0.4;

/** A clock that only moves when told to; due timers run in order. */
class SteppedClock implements Clock {
  private time = 1_700_000_000_000;
  private seq = 0;
  private readonly timers = new Map<number, { at: number; fn: () => void; every?: number }>();
  now = () => this.time;
  setTimeout = (fn: () => void, ms: number) => this.add(fn, ms);
  setInterval = (fn: () => void, ms: number) => this.add(fn, ms, ms);
  clearTimeout = (h: unknown) => void this.timers.delete(h as number);
  clearInterval = (h: unknown) => void this.timers.delete(h as number);
  private add(fn: () => void, ms: number, every?: number): number {
    const id = ++this.seq;
    this.timers.set(id, { at: this.time + ms, fn, every });
    return id;
  }
  advance(ms: number): void {
    const end = this.time + ms;
    for (;;) {
      let next: [number, { at: number; fn: () => void; every?: number }] | undefined;
      for (const entry of this.timers) if (entry[1].at <= end && (!next || entry[1].at < next[1].at)) next = entry;
      if (!next) break;
      const [id, timer] = next;
      this.time = timer.at;
      if (timer.every) timer.at += timer.every;
      else this.timers.delete(id);
      timer.fn();
    }
    this.time = end;
  }
}

async function runningTurn() {
  resetSessionStore();
  const core = installFakeBridge();
  for (const name of ['save_chat_session', 'sync_chat_history', 'start_chat']) core.answer(name, null);
  for (const name of ['list_chat_sessions', 'get_running_requests', 'scheduler_list_pending_triggers', 'get_session_folder_mounts', 'get_session_image_assets', 'reconcile_chat_sessions']) core.answer(name, []);
  core.answer('get_app_paths', { max_concurrent_tasks: 3 });
  core.answer('generate_chat_session_title', { title: 'Bench' });
  const clock = new SteppedClock();
  const chat = new ChatController({ clock, locale: 'en-US' });
  await chat.start();
  const requestId = (await chat.enqueueMessage({ content: 'Write a long answer' }))!;
  await flushPromises(20);
  return { core, chat, clock, requestId };
}

test(`${EVENTS} streamed text items into one turn`, async ({ bench }) => {
  const report = async () => {
    const { core, chat, clock, requestId } = await runningTurn();
    const before = chat.publicationCount;
    let busy = 0;
    for (let i = 0; i < EVENTS; i++) {
      const payload = { request_id: requestId, progress: { type: 'text', text: `token ${i} `, step: 1, timestamp: i } };
      const t0 = performance.now();
      core.emit('chat:progress', payload);
      busy += performance.now() - t0;
      clock.advance(EVENT_SPACING_MS);
    }
    clock.advance(80);
    const spanMs = EVENTS * EVENT_SPACING_MS + 80;
    const published = chat.publicationCount - before;
    console.log(
      `chat:progress: ${(busy / EVENTS).toFixed(4)} ms per event; ${published} publications over ${spanMs} ms ` +
        `(one per ${(spanMs / Math.max(1, published)).toFixed(1)} ms)`,
    );
    chat.dispose();
  };
  await report();
  let state: Awaited<ReturnType<typeof runningTurn>> | undefined;
  let i = 0;
  await bench(
      'one chat:progress text item',
      {
        beforeAll: async () => {
          state = await runningTurn();
        },
      },
      () => {
        state!.core.emit('chat:progress', { request_id: state!.requestId, progress: { type: 'text', text: 't ', step: 1, timestamp: i++ } });
        state!.clock.advance(EVENT_SPACING_MS);
      },
    ).run();
});
