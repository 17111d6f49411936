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

  const url = 'http://127.0.0.1:36111/v1';
  it.each<[string, string, string]>([
    ['OpenAI-compatible API error 401 Unauthorized: Incorrect API key provided', 'en',
      `The model endpoint ${url} refused the API key (HTTP 401). Check the key in Settings → Model endpoint.`],
    ['Anthropic API error 403 Forbidden: invalid x-api-key', 'en',
      `The model endpoint ${url} refused the API key (HTTP 403). Check the key in Settings → Model endpoint.`],
    ['OpenAI-compatible API error network_error: Could not connect to server (connection refused)', 'en',
      `The model endpoint ${url} could not be reached. Check that its server runs and the address in Settings → Model endpoint.`],
    ['Stream timeout - no data received for 120 seconds', 'en',
      `The model endpoint ${url} sent nothing for 120 s. Try again, or check the server in Settings → Model endpoint.`],
    ['OpenAI-compatible API error 401 Unauthorized: bad key', 'ja',
      `モデルエンドポイント ${url} が API キーを拒否しました (HTTP 401)。「設定 → モデルエンドポイント」でキーを確認してください。`],
    ['Stream timeout - no data received for 120 seconds', 'zh',
      `模型端点 ${url} 已有 120 秒没有发送内容。请重试，或在“设置 → 模型端点”中检查该服务。`],
  ])('with the user\'s own endpoint, %j in %s names it', (error, language, text) => {
    mount({ error, endpointUrl: url, uiLanguage: language as 'en' | 'ja' | 'zh' });
    expect(screen.getByRole('alert').textContent).toContain(text);
  });

  it('without an endpoint, or for other errors, the described text stays', () => {
    mount({ error: 'OpenAI-compatible API error 401 Unauthorized: bad key' });
    expect(screen.getByRole('alert').textContent).toBe(describeError('OpenAI-compatible API error 401 Unauthorized: bad key', 'en'));
    document.body.innerHTML = '';
    mount({ error: 'OpenAI-compatible API error 400 Bad Request: model not found', endpointUrl: url });
    expect(screen.getByRole('alert').textContent).toBe(describeError('OpenAI-compatible API error 400 Bad Request: model not found', 'en'));
  });

  it('"Retry" calls back once per click and is missing without a callback', () => {
    const onRetry = vi.fn();
    mount({ error: 'Stream timeout - no data received for 120 seconds', endpointUrl: url, onRetry });
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    expect(onRetry).toHaveBeenCalledTimes(1);
    document.body.innerHTML = '';
    mount({ error: 'Stream timeout - no data received for 120 seconds', endpointUrl: url });
    expect(screen.queryByRole('button', { name: 'Retry' })).toBeNull();
  });
});
