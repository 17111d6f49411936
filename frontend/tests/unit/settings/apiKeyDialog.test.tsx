import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiKeyDialog } from '../../../src/app/settings/ApiKeyDialog';
import { SettingsEntry } from '../../../src/app/settings/SettingsEntry';
import { installFakeBridge } from '../../support/fakeBridge';

const saveKey = vi.hoisted(() => vi.fn());
vi.mock('../../../src/app/clients/serviceApi', async (original) => ({ ...(await original<object>()), saveLumetraApiKey: saveKey }));

function openDialog(currentKey: string | null, onSaved: (key: string | null) => Promise<void> | void) {
  const onClose = vi.fn();
  render(<ApiKeyDialog open currentKey={currentKey} onClose={onClose} onSaved={onSaved} />);
  return onClose;
}

describe('API key dialog', () => {
  beforeEach(() => {
    saveKey.mockReset();
    installFakeBridge().otherwise(() => null);
  });

  it.each([
    ['a key the service refuses', () => Promise.reject(new Error('401')), () => undefined, 'Invalid API Key. Please check and try again.', false],
    ['a saved key whose callback fails', () => Promise.resolve({}), () => Promise.reject(new Error('reload')), 'Failed to save API key. Please retry.', true],
  ])('keeps the dialog open with the reason for %s', async (_name, validate, saved, message, reachedCallback) => {
    saveKey.mockImplementation(validate);
    const onSaved = vi.fn(saved);
    const onClose = openDialog(null, onSaved);
    fireEvent.change(screen.getByLabelText('API Key'), { target: { value: '  sk-bad  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await screen.findByText(message);
    expect(saveKey).toHaveBeenCalledWith('sk-bad');
    expect(onSaved).toHaveBeenCalledTimes(reachedCallback ? 1 : 0);
    expect(onClose).not.toHaveBeenCalled();
  });

  it('saves a valid key, hands it over and closes', async () => {
    saveKey.mockResolvedValue({ company: 'Acme' });
    const onSaved = vi.fn();
    const onClose = openDialog(null, onSaved);
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Clear' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(screen.getByLabelText('API Key'), { target: { value: 'sk-good' } });
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(onSaved).toHaveBeenCalledWith('sk-good');
  });

  it('clears a stored key: an empty key goes to the core and the callback gets none', async () => {
    const core = installFakeBridge().otherwise(() => null);
    const onSaved = vi.fn();
    const onClose = openDialog('sk-old', onSaved);
    fireEvent.click(screen.getByRole('button', { name: 'Clear' }));
    await waitFor(() => expect(onClose).toHaveBeenCalledTimes(1));
    expect(onSaved).toHaveBeenCalledWith(null);
    expect(core.callsOf('sync_lumetra_api_key')).toEqual([{ lumetraApiKey: null }]);
  });
});

describe('settings popover entry to the dialog and the region badge', () => {
  it('signed out shows the region and opens the dialog from "Use API Key"', () => {
    installFakeBridge().otherwise(() => null);
    render(
      <SettingsEntry
        collapsed={false}
        nickname="Ana"
        onSaveNickname={async () => undefined}
        themeMode="system"
        onThemeModeChange={() => undefined}
        uiLanguage="en"
        onUiLanguageChange={() => undefined}
        isLoggedIn={false}
        userInfo={null}
        env="eu"
        login={() => undefined}
        logout={() => undefined}
        lumetraApiKey={null}
        lumetraApiKeyUserInfo={null}
        lumetraUsage={null}
        onApiKeySaved={() => undefined}
      />,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Settings' }));
    expect(screen.getByTestId('region-badge').textContent).toBe('Europe');
    fireEvent.click(screen.getByRole('button', { name: 'Use API Key' }));
    expect(screen.getByText('Use Lumetra API Key')).toBeTruthy();
  });
});
