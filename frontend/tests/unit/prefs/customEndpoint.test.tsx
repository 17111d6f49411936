import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CustomLlmEndpointDialog, NEED_EVERY_ROLE } from '../../../src/app/prefs/CustomLlmEndpointDialog';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

const saved = { base_url: 'http://127.0.0.1:9/v1', chat_model: 'm-chat', multimodal_model: 'm-vision', embedding_model: 'm-chat' };

describe('custom endpoint dialog', () => {
  it('a saved endpoint lists exactly its model names until the models are fetched again', async () => {
    const core = installFakeBridge().answer('fetch_custom_llm_models', [{ id: 'x1', owned_by: 'o' }]);
    render(<CustomLlmEndpointDialog open onOpenChange={() => undefined} initialEndpoint={saved} initialApiKey="sk-1" onSaved={() => undefined} uiLanguage="en" />);
    const options = () => Array.from((screen.getByRole('combobox', { name: 'Chat Model' }) as HTMLSelectElement).options).map((o) => o.value);
    expect(options()).toEqual(['', 'm-chat', 'm-vision']);
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Models' }));
    await act(async () => flushPromises());
    expect(core.callsOf('fetch_custom_llm_models')).toEqual([{ baseUrl: 'http://127.0.0.1:9/v1', apiKey: 'sk-1' }]);
    expect(options()).toEqual(['', 'x1']);
  });

  it('saving with two of three models chosen asks for every role and stores nothing; three save and close', async () => {
    const core = installFakeBridge().answer('fetch_custom_llm_models', [{ id: 'a', owned_by: null }, { id: 'b', owned_by: null }]).answer('save_custom_llm_endpoint', null);
    const onOpenChange = vi.fn();
    const onSaved = vi.fn();
    render(<CustomLlmEndpointDialog open onOpenChange={onOpenChange} initialEndpoint={null} initialApiKey={null} onSaved={onSaved} uiLanguage="en" />);
    fireEvent.change(screen.getByPlaceholderText('https://api.example.com/v1'), { target: { value: ' http://h/v1 ' } });
    fireEvent.change(screen.getByPlaceholderText('sk-...'), { target: { value: 'sk-2' } });
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Models' }));
    await act(async () => flushPromises());
    fireEvent.change(screen.getByRole('combobox', { name: 'Chat Model' }), { target: { value: 'a' } });
    fireEvent.change(screen.getByRole('combobox', { name: 'Multimodal Model' }), { target: { value: 'b' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(async () => flushPromises());
    expect(screen.getByRole('alert').textContent).toBe(NEED_EVERY_ROLE);
    expect(core.callsOf('save_custom_llm_endpoint')).toEqual([]);
    fireEvent.change(screen.getByRole('combobox', { name: 'Embedding Model' }), { target: { value: 'a' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(async () => flushPromises());
    expect(core.callsOf('save_custom_llm_endpoint')).toEqual([
      { endpoint: { base_url: 'http://h/v1', chat_model: 'a', multimodal_model: 'b', embedding_model: 'a' }, customLlmApikey: 'sk-2' },
    ]);
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(onOpenChange).toHaveBeenCalledWith(false);
  });
});
