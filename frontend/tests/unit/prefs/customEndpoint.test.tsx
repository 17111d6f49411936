import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { CustomLlmEndpointDialog, missingForSave } from '../../../src/app/prefs/CustomLlmEndpointDialog';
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
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('endpoint-missing').textContent).toBe('To save, set Embedding Model.');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(async () => flushPromises());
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

  const select = (name: string) => screen.getByRole('combobox', { name }) as HTMLSelectElement;
  const choices = () => ['Chat Model', 'Multimodal Model', 'Embedding Model'].map((n) => select(n).value);

  it('a key edit keeps the models and choices, and Save stores the new key at once', async () => {
    const core = installFakeBridge().answer('save_custom_llm_endpoint', null);
    render(<CustomLlmEndpointDialog open onOpenChange={() => undefined} initialEndpoint={saved} initialApiKey="sk-1" onSaved={() => undefined} uiLanguage="en" />);
    fireEvent.change(screen.getByPlaceholderText('sk-...'), { target: { value: 'sk-new' } });
    expect(choices()).toEqual(['m-chat', 'm-vision', 'm-chat']);
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await act(async () => flushPromises());
    expect(core.callsOf('save_custom_llm_endpoint')).toEqual([{ endpoint: saved, customLlmApikey: 'sk-new' }]);
  });

  it('after a URL edit a fetch keeps the choices its list holds and clears the others', async () => {
    const core = installFakeBridge().answer('fetch_custom_llm_models', [{ id: 'm-chat', owned_by: null }, { id: 'other', owned_by: null }]);
    render(<CustomLlmEndpointDialog open onOpenChange={() => undefined} initialEndpoint={saved} initialApiKey="sk-1" onSaved={() => undefined} uiLanguage="en" />);
    fireEvent.change(screen.getByPlaceholderText('https://api.example.com/v1'), { target: { value: 'http://other/v1' } });
    expect(choices()).toEqual(['m-chat', 'm-vision', 'm-chat']);
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Models' }));
    await act(async () => flushPromises());
    expect(core.callsOf('fetch_custom_llm_models')).toEqual([{ baseUrl: 'http://other/v1', apiKey: 'sk-1' }]);
    expect(choices()).toEqual(['m-chat', '', 'm-chat']);
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByTestId('endpoint-missing').textContent).toBe('To save, set Multimodal Model.');
  });

  it.each<[string, string, string, string]>([
    ['', '', 'en', 'To save, set the base URL, the API key, Chat Model, Multimodal Model, Embedding Model.'],
    ['http://h/v1', '', 'en', 'To save, set the API key, Chat Model, Multimodal Model, Embedding Model.'],
    ['http://h/v1', '', 'ja', '保存するには次を設定してください：API キー、チャットモデル、マルチモーダルモデル、埋め込みモデル。'],
    ['', 'k', 'zh', '保存前还需要：基础 URL、对话模型、多模态模型、向量模型。'],
  ])('url %j and key %j in %s say what is missing', (url, key, language, line) => {
    expect(missingForSave(language as 'en', url, key, { chat_model: '', multimodal_model: '', embedding_model: '' })).toBe(line);
  });

  it('nothing is missing once URL, key and three models are set', () => {
    expect(missingForSave('en', 'http://h/v1', 'k', { chat_model: 'a', multimodal_model: 'b', embedding_model: 'a' })).toBeNull();
  });
});
