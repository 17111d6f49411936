// A scripted core behind a fake `window.__HALVET_SHELL__`: it records every command in
// order, answers from scripted handlers and emits events to the page's listeners.
import { createShellBridge } from '../../src/shell/bridge';
import type { DragDropEvent, HalvetShell, ShellEventHandler } from '../../src/shell/types';

export interface RecordedCall {
  name: string;
  args: Record<string, unknown>;
}

type CommandHandler = (args: Record<string, unknown>) => unknown;

export class FakeCore {
  readonly calls: RecordedCall[] = [];
  readonly credentials = new Map<string, string>();
  readonly shellCalls: { module: string; operation: string; args: unknown }[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private fallback: CommandHandler | null = null;
  private readonly listeners = new Map<string, Set<ShellEventHandler>>();
  readonly dragHandlers = new Set<(event: DragDropEvent) => void>();
  readonly schemeFetches: string[] = [];
  /** Answers the page's scheme reads (404 when unset). */
  schemeHandler: ((path: string, signal?: AbortSignal) => Promise<Response> | Response) | null = null;
  readonly shell: HalvetShell;

  constructor(label = 'main') {
    this.shell = {
      invoke: async (name, args) => {
        const record = { name, args: (args ?? {}) as Record<string, unknown> };
        this.calls.push(record);
        const handler = this.handlers.get(name) ?? this.fallback;
        if (!handler) throw `Command ${name} not found`;
        return handler(record.args);
      },
      listen: async (event, handler) => {
        let set = this.listeners.get(event);
        if (!set) this.listeners.set(event, (set = new Set()));
        const entry: ShellEventHandler = (e) => (handler as ShellEventHandler)(e);
        set.add(entry);
        return () => {
          set.delete(entry);
        };
      },
      shell: async (module, operation, args) => {
        this.shellCalls.push({ module, operation, args });
        return null;
      },
      currentWindow: { label },
      os: { platform: 'linux' },
      onDragDrop: (handler) => {
        this.dragHandlers.add(handler);
        return () => {
          this.dragHandlers.delete(handler);
        };
      },
      stageFiles: async (files) => files.map((file) => `/staged/${file.name}`),
      fetchScheme: async (path, signal) => {
        this.schemeFetches.push(path);
        if (!this.schemeHandler) return new Response('not found', { status: 404 });
        return this.schemeHandler(path, signal);
      },
      credentials: {
        get: async (name) => this.credentials.get(name) ?? null,
        set: async (name, value) => {
          this.credentials.set(name, value);
        },
        remove: async (name) => {
          this.credentials.delete(name);
        },
      },
    };
  }

  /** Scripts the answer of a command: the handler's value (or promise) resolves it, a throw rejects it. */
  on(name: string, handler: CommandHandler): this {
    this.handlers.set(name, handler);
    return this;
  }

  /** Answers every command that has no handler of its own ("not found" otherwise). */
  otherwise(handler: (name: string, args: Record<string, unknown>) => unknown): this {
    this.fallback = (args) => handler(this.calls[this.calls.length - 1]!.name, args);
    return this;
  }

  /** Answers a command with a fixed value. */
  answer(name: string, value: unknown): this {
    return this.on(name, () => value);
  }

  /** Rejects a command with the core's error text. */
  fail(name: string, error: string): this {
    return this.on(name, () => {
      throw error;
    });
  }

  emit(event: string, payload: unknown): void {
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler({ event, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  /** The recorded calls of one command. */
  callsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }

  names(): string[] {
    return this.calls.map((c) => c.name);
  }
}

/** Installs a fake core as the page's shell; the test set-up removes it after each test. */
export function installFakeBridge(label = 'main'): FakeCore {
  const core = new FakeCore(label);
  window.__HALVET_SHELL__ = core.shell;
  return core;
}

/**
 * Installs the page's real bridge in front of a fake core, speaking the loopback server's wire
 * format: a command answers 200 with its JSON result, and a rejected one answers 400 with the
 * core's error text as a JSON string. What the page sees of a failure is then exactly what it
 * sees of the program's.
 */
export function installFakeBridgeOverWire(): FakeCore {
  const core = new FakeCore();
  const stored = new Map<string, string>();
  const shell = createShellBridge({
    location: { pathname: '/', search: '', hash: `#token=${'ab'.repeat(32)}` },
    history: { state: null, replaceState: () => undefined },
    sessionStorage: { getItem: (k) => stored.get(k) ?? null, setItem: (k, v) => void stored.set(k, v) },
    fetch: (async (input: RequestInfo | URL, init?: RequestInit) => {
      const path = new URL(String(input), 'http://127.0.0.1').pathname;
      const args = JSON.parse(String(init?.body ?? '{}')) as Record<string, unknown>;
      const [, kind, first, second] = path.split('/').map(decodeURIComponent);
      const answer = (): unknown => {
        if (kind === 'ipc') return core.shell.invoke(first, args);
        if (kind === 'shell' && first === 'credentials') {
          const name = String(args.name);
          if (second === 'get') return core.credentials.get(name) ?? null;
          if (second === 'set') return void core.credentials.set(name, String(args.value));
          return void core.credentials.delete(name);
        }
        if (kind === 'shell') return core.shell.shell(first, second, args);
        throw 'not found';
      };
      try {
        const value = await answer();
        return new Response(JSON.stringify(value ?? null), { status: 200, headers: { 'Content-Type': 'application/json' } });
      } catch (error) {
        return new Response(JSON.stringify(String(error)), { status: 400, headers: { 'Content-Type': 'application/json' } });
      }
    }) as typeof fetch,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  });
  if (!shell) throw new Error('the bridge refused the test token');
  window.__HALVET_SHELL__ = shell;
  return core;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve: (value: T) => void;
  reject: (error: unknown) => void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every queued promise callback run. */
export async function flushPromises(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise<void>((r) => queueMicrotask(r));
}
