// The views' subscription to the chat controller.
import { useSyncExternalStore } from 'react';
import type { ChatController, ChatViewState } from './ChatController';

/** The controller's current view state; the component redraws when a new one is published. */
export function useChatView(controller: ChatController): ChatViewState {
  return useSyncExternalStore(controller.subscribe, controller.getSnapshot, controller.getSnapshot);
}

/** One value of the view state; the component redraws only when that value changes. */
export function useChatValue<T>(controller: ChatController, select: (view: ChatViewState) => T): T {
  const read = () => select(controller.getSnapshot());
  return useSyncExternalStore(controller.subscribe, read, read);
}
