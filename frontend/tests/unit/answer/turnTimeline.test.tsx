import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it } from 'vitest';
import { buildTurnRenderModel } from '../../../src/app/answer/renderModel/renderModel';
import { TurnTimeline } from '../../../src/app/answer/renderModel/TurnTimeline';
import type { ProgressItem } from '../../../src/app/model/types';

const item = (over: Partial<ProgressItem>): ProgressItem => ({ type: 'tool', timestamp: 1, ...over });

describe('TurnTimeline', () => {
  it('draws text and a collapsible activity block whose header follows the latest call', async () => {
    const history = [
      item({ type: 'text_delta', text: 'Looking.\n\n' }),
      item({ toolCallId: 'a', toolName: 'files', status: 'completed', args: { action: 'cat', path: '/w/a.md', lines: 20, offset: 100 } }),
      item({ toolCallId: 'b', toolName: 'exec', status: 'executing', args: { action: 'run', command: 'make' } }),
      item({ type: 'text_delta', text: 'Still going' }),
    ];
    const model = buildTurnRenderModel({ history, isStreaming: true });
    const { container } = render(<TurnTimeline model={model} history={history} isStreaming />);
    expect(container.textContent).toContain('Looking.');
    expect(container.textContent).toContain('Still going');
    const header = screen.getByRole('button', { name: 'Running Tools (2 Calls)' });
    expect(container.querySelector('[data-tool-line]')).toBeNull();
    await userEvent.click(header);
    expect([...container.querySelectorAll('[data-tool-line]')].map((l) => l.getAttribute('data-tool-line'))).toEqual(['a', 'b']);
    expect(screen.getByText('Mode: lines 101-120')).toBeTruthy();
  });

  it('shows a finished group of reads as one group line', async () => {
    const read = (id: string) => item({ toolCallId: id, toolName: 'files', status: 'completed', args: { action: 'cat', path: '/w/a.md' }, step: 1 });
    const history = [read('a'), read('b'), read('c')];
    render(<TurnTimeline model={buildTurnRenderModel({ history, isStreaming: false, finalText: 'Done.' })} history={history} isStreaming={false} />);
    await userEvent.click(screen.getByRole('button', { name: '3 Tool calls' }));
    expect(screen.getByText('3 file reads')).toBeTruthy();
    expect(screen.getByText('Done.')).toBeTruthy();
  });

  // What the core reports for one `exec` run that needs approval: the call while its
  // arguments arrive and again when it starts, the approval request, then the decision and
  // the call's result.
  const proposal = { tool_name: 'exec', action: 'run', summary: 'Run ls -la' };
  const call = (status: string, result?: unknown) => item({ toolCallId: 'c1', toolName: 'exec', status, step: 1, args: { action: 'run', command: 'ls', args: ['-la'] }, ...(result ? { result } : {}) });
  const approval = (over: Partial<ProgressItem>) => item({ toolCallId: 'approval::c1', toolName: 'approval', step: 1, args: { tool_name: 'exec', question: 'Run ls -la', proposal }, ...over });
  const waiting = [call('executing'), call('executing'), approval({ type: 'approval_required' })];
  const decided = (approved: boolean, result: unknown) => [
    ...waiting,
    approval({ type: 'approval_resolved', status: 'completed', result: { approved, proposal } }),
    call('completed', result),
  ];
  it.each([
    {
      name: 'waiting for approval', history: waiting, streaming: true, header: 'Running Tools (1 Call)',
      lines: [['approval::c1', 'running', 'Needs your approval to run the command'], ['c1', 'running', 'Running local command']],
    },
    {
      name: 'approved and run', history: decided(true, { exit_code: 0, duration_ms: 40, stdout: 'a\nb' }), streaming: false, header: '1 Tool call',
      lines: [['approval::c1', 'completed', 'Approved, running the command'], ['c1', 'completed', 'Command finished']],
    },
    {
      name: 'denied', history: decided(false, { action: 'run', message: 'User rejected the proposed mutation.', proposal, status: 'rejected', success: false }), streaming: false, header: '1 Tool call',
      lines: [['approval::c1', 'declined', 'Cancelled, not running the command'], ['c1', 'declined', 'Command not run']],
    },
  ])('an exec run $name: one call, and each line says what happened', async ({ history, streaming, header, lines }) => {
    const model = buildTurnRenderModel({ history, isStreaming: streaming, finalText: streaming ? '' : 'Done.' });
    const { container } = render(<TurnTimeline model={model} history={history} isStreaming={streaming} />);
    await userEvent.click(screen.getByRole('button', { name: header }));
    const shown = [...container.querySelectorAll('[data-tool-line]')].map((l) => [l.getAttribute('data-tool-line'), l.getAttribute('data-line-status'), l.querySelector('[data-line-headline]')?.textContent]);
    expect(shown).toEqual(lines);
    // A line that did not let the command run never carries the success check.
    const declined = container.querySelectorAll('[data-line-status="declined"] [data-status-icon="completed"]');
    expect(declined.length).toBe(0);
  });
});
