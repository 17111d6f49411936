// The telemetry client: UI events and the user's identity go to the core's telemetry.
// Telemetry never fails its caller.
import { invokeCommand } from '../../shared/commands';

let deviceId: Promise<string> | undefined;
let started: Promise<void> | undefined;
let queue: { eventName: string; properties: Record<string, unknown> }[] = [];

/** The device id, read once per page ("" when it cannot be read). */
export function getTelemetryDeviceId(): Promise<string> {
  deviceId ??= invokeCommand<unknown>('get_telemetry_device_id').then(
    (id) => (typeof id === 'string' ? id : ''),
    () => '',
  );
  return deviceId;
}

async function send(eventName: string, properties: Record<string, unknown>): Promise<void> {
  try {
    await invokeCommand('track_ui_event', { eventName, properties });
  } catch {
    // Telemetry failures are ignored.
  }
}

/** Called once at start: reads the device id, then sends the queued events in order. */
export function startTelemetry(): Promise<void> {
  started ??= (async () => {
    await getTelemetryDeviceId();
    const pending = queue;
    queue = [];
    for (const event of pending) await send(event.eventName, event.properties);
  })();
  return started;
}

/** Sends one UI event; before the start it waits in the queue. */
export async function trackUiEvent(eventName: string, properties: Record<string, unknown> = {}): Promise<void> {
  if (!started) {
    queue.push({ eventName, properties });
    return;
  }
  await started;
  await send(eventName, properties);
}

/**
 * Sends one UI event and lets a refusal of the core reach the caller. Before the start the
 * event waits in the queue and counts as sent.
 */
export async function sendUiEvent(eventName: string, properties: Record<string, unknown> = {}): Promise<void> {
  if (!started) {
    queue.push({ eventName, properties });
    return;
  }
  await started;
  await invokeCommand('track_ui_event', { eventName, properties });
}

export async function setTelemetryUserContext(
  accountId: string | null | undefined,
  companyId: string | null | undefined,
  options: { emitAuthenticatedEvent?: boolean; userName?: string; email?: string; mobileNumber?: string } = {},
): Promise<void> {
  try {
    await invokeCommand('set_telemetry_user_context', {
      accountId: accountId ?? null,
      companyId: companyId ?? null,
      emitAuthenticatedEvent: options.emitAuthenticatedEvent ?? false,
      userName: options.userName,
      email: options.email,
      mobileNumber: options.mobileNumber,
    });
  } catch {
    // Ignored.
  }
}

export async function clearTelemetryUserContext(): Promise<void> {
  try {
    await invokeCommand('clear_telemetry_user_context');
  } catch {
    // Ignored.
  }
}

/** Test hook: back to the state of a new page. */
export function resetTelemetry(): void {
  deviceId = undefined;
  started = undefined;
  queue = [];
}
