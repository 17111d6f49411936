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
//   POST /shell/drop?name=<name>    one dropped file's bytes; answers {path}
//   GET  /scheme/<name>/<rest>      a URI scheme's content (document preview bytes)
//
// Every request carries the token in the X-Halvet-Token header, never in the address.
//
// Where a native window would act itself, the bridge acts on the page: opening an address
// opens a tab (the system handler when the browser blocks it), maximising is the
// Fullscreen API, focus and close are the tab's own, and a window the core opens for the
// main page (a document preview) arrives as an event that the main page opens as a tab.
import { SseReader } from './sse';
import type { DragDropEvent, HalvetShell, ShellEvent, ShellEventHandler, Unlisten } from './types';

export const TOKEN_HEADER = 'X-Halvet-Token';
export const PAGE_STREAM_HEADER = 'X-Halvet-Page-Stream';
/** Events of the stream itself: a newer main page took over; events were lost (reload). */
export const SUPERSEDED_EVENT = 'superseded';
export const RESYNC_EVENT = 'resync';
export const OPEN_WINDOW_EVENT = 'shell://open-window';
export const FOCUS_EVENT = 'shell://focus';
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
  /** What the bridge does to the page itself; absent in tests that do not look at it. */
  page?: PageEffects;
}

export interface PageEffects {
  /** window.open; null when the browser blocked it. */
  open(url: string, target: string, features?: string): unknown;
  focus(): void;
  close(): void;
  reload(): void;
  setFullscreen(on: boolean): void;
  /** Where file drags are watched (the window), in the capture phase. */
  dragTarget?: Pick<EventTarget, 'addEventListener'>;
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
  // The bridge's own handlers: they ride on the stream but do not keep it open.
  private readonly system = new Map<string, ShellEventHandler>();
  // A newer main page took over: this page's stream stays closed.
  private superseded = false;

  constructor(
    private readonly env: BridgeEnvironment,
    private readonly token: string,
  ) {
    this.system.set(SUPERSEDED_EVENT, () => {
      this.superseded = true;
      console.warn('This window was opened again elsewhere; live updates continue there.');
    });
    this.system.set(RESYNC_EVENT, () => env.page?.reload());
  }

