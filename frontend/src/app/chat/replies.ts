// Answers to a turn's question or approval: sent to the core, and the turn returns to
// running. A question replaced by a newer one is not cleared by the older answer.
import { invokeCommand } from '../../shared/commands';
import { errorMessageOf } from '../../shared/errors';
import { isNoPendingApprovalError } from '../model/progress';
import { ChatEvents } from './events';
import type { Payload } from './types';

const textOf = (value: unknown) => (typeof value === 'string' ? value : '');

export abstract class ChatReplies extends ChatEvents {
  /** Answers the current session's pending question; failures become the session's error. */
  async submitAskResponse(result: Payload): Promise<void> {
    const sessionId = this.currentSessionId;
    if (!sessionId) return;
    const chat = this.chatOf(sessionId);
    const question = chat.pendingAsk;
    if (!question) return;
    const requestId = textOf(question.request_id);
    const toolCallId = textOf(question.tool_call_id);
    const stillPending = () => chat.pendingAsk !== null && textOf(chat.pendingAsk.tool_call_id) === toolCallId;
    const runtime = this.runtimeOf(sessionId);
    try {
      await invokeCommand('submit_ask_response', { requestId, toolCallId, result });
    } catch (error) {
      if (stillPending()) chat.pendingAsk = null;
      if (runtime.pendingAskRequestId === requestId) runtime.pendingAskRequestId = null;
      chat.error = errorMessageOf(error);
      this.redraw(sessionId);
      this.updateViews();
      return;
    }
    if (stillPending()) chat.pendingAsk = null;
    if (runtime.pendingAskRequestId === requestId && chat.pendingAsk === null) runtime.pendingAskRequestId = null;
    if (this.isRegistered(requestId)) {
      this.lastEventAt.set(requestId, this.clock.now());
      this.setStatus(requestId, 'running');
    }
    this.redraw(sessionId);
    this.updateViews();
  }

  cancelAsk(): Promise<void> {
    return this.submitAskResponse({ kind: 'cancelled' });
  }

  /** Answers the current session's pending approval; a failure other than "nothing waits" rejects. */
  async submitApprovalResponse(approved: boolean, rememberForSession = false): Promise<void> {
    const sessionId = this.currentSessionId;
    if (!sessionId) return;
    const chat = this.chatOf(sessionId);
    const approval = chat.pendingApproval;
    if (!approval) return;
    const requestId = textOf(approval.request_id);
    const toolCallId = textOf(approval.tool_call_id);
    const runtime = this.runtimeOf(sessionId);
    const clear = () => {
      if (chat.pendingApproval && textOf(chat.pendingApproval.request_id) === requestId) chat.pendingApproval = null;
      if (runtime.pendingApprovalRequestId === requestId) runtime.pendingApprovalRequestId = null;
    };
    try {
      await invokeCommand('submit_approval_response', { requestId, toolCallId, approved, rememberForSession });
    } catch (error) {
      if (isNoPendingApprovalError(error)) {
        clear();
        this.redraw(sessionId);
        this.updateViews();
        return;
      }
      chat.error = errorMessageOf(error);
      this.redraw(sessionId);
      throw error instanceof Error ? error : new Error(errorMessageOf(error));
    }
    clear();
    if (this.isRegistered(requestId)) {
      this.lastEventAt.set(requestId, this.clock.now());
      this.setStatus(requestId, 'running');
    }
    this.redraw(sessionId);
    this.updateViews();
  }
}
