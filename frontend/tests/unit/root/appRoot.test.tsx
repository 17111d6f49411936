import { act, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { resetAuthClient } from '../../../src/app/clients/auth';
import { resetSessionStore } from '../../../src/app/clients/sessionStore';
import { resetTelemetry } from '../../../src/app/clients/telemetry';
import { AppRoot } from '../../../src/app/root/AppRoot';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

describe('application root', () => {
  it('with every command refused as not available it draws the window and names the commands', async () => {
    resetSessionStore();
    resetAuthClient();
    resetTelemetry();
    const core = installFakeBridge().otherwise((name) => {
      throw `COMMAND_NOT_AVAILABLE: ${name} is not offered by this build`;
    });
    render(<AppRoot />);
    await act(async () => {
      await flushPromises(30);
    });
    expect(screen.queryByText('Something went wrong')).toBeNull();
    expect(screen.getByText("Hey, I'm Halvet")).toBeTruthy();
    expect(screen.getByRole('textbox', { name: 'Message' })).toBeTruthy();
    expect(screen.getAllByText('New Task').length).toBeGreaterThan(0);
    expect(screen.getByText('Skills')).toBeTruthy();
    await waitFor(() => {
      const notice = screen.getByText(/Not available in this build yet: /);
      for (const name of ['list_chat_sessions', 'get_user_preferences']) expect(notice.textContent).toContain(name);
    }, { timeout: 10_000 });
    expect(core.names()).toContain('get_user_preferences');
  });
});
