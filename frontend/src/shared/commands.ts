// The command and event client over the desktop shell's interface.
import type { ShellEvent, Unlisten } from '../shell/types';

export type { ShellEvent, Unlisten } from '../shell/types';

/** True when the page runs inside the desktop shell (its interface object is present). */
export function isDesktopRuntime(): boolean {
  return typeof window !== 'undefined' && window.__HALVET_SHELL__ != null;
}

/** True inside the shell when the current window has a non-empty label. */
export function hasCurrentWindowLabel(): boolean {
  if (typeof window === 'undefined') return false;
  const label = window.__HALVET_SHELL__?.currentWindow?.label;
  return typeof label === 'string' && label.trim() !== '';
}

/** The error of a state-changing operation outside the shell. */
export function desktopOnlyError(feature: string): Error {
  return new Error(`${feature} is only available in the desktop app.`);
}

const UNAVAILABLE_PREFIX = 'COMMAND_NOT_AVAILABLE:';
const NOT_FOUND = /^Command \S+ not found$/;

/** True for the core's answer to a command that this build does not offer (yet). */
export function isCommandUnavailable(error: unknown): boolean {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : '';
  const trimmed = text.trim();
  return trimmed.startsWith(UNAVAILABLE_PREFIX) || NOT_FOUND.test(trimmed);
}

// Names of commands that answered "not available" during this page's life, in order.
let unavailable: readonly string[] = [];
const unavailableListeners = new Set<() => void>();

function recordUnavailable(name: string): void {
  if (unavailable.includes(name)) return;
  unavailable = [...unavailable, name];
  for (const listener of [...unavailableListeners]) listener();
}

export function unavailableCommands(): readonly string[] {
  return unavailable;
}

export function onUnavailableCommandsChange(listener: () => void): () => void {
  unavailableListeners.add(listener);
  return () => unavailableListeners.delete(listener);
}

/** Test hook: forgets the recorded names. */
export function resetUnavailableCommands(): void {
  unavailable = [];
  for (const listener of [...unavailableListeners]) listener();
}

/**
 * Sends one command with one object of arguments; resolves with its JSON result or rejects
 * with the core's error text.
 */
export async function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const shell = typeof window === 'undefined' ? undefined : window.__HALVET_SHELL__;
  if (!shell) throw new Error(`${name} is only available in the desktop app.`);
  try {
    return (await shell.invoke(name, args ?? {})) as T;
  } catch (error) {
    if (isCommandUnavailable(error)) recordUnavailable(name);
    throw error;
  }
}

/**
 * Subscribes `handler` to a named event; resolves with the function that ends the
 * subscription. Outside the shell no event exists and the subscription does nothing.
 */
export async function listenEvent<T = unknown>(name: string, handler: (event: ShellEvent<T>) => void): Promise<Unlisten> {
  const shell = typeof window === 'undefined' ? undefined : window.__HALVET_SHELL__;
  if (!shell) return () => undefined;
  return shell.listen<T>(name, handler);
}
