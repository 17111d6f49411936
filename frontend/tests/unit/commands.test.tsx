import { act, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import {
  desktopOnlyError,
  hasCurrentWindowLabel,
  invokeCommand,
  isCommandUnavailable,
  isDesktopRuntime,
  listenEvent,
  unavailableCommands,
} from '../../src/shared/commands';
import { UnavailableNotice } from '../../src/shared/UnavailableNotice';
import { installFakeBridge } from '../support/fakeBridge';

describe('runtime detection', () => {
  it('follows the presence of the shell object and its window label', () => {
    expect(isDesktopRuntime()).toBe(false);
    expect(hasCurrentWindowLabel()).toBe(false);
    installFakeBridge('document-preview-d1');
    expect(isDesktopRuntime()).toBe(true);
    expect(hasCurrentWindowLabel()).toBe(true);
    installFakeBridge('  ');
    expect(hasCurrentWindowLabel()).toBe(false);
  });

  it('outside the shell commands fail and events do nothing', async () => {
    await expect(invokeCommand('list_chat_sessions')).rejects.toThrow('list_chat_sessions is only available in the desktop app.');
    const unlisten = await listenEvent('chat:done', () => undefined);
    expect(() => unlisten()).not.toThrow();
    expect(desktopOnlyError('Automations').message).toBe('Automations is only available in the desktop app.');
  });
});

describe('invokeCommand', () => {
  it('passes arguments through and resolves with the result', async () => {
    const core = installFakeBridge().on('get_chat_session', (args) => ({ id: args.sessionId }));
    await expect(invokeCommand('get_chat_session', { sessionId: 's1' })).resolves.toEqual({ id: 's1' });
    expect(core.calls).toEqual([{ name: 'get_chat_session', args: { sessionId: 's1' } }]);
  });

  it.each([
    ['COMMAND_NOT_AVAILABLE: start_chat is not available yet', true],
    ['  COMMAND_NOT_AVAILABLE: x is not available yet ', true],
    ['Command start_chat not found', true],
    ['E_SESSION_BUSY: busy', false],
    ['Skill Command x not found here', false],
  ])('isCommandUnavailable(%j) is %s', (text, expected) => {
    expect(isCommandUnavailable(text)).toBe(expected);
    expect(isCommandUnavailable(new Error(text))).toBe(expected);
  });

  it('records the names of commands that are not available, once each, in order', async () => {
    const core = installFakeBridge()
      .fail('sync_remote_config', 'COMMAND_NOT_AVAILABLE: sync_remote_config is not available yet')
      .fail('start_chat', 'E_GLOBAL_LIMIT: too many');
    await expect(invokeCommand('sync_remote_config')).rejects.toBe('COMMAND_NOT_AVAILABLE: sync_remote_config is not available yet');
    await expect(invokeCommand('start_chat')).rejects.toBe('E_GLOBAL_LIMIT: too many');
    await expect(invokeCommand('get_update_state')).rejects.toBe('Command get_update_state not found');
    await expect(invokeCommand('sync_remote_config')).rejects.toBeDefined();
    expect(unavailableCommands()).toEqual(['sync_remote_config', 'get_update_state']);
    expect(core.names()).toHaveLength(4);
  });
});

describe('UnavailableNotice', () => {
  it('names the missing commands in one dismissible line that comes back for a new name', async () => {
    installFakeBridge();
    render(<UnavailableNotice language="en" />);
    expect(screen.queryByRole('status')).toBeNull();
    await act(async () => {
      await invokeCommand('a_cmd').catch(() => undefined);
      await invokeCommand('b_cmd').catch(() => undefined);
    });
    expect(screen.getByRole('status').textContent).toContain('Not available in this build yet: a_cmd, b_cmd');
    await userEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('status')).toBeNull();
    await act(async () => {
      await invokeCommand('c_cmd').catch(() => undefined);
    });
    expect(screen.getByRole('status').textContent).toContain('a_cmd, b_cmd, c_cmd');
  });
});
