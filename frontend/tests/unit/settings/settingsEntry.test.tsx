import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { NICKNAME_SAVE_FAILED, SettingsEntry, modelEndpointLabel, USAGE_STALE_TEXT, type SettingsEntryProps } from '../../../src/app/settings/SettingsEntry';

function open(extra: Partial<SettingsEntryProps> = {}) {
  const props: SettingsEntryProps = {
    collapsed: false,
    nickname: 'Ana',
    onSaveNickname: vi.fn(async () => undefined),
    themeMode: 'system',
    onThemeModeChange: vi.fn(),
    uiLanguage: 'en',
    onUiLanguageChange: vi.fn(),
    isLoggedIn: false,
    userInfo: null,
    env: 'us',
    login: vi.fn(),
    logout: vi.fn(),
    lumetraApiKey: null,
    lumetraApiKeyUserInfo: null,
    lumetraUsage: null,
    ...extra,
  };
  render(<SettingsEntry {...props} />);
  fireEvent.click(screen.getByRole('button', { name: /^(Settings|设置|設定)$/ }));
  return props;
}

describe('settings popover', () => {
  it('with an API key and no sign-in: the API Key Mode badge and no sign-in button', () => {
    open({ lumetraApiKey: 'sk-1' });
    expect(screen.getByText('API Key Mode')).toBeTruthy();
    expect(screen.queryByRole('button', { name: 'Sign in with Lumetra Account' })).toBeNull();
  });

  it('signed out without a key offers the sign-in', () => {
    const props = open();
    fireEvent.click(screen.getByRole('button', { name: 'Sign in with Lumetra Account' }));
    expect(props.login).toHaveBeenCalledTimes(1);
  });

  it('a blank nickname restores the previous one without saving; a failed save shows its message', async () => {
    const onSaveNickname = vi.fn(async () => {
      throw new Error('disk');
    });
    open({ onSaveNickname });
    const field = screen.getByRole('textbox', { name: 'Nickname' }) as HTMLInputElement;
    fireEvent.change(field, { target: { value: '   ' } });
    fireEvent.blur(field);
    expect(field.value).toBe('Ana');
    expect(onSaveNickname).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: ' Bo ' } });
    fireEvent.keyDown(field, { key: 'Enter' });
    await act(async () => undefined);
    expect(onSaveNickname).toHaveBeenCalledWith('Bo');
    expect(screen.getByText(NICKNAME_SAVE_FAILED)).toBeTruthy();
  });

  it('a failed refresh keeps the last usage with the explanation', () => {
    open({
      lumetraApiKey: 'sk-1',
      lumetraUsage: { usage: { dailySpend: 5, dailySpendLimit: 20, ratioLabel: '5/20', progressValue: 25 }, isLoading: false, error: 'offline', lastUpdatedAt: 1 },
    });
    expect(screen.getByTestId('usage-box').getAttribute('title')).toBe(USAGE_STALE_TEXT);
    expect(screen.getByRole('progressbar', { name: "Today's usage" }).getAttribute('aria-valuetext')).toBe('5/20');
  });

  it('language and colour mode buttons call back', () => {
    const props = open();
    fireEvent.click(screen.getByRole('button', { name: /Dark/ }));
    expect(props.onThemeModeChange).toHaveBeenCalledWith('dark');
    expect(screen.getByRole('button', { name: 'English' }).getAttribute('aria-pressed')).toBe('true');
  });

  it.each([
    ['en', 'Model endpoint', 'Not set'],
    ['zh', '模型端点', '未设置'],
    ['ja', 'モデルエンドポイント', '未設定'],
  ] as const)('the model endpoint entry in %s reads "%s" and "%s" until an endpoint is in use', (uiLanguage, label, empty) => {
    open({ uiLanguage, onCustomEndpointSaved: vi.fn(), customEndpoint: null, customApiKey: null });
    expect(modelEndpointLabel(uiLanguage)).toBe(label);
    expect(screen.getByRole('button', { name: label }).textContent).toBe(empty);
  });

  it('a click on the "Model endpoint" label opens the dialog once, as a click on its box does', () => {
    open({ onCustomEndpointSaved: vi.fn(), customEndpoint: null, customApiKey: null });
    fireEvent.click(within(screen.getByTestId('model-endpoint-row')).getByText('Model endpoint'));
    expect(screen.getAllByRole('dialog', { name: 'LLM Endpoint' })).toHaveLength(1);
  });

  it('the model endpoint entry shows the endpoint in use and opens the dialog with it and its key', () => {
    const endpoint = { base_url: 'http://127.0.0.1:9/v1', chat_model: 'chat-1', multimodal_model: 'vision-1', embedding_model: 'embed-1' };
    open({ onCustomEndpointSaved: vi.fn(), customEndpoint: endpoint, customApiKey: 'sk-custom' });
    const entry = screen.getByRole('button', { name: 'Model endpoint' });
    expect(entry.textContent).toBe('http://127.0.0.1:9/v1chat-1');
    fireEvent.click(entry);
    const dialog = screen.getByRole('dialog', { name: 'LLM Endpoint' });
    expect((within(dialog).getByPlaceholderText('https://api.example.com/v1') as HTMLInputElement).value).toBe('http://127.0.0.1:9/v1');
    expect((within(dialog).getByPlaceholderText('sk-...') as HTMLInputElement).value).toBe('sk-custom');
    expect((within(dialog).getByRole('combobox', { name: 'Chat Model' }) as HTMLSelectElement).value).toBe('chat-1');
    expect(within(dialog).getByRole('button', { name: 'Clear Config' })).toBeTruthy();
  });

  it('an endpoint stored without its key is not in use', () => {
    open({ onCustomEndpointSaved: vi.fn(), customEndpoint: { base_url: 'http://h/v1', chat_model: 'c', multimodal_model: 'c', embedding_model: 'c' }, customApiKey: null });
    expect(screen.getByRole('button', { name: 'Model endpoint' }).textContent).toBe('Not set');
  });
});
