// A chat controller against the fake core, with fake timers.
import { vi } from 'vitest';
import { ChatController } from '../../../src/app/chat/ChatController';
import { resetAuthClient } from '../../../src/app/clients/auth';
import { resetSessionStore } from '../../../src/app/clients/sessionStore';
import { flushPromises, installFakeBridge, type FakeCore } from '../../support/fakeBridge';

export interface Harness {
  core: FakeCore;
  chat: ChatController;
}

/** A fake core that answers every command the controller uses with an empty success. */
export function fakeChatCore(): FakeCore {
  const core = installFakeBridge();
  for (const name of [
    'save_chat_session', 'sync_chat_history', 'start_chat', 'stop_chat', 'submit_ask_response', 'submit_approval_response',
    'scheduler_ack_trigger', 'scheduler_mark_run_started', 'scheduler_finish_run', 'delete_chat_session',
  ]) core.answer(name, null);
  for (const name of ['list_chat_sessions', 'reconcile_chat_sessions', 'get_running_requests', 'scheduler_list_pending_triggers',
    'get_session_folder_mounts', 'get_session_image_assets']) core.answer(name, []);
  core.answer('get_app_paths', { max_concurrent_tasks: 3 });
  core.answer('generate_chat_session_title', { title: 'Generated' });
  return core;
}

export async function settle(): Promise<void> {
  await flushPromises(20);
}

export async function startChat(core: FakeCore = fakeChatCore()): Promise<Harness> {
  vi.useFakeTimers();
  resetSessionStore();
  resetAuthClient();
  const chat = new ChatController({ locale: 'en-US' });
  await chat.start();
  await settle();
  return { core, chat };
}

export const storedSession = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  title: `Title ${id}`,
  createdAt: 1,
  updatedAt: 2,
  messages: [],
  progressByMessageId: {},
  operationSnapshotsByMessageId: {},
  contextUsage: null,
  selectedModelId: null,
  starred: false,
  ...extra,
});

export const summaryOf = (s: ReturnType<typeof storedSession>) => ({
  id: s.id, title: s.title, createdAt: s.createdAt, updatedAt: s.updatedAt, messageCount: (s.messages as unknown[]).length, starred: false,
});

/** The request ids of the `start_chat` calls, in order. */
export const startedIds = (core: FakeCore) =>
  core.callsOf('start_chat').map((a) => (a.request as { request_id: string }).request_id);
