// The page's side of the desktop shell. The program opens a page with its window token in
// the address fragment ("#token=<64 hex digits>"); the bridge moves the token into session
// storage (so a reload keeps it and the address no longer shows it) and defines
// `window.__HALVET_SHELL__`, which speaks the loopback server's wire format:
//
//   POST /ipc/<command>             JSON arguments in, JSON result out (200); any other
//                                   status carries the error text as a JSON string
//   GET  /events                    one server-sent event stream per page: "event: <name>"
//                                   and "data: <JSON payload>"
//   POST /shell/<module>/<op>       the shell's own page operations, answered like /ipc
//
// Every request carries the token in the X-Halvet-Token header, never in the address.
import { SseReader } from './sse';
import type { HalvetShell, ShellEvent, ShellEventHandler, Unlisten } from './types';

export const TOKEN_HEADER = 'X-Halvet-Token';
export const TOKEN_STORAGE_KEY = 'halvet.shell.token';
/** Wait before the event stream is opened again after it ended. */
export const RECONNECT_DELAY_MS = 1000;

const TOKEN_IN_FRAGMENT = /(?:^#|[#&])token=([0-9a-f]{64})(?=&|$)/;

export interface BridgeEnvironment {
  location: Pick<Location, 'pathname' | 'search' | 'hash'>;
  history: Pick<History, 'replaceState' | 'state'>;
  sessionStorage: Pick<Storage, 'getItem' | 'setItem'>;
  fetch: typeof fetch;
  setTimeout: (fn: () => void, ms: number) => unknown;
  clearTimeout: (id: unknown) => void;
}

/** The window label of a page: "document-preview-<documentId>" on the preview page, else "main". */
export function windowLabelOf(pathname: string, search: string): string {
  const page = pathname.replace(/\/+$/, '').split('/').pop() ?? '';
  if (page === 'document-preview' || page === 'document-preview.html') {
    const id = new URLSearchParams(search).get('documentId')?.trim() ?? '';
    return `document-preview-${id}`;
  }
  return 'main';
}

/** Takes the token out of the fragment (into session storage), else reads the stored one. */
function takeToken(env: BridgeEnvironment): string | null {
  const match = TOKEN_IN_FRAGMENT.exec(env.location.hash);
  if (match) {
    const token = match[1];
    try {
      env.sessionStorage.setItem(TOKEN_STORAGE_KEY, token);
    } catch {
      // Storage refused: the token still serves this page load.
    }
    const rest = env.location.hash.replace(TOKEN_IN_FRAGMENT, '').replace(/^#&/, '#');
    env.history.replaceState(env.history.state, '', env.location.pathname + env.location.search + (rest === '#' ? '' : rest));
    return token;
  }
  try {
    const stored = env.sessionStorage.getItem(TOKEN_STORAGE_KEY);
    return stored && /^[0-9a-f]{64}$/.test(stored) ? stored : null;
  } catch {
    return null;
  }
}

/** The error text of a refused call: the JSON string the server sends, else the raw body. */
function errorTextOf(body: string, status: number): string {
  const trimmed = body.trim();
  if (trimmed !== '') {
    try {
      const parsed: unknown = JSON.parse(trimmed);
      if (typeof parsed === 'string') return parsed;
    } catch {
      // Not JSON: the raw text is the message.
    }
    return trimmed;
  }
  return `HTTP ${status}`;
}

function transportError(error: unknown): string {
  const detail = error instanceof Error ? error.message : String(error);
  return `Failed to connect to the Halvet core: ${detail}`;
}

function isBytes(value: unknown): value is Blob | ArrayBuffer | ArrayBufferView {
  return (
    (typeof Blob !== 'undefined' && value instanceof Blob) ||
    value instanceof ArrayBuffer ||
    ArrayBuffer.isView(value)
  );
}

/** The page's one event stream, opened while anything listens and reopened when it drops. */
class EventStream {
  private readonly handlers = new Map<string, Set<ShellEventHandler>>();
  private controller: AbortController | undefined;
  private attempt: Promise<void> | undefined;
  private retry: unknown;
  private live = false;
  private lastEventId: string | undefined;
  // Subscriptions waiting for the attempt under way; a refused attempt ends them.
  private waiters = new Set<Unlisten>();

  constructor(
    private readonly env: BridgeEnvironment,
    private readonly token: string,
  ) {}

  async add(event: string, handler: ShellEventHandler): Promise<Unlisten> {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    // The same function may listen twice; each subscription gets its own entry.
    const entry: ShellEventHandler = (e) => handler(e);
    set.add(entry);
    let removed = false;
    const unlisten = () => {
      if (removed) return;
      removed = true;
      this.remove(event, entry);
    };
    if (!this.live && this.retry === undefined) {
      if (!this.attempt) this.open();
      this.waiters.add(unlisten);
      try {
        await this.attempt;
      } catch (error) {
        unlisten();
        throw error;
      } finally {
        this.waiters.delete(unlisten);
      }
    }
    return unlisten;
  }

  private count(): number {
    let n = 0;
    for (const set of this.handlers.values()) n += set.size;
    return n;
  }

  private remove(event: string, handler: ShellEventHandler): void {
    const set = this.handlers.get(event);
    set?.delete(handler);
    if (set && set.size === 0) this.handlers.delete(event);
    if (this.count() === 0) this.close();
  }

  private close(): void {
    if (this.retry !== undefined) this.env.clearTimeout(this.retry);
    this.retry = undefined;
    this.controller?.abort();
    this.controller = undefined;
    this.attempt = undefined;
    this.live = false;
  }

  private open(): void {
    const controller = new AbortController();
    this.controller = controller;
    let connected!: () => void;
    let refused!: (error: string) => void;
    const attempt = new Promise<void>((resolve, reject) => {
      connected = resolve;
      refused = reject;
    });
    // A refused first attempt rejects its listeners; nobody else awaits it.
    attempt.catch(() => undefined);
    this.attempt = attempt;
    void this.run(controller, connected, refused);
  }

  private async run(controller: AbortController, connected: () => void, refused: (error: string) => void) {
    const headers: Record<string, string> = { [TOKEN_HEADER]: this.token, Accept: 'text/event-stream' };
    if (this.lastEventId !== undefined) headers['Last-Event-ID'] = this.lastEventId;
    let response: Response;
    try {
      response = await this.env.fetch('/events', { headers, signal: controller.signal, cache: 'no-store' });
    } catch (error) {
      return this.ended(controller, () => refused(transportError(error)));
    }
    if (!response.ok || !response.body) {
      const text = errorTextOf(await response.text().catch(() => ''), response.status);
      return this.ended(controller, () => refused(text));
    }
    if (this.controller !== controller) return;
    this.live = true;
    this.attempt = undefined;
    this.waiters.clear();
    connected();
    const reader = new SseReader((message) => {
      let payload: unknown = message.data;
      try {
        payload = JSON.parse(message.data);
      } catch {
        // A payload that is not JSON is handed over as its text.
      }
      this.dispatch({ event: message.event, id: message.id, payload });
    });
    const decoder = new TextDecoder();
    const body = response.body.getReader();
    try {
      for (;;) {
        const { done, value } = await body.read();
        if (done) break;
        reader.push(decoder.decode(value, { stream: true }));
        if (reader.lastEventId !== undefined) this.lastEventId = reader.lastEventId;
      }
    } catch {
      // The stream broke: reconnect below.
    }
    this.ended(controller, () => undefined);
  }

  /** The stream of `controller` is over; reopen it later if anything still listens. */
  private ended(controller: AbortController, settle: () => void): void {
    settle();
    if (this.controller !== controller) return;
    // The subscriptions that waited for this attempt have failed with it.
    const waiters = [...this.waiters];
    this.waiters.clear();
    for (const unlisten of waiters) unlisten();
    if (this.controller !== controller) return;
    this.controller = undefined;
    this.attempt = undefined;
    this.live = false;
    if (this.count() === 0) return;
    this.retry = this.env.setTimeout(() => {
      this.retry = undefined;
      if (this.count() > 0 && !this.controller) this.open();
    }, RECONNECT_DELAY_MS);
  }

  private dispatch(event: ShellEvent): void {
    const set = this.handlers.get(event.event);
    if (!set) return;
    for (const handler of [...set]) {
      try {
        handler(event);
      } catch (error) {
        console.error(`Event handler for ${event.event} failed:`, error);
      }
    }
  }
}

/** Builds the shell interface when the page has a window token, else returns undefined. */
export function createShellBridge(env: BridgeEnvironment): HalvetShell | undefined {
  const token = takeToken(env);
  if (!token) return undefined;

  const post = async (path: string, args: unknown): Promise<unknown> => {
    const bytes = isBytes(args);
    let response: Response;
    try {
      response = await env.fetch(path, {
        method: 'POST',
        headers: {
          [TOKEN_HEADER]: token,
          'Content-Type': bytes ? 'application/octet-stream' : 'application/json',
        },
        body: bytes ? (args as BodyInit) : JSON.stringify(args ?? {}),
        cache: 'no-store',
      });
    } catch (error) {
      throw transportError(error);
    }
    const text = await response.text();
    if (!response.ok) throw errorTextOf(text, response.status);
    return text.trim() === '' ? null : JSON.parse(text);
  };

  const events = new EventStream(env, token);
  const label = windowLabelOf(env.location.pathname, env.location.search);

  return {
    invoke: (command, args) => post(`/ipc/${encodeURIComponent(command)}`, args),
    listen: <T>(event: string, handler: ShellEventHandler<T>) => events.add(event, handler as ShellEventHandler),
    shell: (module, operation, args) =>
      post(`/shell/${encodeURIComponent(module)}/${encodeURIComponent(operation)}`, args),
    currentWindow: { label },
    os: { platform: 'linux' },
    credentials: {
      get: async (name) => {
        const value = await post('/shell/credentials/get', { name });
        return typeof value === 'string' ? value : null;
      },
      set: async (name, value) => {
        await post('/shell/credentials/set', { name, value });
      },
      remove: async (name) => {
        await post('/shell/credentials/remove', { name });
      },
    },
  };
}

/** Defines `window.__HALVET_SHELL__` for this page (once). */
export function installShellBridge(): void {
  if (typeof window === 'undefined' || window.__HALVET_SHELL__) return;
  const shell = createShellBridge({
    location: window.location,
    history: window.history,
    sessionStorage: window.sessionStorage,
    fetch: window.fetch.bind(window),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id as number),
  });
  if (shell) Object.defineProperty(window, '__HALVET_SHELL__', { value: shell, configurable: false, writable: false });
}
