import { act, fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { SignInProvider } from '../../../src/app/auth/SignInProvider';
import { SignInFlow } from '../../../src/app/auth/signInFlow';
import { resetAuthClient } from '../../../src/app/clients/auth';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

describe('sign-in dialogs', () => {
  it('"Sign In Required" starts a sign-in; the waiting dialog shows until Cancel', async () => {
    resetAuthClient();
    const core = installFakeBridge().answer('get_current_auth_env', 'us').answer('get_remote_config_chat_models', []).answer('cancel_oauth_loopback_login', null);
    const start = vi.fn(() => new Promise<{ start_url?: unknown }>(() => undefined));
    const flow = new SignInFlow({ readLanguage: async () => 'en', start, cancel: async () => core.shell.invoke('cancel_oauth_loopback_login'), openUrl: async () => undefined });
    render(
      <SignInProvider flow={flow}>
        <div>page</div>
      </SignInProvider>,
    );
    await act(async () => flushPromises());
    act(() => flow.requireSignIn());
    expect(screen.getByText('Sign In Required')).toBeTruthy();
    expect(screen.getByText('Please sign in to continue')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Sign In' }));
    await act(async () => flushPromises());
    expect(start).toHaveBeenCalledWith('en');
    expect(screen.getByText('Waiting for Authorization')).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Reopen Browser' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await act(async () => flushPromises());
    expect(core.callsOf('cancel_oauth_loopback_login')).toHaveLength(1);
  });
});
