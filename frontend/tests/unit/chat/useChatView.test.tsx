import { act, renderHook } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { ChatController } from '../../../src/app/chat/ChatController';
import { useChatValue, useChatView } from '../../../src/app/chat/useChatView';

describe('view subscription', () => {
  it('redraws on a published change and keeps unchanged values identical', () => {
    const chat = new ChatController();
    const view = renderHook(() => useChatView(chat));
    let inputRenders = 0;
    const queued = renderHook(() => {
      inputRenders++;
      return useChatValue(chat, (v) => v.queuedCountForSession);
    });
    const before = view.result.current;
    act(() => chat.handleInputChange('hello'));
    expect(view.result.current.input).toBe('hello');
    expect(view.result.current.messages).toBe(before.messages);
    expect(queued.result.current).toBe(0);
    expect(inputRenders).toBe(1);
  });
});
