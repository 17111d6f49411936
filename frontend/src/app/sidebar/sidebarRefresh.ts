// When the sidebar reloads in answer to the core's chat events: pending approvals shortly
// after the first event that may change them (later events in that window do not postpone
// it), and the outputs count and the session list a little after the last finished turn.
import { isRecord } from '../model/chatRecords';
import type { ProgressItem } from '../model/types';
import { isApprovalProgressItem } from '../clients/controlPlane';

export const APPROVAL_REFRESH_DELAY_MS = 120;
export const TURN_END_REFRESH_DELAY_MS = 400;
export const POLL_INTERVAL_MS = 12_000;

/** The chat events the sidebar listens to. */
export const SIDEBAR_REFRESH_EVENTS = ['chat:approval_required', 'chat:progress', 'chat:done', 'chat:error'] as const;

export interface SidebarRefreshActions {
  approvals: () => void;
  /** The outputs count, rebuilt (`force`). */
  outputs: () => void;
  /** The session list, forced. */
  sessions: () => void;
}

export interface SidebarEventRefresh {
  handle: (event: string, payload: unknown) => void;
  dispose: () => void;
}

export function createSidebarEventRefresh(actions: SidebarRefreshActions): SidebarEventRefresh {
  let approvalTimer: ReturnType<typeof setTimeout> | null = null;
  let outputsTimer: ReturnType<typeof setTimeout> | null = null;
  let sessionsTimer: ReturnType<typeof setTimeout> | null = null;
  const approvalsSoon = () => {
    approvalTimer ??= setTimeout(() => {
      approvalTimer = null;
      actions.approvals();
    }, APPROVAL_REFRESH_DELAY_MS);
  };
  const restart = (timer: ReturnType<typeof setTimeout> | null, run: () => void) => {
    if (timer !== null) clearTimeout(timer);
    return setTimeout(run, TURN_END_REFRESH_DELAY_MS);
  };
  return {
    handle(event, payload) {
      const progress = isRecord(payload) && isRecord(payload.progress) ? (payload.progress as unknown as ProgressItem) : null;
      if (event === 'chat:approval_required' || event === 'chat:done' || event === 'chat:error' || (event === 'chat:progress' && isApprovalProgressItem(progress))) approvalsSoon();
      if (event === 'chat:done') {
        outputsTimer = restart(outputsTimer, () => {
          outputsTimer = null;
          actions.outputs();
        });
      }
      if (event === 'chat:done' || event === 'chat:error') {
        sessionsTimer = restart(sessionsTimer, () => {
          sessionsTimer = null;
          actions.sessions();
        });
      }
    },
    dispose() {
      for (const timer of [approvalTimer, outputsTimer, sessionsTimer]) if (timer !== null) clearTimeout(timer);
      approvalTimer = outputsTimer = sessionsTimer = null;
    },
  };
}

/** Runs `load` and hands its answer to `apply` only when no later run has started since. */
export function latestOnly<T>(apply: (value: T) => void, onError: (error: unknown) => void) {
  let generation = 0;
  return {
    run(load: () => Promise<T>) {
      const mine = ++generation;
      load().then(
        (value) => {
          if (mine === generation) apply(value);
        },
        (error) => {
          if (mine === generation) onError(error);
        },
      );
    },
    /** Drops every answer still outstanding. */
    cancel() {
      generation++;
    },
  };
}

export interface SidebarCredentialState {
  isEnvReady: boolean;
  isLoggedIn: boolean;
  connectCredentialRevision: number;
  hasApiKey: boolean;
  apiKeyRevision: number;
}

/** The credential signature the MCP list follows, or null before the sign-in environment is ready. */
export function credentialSignature(state: SidebarCredentialState | null | undefined): string | null {
  if (!state?.isEnvReady) return null;
  const kind = state.isLoggedIn || state.hasApiKey ? 'credentialed' : 'anonymous';
  return `${kind}:${state.connectCredentialRevision}:${state.apiKeyRevision}`;
}

/**
 * Whether a new signature asks for the credentialed MCP servers to be refreshed: the first one
 * only when a credential exists, a later one whenever it differs from the previous.
 */
export function credentialRefreshDue(previous: string | null, next: string | null): boolean {
  if (next === null) return false;
  if (previous === null) return next.startsWith('credentialed:');
  return previous !== next;
}
