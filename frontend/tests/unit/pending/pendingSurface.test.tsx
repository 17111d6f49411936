import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { ChatController } from '../../../src/app/chat/ChatController';
import { PendingSurface } from '../../../src/app/pending/PendingSurface';
import { describeError } from '../../../src/shared/errors';

function fakeController() {
  return {
    submitAskResponse: vi.fn(async () => undefined),
    cancelAsk: vi.fn(async () => undefined),
    submitApprovalResponse: vi.fn(async () => undefined),
    stopChat: vi.fn(async () => undefined),
  };
}

const mount = (props: Partial<Parameters<typeof PendingSurface>[0]>, controller = fakeController()) => {
  render(<PendingSurface controller={controller as unknown as ChatController} pendingAsk={null} pendingApproval={null} error={null} sessionFolder={null} uiLanguage="en" {...props} />);
  return controller;
};

describe('question card', () => {
  const options = [{ id: 'a', label: 'Sulfide' }, { id: 'b', label: 'Oxide' }];

  it('a single-select option answers at once', () => {
    const c = mount({ pendingAsk: { request_id: 'r', tool_call_id: 't', question: 'Which\\nfamily?', options, kind: 'single_select' } });
    expect(screen.getByText(/Which/).textContent).toBe('Which\nfamily?');
    fireEvent.click(screen.getByRole('button', { name: 'Oxide' }));
    expect(c.submitAskResponse).toHaveBeenCalledWith({ kind: 'selected', value: 'b' });
  });

  it('several choices are collected and submitted; Cancel answers cancelled', () => {
    const c = mount({ pendingAsk: { request_id: 'r', tool_call_id: 't', question: 'Which?', options, kind: 'multi_select' } });
    expect((screen.getByRole('button', { name: 'Submit selected (0)' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Sulfide' }));
    fireEvent.click(screen.getByRole('button', { name: 'Oxide' }));
    fireEvent.click(screen.getByRole('button', { name: 'Submit selected (2)' }));
    expect(c.submitAskResponse).toHaveBeenCalledWith({ kind: 'selected_many', value: ['a', 'b'] });
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(c.cancelAsk).toHaveBeenCalledTimes(1);
  });
});

describe('approval card', () => {
  const approval = {
    request_id: 'r',
    tool_call_id: 't',
    question: 'Run ls?',
    proposal: { runtime_scope: 'workspace_process', command_preview: 'ls -la', cwd_path: '/home/ana/.halvet/sessions/s1' },
    remember_option: { family: 'local_code_execution' },
  };

  it('Continue approves with the ticked remember choice; details show the session folder', async () => {
    const c = mount({ pendingApproval: approval, sessionFolder: '/home/ana/.halvet/sessions/s1' });
    expect(screen.getByText('Run local command')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Details' }));
    expect(screen.getByText('Session folder')).toBeTruthy();
    expect(screen.getByText('Session folder').nextElementSibling!.textContent).toBe('~/.halvet/sessions/s1');
    fireEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await act(async () => undefined);
    expect(c.submitApprovalResponse).toHaveBeenCalledWith(true, true);
  });

  it('Not now rejects and is never remembered', () => {
    const c = mount({ pendingApproval: approval });
    fireEvent.click(screen.getByRole('button', { name: 'Not now' }));
    expect(c.submitApprovalResponse).toHaveBeenCalledWith(false, false);
  });
});

describe('turn errors', () => {
  it.each([
    ['E_RATE_LIMIT: {"window":"daily","retry_after_secs":5}', 'Daily limit reached. Try again tomorrow.'],
    ['E_RATE_LIMIT: {"window":"hourly","retry_after_secs":60}', 'Hourly limit reached. Try again after 11:00.'],
  ])('%s', (error, text) => {
    mount({ error, now: () => new Date(2026, 0, 5, 10, 59, 0) });
    expect(screen.getByRole('alert').textContent).toBe(text);
  });

  it('another error is shown as an error alert with its described text', () => {
    mount({ error: 'Model endpoint returned 500' });
    expect(screen.getByRole('alert').textContent).toBe(describeError('Model endpoint returned 500', 'en', 'An error occurred. Please try again.'));
    expect(screen.getByRole('alert').className).toContain('Error');
  });
});
