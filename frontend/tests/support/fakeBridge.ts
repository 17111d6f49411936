// A scripted core behind a fake `window.__HALVET_SHELL__`: it records every command in
// order, answers from scripted handlers and emits events to the page's listeners.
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
