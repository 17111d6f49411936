// The interface the desktop shell gives a page: `window.__HALVET_SHELL__`. It exists only
// when the page was opened by the program (its address carried a window token); in a plain
// browser the object is absent.

/** One event as a listener receives it. */
export interface ShellEvent<T = unknown> {
  event: string;
  /** The server's event id, when it sends one. */
  id?: string;
  payload: T;
}

export type ShellEventHandler<T = unknown> = (event: ShellEvent<T>) => void;
export type Unlisten = () => void;

/** Credentials kept sealed by the core, never in page storage. */
export interface ShellCredentialStore {
  get(name: string): Promise<string | null>;
  set(name: string, value: string): Promise<void>;
  remove(name: string): Promise<void>;
}

/** A file drag over the window, as the shell reports it. */
export interface DragDropEvent {
  type: 'enter' | 'over' | 'leave' | 'drop';
  /** Absolute paths of the staged files (drop only; empty otherwise). */
  paths: string[];
  position: { x: number; y: number };
}

export interface HalvetShell {
  /**
   * Calls a core command: `POST /ipc/<command>` with the JSON arguments (raw bytes for a
   * Blob, ArrayBuffer or typed array). Resolves with the JSON result; rejects with the
   * core's error text (a string).
   */
  invoke(command: string, args?: unknown): Promise<unknown>;
  /**
   * Subscribes to a named event of the page's one event stream. Resolves once the stream
   * is connected, with the function that ends the subscription.
   */
  listen<T = unknown>(event: string, handler: ShellEventHandler<T>): Promise<Unlisten>;
  /** One of the shell's own page operations: `POST /shell/<module>/<operation>`. */
  shell(module: string, operation: string, args?: unknown): Promise<unknown>;
  currentWindow: { label: string };
  os: { platform: string };
  credentials: ShellCredentialStore;
  /**
   * File drags over the window (main window only): enter, over, leave, and one drop with
   * the absolute paths of every dropped file, staged by the core. Folders are skipped.
   */
  onDragDrop(handler: (event: DragDropEvent) => void): Unlisten;
  /** Copies files into the core's drop folder; resolves with their absolute paths, in order. */
  stageFiles(files: readonly File[]): Promise<string[]>;
  /**
   * GET of one of the core's URI scheme addresses ("/scheme/<name>/<rest>"), with the
   * window token. Resolves with the response whatever its status; rejects when the
   * request fails or `signal` aborts it.
   */
  fetchScheme(path: string, signal?: AbortSignal): Promise<Response>;
}

declare global {
  interface Window {
    __HALVET_SHELL__?: HalvetShell;
  }
}
