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
});
