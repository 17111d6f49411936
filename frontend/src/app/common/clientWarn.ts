// Client warning events for the core's log. The session id itself is never sent, only the
// first 8 bytes of its SHA-256 digest.
import { invokeCommand } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';

export const CLIENT_WARN_EVENTS = [
  'chat.markdown.mermaid.render_failed',
  'chat.markdown.mermaid.unclosed_fence_detected',
  'skill.package.repair.context_dropped_before_submit',
  'skill.package.repair.conflicting_package_attachment',
] as const;

export async function sessionIdHash(sessionId: string): Promise<string | undefined> {
  const id = sessionId.trim();
  const subtle = globalThis.crypto?.subtle;
  if (id === '' || !subtle) return undefined;
  const digest = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(id)));
  return [...digest.slice(0, 8)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

/** Sends one warning event in the background; failures only reach the console. */
export function logClientWarnEvent(eventName: string, fields: Record<string, unknown>, sessionId?: string | null): void {
  void (async () => {
    try {
      const hash = sessionId ? await sessionIdHash(sessionId) : undefined;
      await invokeCommand('log_client_warn_event', { eventName, fields: hash ? { ...fields, session_id_hash: hash } : { ...fields } });
    } catch (error) {
      console.warn('Failed to log client warn event:', errorMessageOf(error));
    }
  })();
}
