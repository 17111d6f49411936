import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { NICKNAME_SAVE_FAILED, SettingsEntry, USAGE_STALE_TEXT, type SettingsEntryProps } from '../../../src/app/settings/SettingsEntry';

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
  fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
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
});