  /** Adds one of the bridge's own handlers. */
  addSystem(event: string, handler: ShellEventHandler): void {
    this.system.set(event, handler);
  }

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
    const headers: Record<string, string> = {
      [TOKEN_HEADER]: this.token,
      [PAGE_STREAM_HEADER]: '1',
      Accept: 'text/event-stream',
    };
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
    if (this.count() === 0 || this.superseded) return;
    this.retry = this.env.setTimeout(() => {
      this.retry = undefined;
      if (this.count() > 0 && !this.controller) this.open();
    }, RECONNECT_DELAY_MS);
  }

  private dispatch(event: ShellEvent): void {
    const own = this.system.get(event.event);
    if (own) {
      try {
        own(event);
      } catch (error) {
        console.error(`Shell handler for ${event.event} failed:`, error);
      }
    }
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
  const page = env.page;
  const shellOperation = (module: string, operation: string, args: unknown) =>
    post(`/shell/${encodeURIComponent(module)}/${encodeURIComponent(operation)}`, args);

  // A window the core opened for this page to show (main page only).
  events.addSystem(OPEN_WINDOW_EVENT, (e) => {
    const target = e.payload as { label?: unknown; url?: unknown } | null;
    if (!page || label !== 'main' || typeof target?.url !== 'string' || typeof target.label !== 'string') return;
    if (page.open(target.url, target.label) == null) {
      void shellOperation('window', 'show', { label: target.label, external: true }).catch((error) =>
        console.error('Failed to open window:', error),
      );
    }
  });
  events.addSystem(FOCUS_EVENT, () => page?.focus());

  // What a native window would do after the core granted and recorded an operation.
  const afterOperation = async (module: string, operation: string, args: unknown, result: unknown) => {
    if (!page) return;
    const answer = (result ?? {}) as Record<string, unknown>;
    if (module === 'shell' && operation === 'open' && answer.opened === false && typeof answer.path === 'string') {
      // A tab without a way back to this page; the system's handler when it is blocked.
      if (page.open(answer.path, '_blank', 'noopener,noreferrer') == null) {
        await shellOperation('shell', 'open', { ...(args as object), path: answer.path, external: true });
      }
    } else if (module === 'window') {
      if (typeof answer.maximized === 'boolean') page.setFullscreen(answer.maximized);
      if (answer.focus === true) page.focus();
      if (answer.close === true) page.close();
    }
  };

  const stageFiles = async (files: readonly File[]): Promise<string[]> => {
    const paths: string[] = [];
    for (const file of files) {
      const answer = (await post(`/shell/drop?name=${encodeURIComponent(file.name)}`, file)) as { path?: unknown };
      if (typeof answer?.path !== 'string') throw 'The core did not stage the dropped file.';
      paths.push(answer.path);
    }
    return paths;
  };

  const dragHandlers = new Set<(event: DragDropEvent) => void>();
  const emitDrag = (event: DragDropEvent) => {
    for (const handler of [...dragHandlers]) {
      try {
        handler(event);
      } catch (error) {
        console.error('Drag-and-drop handler failed:', error);
      }
    }
  };
  if (label === 'main' && page?.dragTarget) installDragDrop(page.dragTarget, stageFiles, emitDrag);

  return {
    invoke: (command, args) => post(`/ipc/${encodeURIComponent(command)}`, args),
    listen: <T>(event: string, handler: ShellEventHandler<T>) => events.add(event, handler as ShellEventHandler),
    shell: async (module, operation, args) => {
      const result = await shellOperation(module, operation, args);
      await afterOperation(module, operation, args, result);
      return result;
    },
    onDragDrop: (handler) => {
      dragHandlers.add(handler);
      return () => {
        dragHandlers.delete(handler);
      };
    },
    stageFiles,
    fetchScheme: (path, signal) => {
      if (!path.startsWith('/scheme/')) return Promise.reject(new Error(`Not a scheme address: ${path}`));
      return env.fetch(path, { headers: { [TOKEN_HEADER]: token }, signal, cache: 'no-store' });
    },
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

function hasFiles(event: DragEvent): boolean {
  return Array.from(event.dataTransfer?.types ?? []).includes('Files');
}

/**
 * Watches file drags over the window in the capture phase. A drop is taken whole: the page
 * sees no native drop event; the files are staged by the core and one drop event carries
 * all their absolute paths. Folders cannot be staged and are skipped with a warning.
 */
export function installDragDrop(
  target: Pick<EventTarget, 'addEventListener'>,
  stageFiles: (files: readonly File[]) => Promise<string[]>,
  emit: (event: DragDropEvent) => void,
): void {
  const at = (e: DragEvent) => ({ x: e.clientX ?? 0, y: e.clientY ?? 0 });
  target.addEventListener(
    'dragenter',
    ((e: DragEvent) => {
      if (hasFiles(e)) emit({ type: 'enter', paths: [], position: at(e) });
    }) as EventListener,
    true,
  );
  target.addEventListener(
    'dragover',
    ((e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy';
      emit({ type: 'over', paths: [], position: at(e) });
    }) as EventListener,
    true,
  );
  target.addEventListener(
    'dragleave',
    ((e: DragEvent) => {
      // Only leaving the window counts, not moving between its elements.
      if (hasFiles(e) && e.relatedTarget == null) emit({ type: 'leave', paths: [], position: at(e) });
    }) as EventListener,
    true,
  );
  target.addEventListener(
    'drop',
    ((e: DragEvent) => {
      if (!hasFiles(e)) return;
      e.preventDefault();
      e.stopPropagation();
      const transfer = e.dataTransfer;
      const files: File[] = [];
      const items = Array.from(transfer?.items ?? []);
      const all = Array.from(transfer?.files ?? []);
      all.forEach((file, i) => {
        const entry = items[i]?.webkitGetAsEntry?.();
        if (entry?.isDirectory) {
          console.warn(`Folders cannot be dropped; skipped ${file.name}.`);
          return;
        }
        files.push(file);
      });
      const position = at(e);
      void stageFiles(files).then(
        (paths) => emit({ type: 'drop', paths, position }),
        (error) => {
          console.error('Failed to stage dropped files:', error);
          emit({ type: 'leave', paths: [], position });
        },
      );
    }) as EventListener,
    true,
  );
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
    page: {
      open: (url, target, features) => window.open(url, target, features),
      focus: () => window.focus(),
      close: () => window.close(),
      reload: () => window.location.reload(),
      setFullscreen: (on) => {
        const done = on
          ? document.fullscreenElement
            ? undefined
            : document.documentElement.requestFullscreen?.()
          : document.fullscreenElement
            ? document.exitFullscreen?.()
            : undefined;
        void done?.catch(() => undefined);
      },
      dragTarget: window,
    },
  });
  if (shell) Object.defineProperty(window, '__HALVET_SHELL__', { value: shell, configurable: false, writable: false });
}
