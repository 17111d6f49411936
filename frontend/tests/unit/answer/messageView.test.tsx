import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { ChatMessageView, CompactionNotice, COPIED_SHOWN_MS } from '../../../src/app/answer/message/ChatMessageView';
import {
  activeTurnDuration,
  addContextSnippet,
  exportFeedbackText,
  exportFileArtifacts,
  exportResultMessage,
  formatDuration,
  localFileCardsOf,
  makeContextSnippet,
  removeContextSnippet,
  shortenText,
  turnDurationLabel,
} from '../../../src/app/answer/message/messageHelpers';
import type { ChatMessage, ToolResultAttachment } from '../../../src/app/model/types';
import { installFakeBridge } from '../../support/fakeBridge';

describe('durations', () => {
  it.each([
    [-5, '0s'],
    [59_999, '59s'],
    [60_000, '1m 00s'],
    [3_599_999, '59m 59s'],
    [3_600_000, '1h 00m'],
    [7_325_000, '2h 02m'],
  ])('formatDuration(%d) = %s', (ms, text) => expect(formatDuration(ms)).toBe(text));

  it.each([
    [1000, 5000, null, 0, 4000],
    [1000, 5000, 4000, 500, 2500],
    [6000, 5000, null, 0, null],
    [Number.NaN, 5000, null, 0, null],
    [1000, 2000, null, 5000, 0],
  ])('activeTurnDuration(%d, %d, %s, %d)', (start, now, waitStart, waited, expected) => expect(activeTurnDuration(start, now, waitStart, waited)).toBe(expected));

  it('labels a turn and adds waiting and total only when the turn waited', () => {
    const summary = { status: 'done', startedAt: 0, finishedAt: 0, activeDurationMs: 9_400, waitingDurationMs: 0, totalDurationMs: 9_400 };
    expect(turnDurationLabel('en', summary)).toEqual({ label: 'Turn 9s', title: 'Turn processing 9s' });
    expect(turnDurationLabel('en', { ...summary, waitingDurationMs: 75_000, totalDurationMs: 84_400 })?.title).toBe('Turn processing 9s · Waiting for you 1m 15s · Total elapsed 1m 24s');
    expect(turnDurationLabel('en', { ...summary, activeDurationMs: -1 })).toBeNull();
    expect(turnDurationLabel('en', undefined)).toBeNull();
  });
});

describe('context snippets and exports', () => {
  it('normalises snippet text and refuses blanks and repeats', () => {
    expect(makeContextSnippet(' \u00a0 \n ')).toBeNull();
    const a = makeContextSnippet('a\r\nb\u00a0c ', 'm1', 'assistant', 5)!;
    expect(a).toMatchObject({ text: 'a\nb c', sourceMessageId: 'm1', sourceRole: 'assistant', createdAt: 5 });
    expect(a.id).toMatch(/^context-/);
    const list = addContextSnippet([], a);
    expect(addContextSnippet(list, { ...makeContextSnippet('a\nb c')! })).toEqual(list);
    expect(removeContextSnippet(list, a.id)).toEqual([]);
    expect(makeContextSnippet('x'.repeat(13_000))!.text).toHaveLength(12_000);
  });

  it.each([
    ['  a   b  ', 80, 'a b'],
    ['abcdefghij', 8, 'abcde...'],
    ['abcd efghij', 8, 'abcd...'],
  ])('shortenText(%j, %d)', (text, limit, out) => expect(shortenText(text, limit)).toBe(out));

  it('makes one file artifact per distinct export path, typed by extension', () => {
    const artifacts = exportFileArtifacts({ status: 'exported', file_path: '/o/r.html', html_file_path: '/o/r.html', markdown_file_path: '/o/r.md' });
    expect(artifacts.map((a) => [a.artifactKey, a.label, a.mime])).toEqual([
      ['export-file:/o/r.html', 'HTML export file', 'text/html'],
      ['export-file:/o/r.md', 'Markdown export file', 'text/markdown'],
    ]);
    expect(exportFileArtifacts({ file_path: '/o/r.bin' })[0]).not.toHaveProperty('mime');
    expect(exportResultMessage({ status: 'exported', file_path: '/o/r.pdf' }, 'en', 'm9')).toMatchObject({ id: 'm9', role: 'assistant', content: '' });
    expect(exportResultMessage({ status: 'failed', file_path: '/o/r.pdf' }, 'en', 'm9')).toBeNull();
  });

  it.each([
    [{ status: 'exported' }, ''],
    [{ status: 'needs_confirmation', question: 'Overwrite?' }, 'Overwrite?'],
    [{ status: 'failed', reason: 'Disk full' }, 'Disk full'],
    [{ status: 'failed' }, 'Export failed. Please retry.'],
  ])('exportFeedbackText(%j)', (result, text) => expect(exportFeedbackText(result)).toBe(text));

  it('keeps only local file artifacts as file cards', () => {
    const file = (over: Partial<ToolResultAttachment>): ToolResultAttachment => ({ artifactKey: 'k', kind: 'file', pathOrUrl: '/a/b.txt', ...over });
    const cards = localFileCardsOf([
      file({ artifactKey: 'a', sourceType: 'local_path', label: 'Report' }),
      file({ artifactKey: 'file:b' }),
      file({ artifactKey: 'c', origin: 'output_path' }),
      file({ artifactKey: 'd' }),
      file({ artifactKey: 'e', sourceType: 'remote', origin: 'output_path' }),
      file({ artifactKey: 'f', sourceType: 'local', pathOrUrl: 'https://x.test/a' }),
      file({ artifactKey: 'g', kind: 'image', sourceType: 'local' }),
    ]);
    expect(cards.map((c) => [c.key, c.title])).toEqual([['a', 'Report'], ['file:b', 'Local file'], ['c', 'Local file']]);
  });
});

describe('ChatMessageView', () => {
  const user = (over: Partial<ChatMessage> = {}): ChatMessage => ({ id: 'u1', role: 'user', content: 'Hello', ...over });

  it.each([
    ['the last user message with a callback', true, true, true],
    ['an earlier user message', false, true, false],
    ['no callback', true, false, false],
  ])('edit button for %s', (_name, isLast, withCallback, shown) => {
    render(<ChatMessageView message={user()} isLastUserMessage={isLast} onEditLastUserMessage={withCallback ? async () => undefined : undefined} />);
    expect(screen.queryByLabelText('Edit and resend message') !== null).toBe(shown);
  });

  it('edits and resends with Enter, cancels with Escape, and stays in edit mode when sending fails', async () => {
    const onEdit = vi.fn().mockRejectedValueOnce(new Error('busy')).mockResolvedValue(undefined);
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(<ChatMessageView message={user()} isLastUserMessage onEditLastUserMessage={onEdit} />);
    await userEvent.click(screen.getByLabelText('Edit and resend message'));
    const box = screen.getByRole('textbox');
    await userEvent.type(box, ' there{Escape}');
    expect(screen.queryByRole('textbox')).toBeNull();
    await userEvent.click(screen.getByLabelText('Edit and resend message'));
    expect((screen.getByRole('textbox') as HTMLTextAreaElement).value).toBe('Hello');
    await userEvent.clear(screen.getByRole('textbox'));
    expect((screen.getByLabelText('Send edited message') as HTMLButtonElement).disabled).toBe(true);
    await userEvent.type(screen.getByRole('textbox'), 'New{Enter}');
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to edit message:', 'busy'));
    expect(screen.getByRole('textbox')).toBeTruthy();
    await userEvent.type(screen.getByRole('textbox'), '{Enter}');
    await waitFor(() => expect(screen.queryByRole('textbox')).toBeNull());
    expect(onEdit).toHaveBeenLastCalledWith('u1', 'New');
  });

  it('shows Copied for three seconds after copying', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    render(<ChatMessageView message={{ id: 'a1', role: 'assistant', content: 'Answer' }} />);
    await act(async () => {
      fireEvent.click(screen.getByLabelText('Copy message'));
    });
    expect(writeText).toHaveBeenCalledWith('Answer');
    expect(screen.getByText('Copied')).toBeTruthy();
    act(() => vi.advanceTimersByTime(COPIED_SHOWN_MS - 1));
    expect(screen.queryByText('Copied')).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(screen.queryByText('Copied')).toBeNull();
  });

  it('lists an image only once when the answer text shows it, and hides user tool calls', () => {
    installFakeBridge().on('read_local_image_preview', () => new Promise(() => undefined));
    const message: ChatMessage = {
      id: 'a2',
      role: 'assistant',
      content: 'Here: ![plot](/w/plot.png)',
      artifacts: [
        { artifactKey: 'i1', kind: 'image', sourceType: 'local', pathOrUrl: '/w/plot.png' },
        { artifactKey: 'i2', kind: 'image', sourceType: 'local', pathOrUrl: '/w/other.png' },
      ],
      toolInvocations: [
        { toolCallId: 't1', toolName: 'user', state: 'result' },
        { toolCallId: 't2', toolName: 'bash', state: 'result', args: { command: 'ls' }, result: { stdout: 'x' } },
      ],
    };
    const { container } = render(<ChatMessageView message={message} sessionId="s1" />);
    expect([...container.querySelectorAll('[data-gallery-tile]')].map((t) => t.getAttribute('data-gallery-tile'))).toEqual(['/w/other.png']);
    expect([...container.querySelectorAll('[data-tool-card]')].map((t) => t.getAttribute('data-tool-card'))).toEqual(['t2']);
  });

  it('passes the message content and request id with a source click', async () => {
    const onSourceClick = vi.fn();
    const content = 'Claim [S1].\n\n## Sources\n- [S1] web: "Page" https://a.test/p';
    render(<ChatMessageView message={{ id: 'a3', role: 'assistant', content, requestId: 'r7' }} onSourceClick={onSourceClick} />);
    await userEvent.click(screen.getByTitle('Open source S1'));
    expect(onSourceClick).toHaveBeenCalledWith('S1', content, 'r7');
    expect(screen.getByText('Sources 1')).toBeTruthy();
  });
});

describe('CompactionNotice', () => {
  it('writes rounded token counts with separators and falls back to the budget', () => {
    render(<CompactionNotice item={{ type: 'compaction', timestamp: 0, step: 2, beforeTokens: 123456.6, afterTokens: Number.NaN, budgetTokens: 200000 }} />);
    expect(screen.getByRole('separator').getAttribute('title')).toBe('Compaction: Before 123,457 -> After 0 (trigger 200,000)');
    expect(screen.getByText('Step 2')).toBeTruthy();
  });
});

describe('attachment chips of a sent message', () => {
  it('a click opens the file through the preview command with the session and its folders', async () => {
    const core = installFakeBridge().answer('open_document_preview', { kind: 'system_default' });
    const message: ChatMessage = {
      id: 'u1', role: 'user', content: 'see the file',
      attachments: [{ id: 'a1', name: 'notes.docx', path: '/w/notes.docx', mimeType: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document' }],
    } as ChatMessage;
    render(<ChatMessageView message={message} uiLanguage="en" sessionId="s1" localBaseDirs={['/w']} />);
    fireEvent.click(screen.getByRole('button', { name: /notes\.docx/ }));
    await waitFor(() => expect(core.callsOf('open_document_preview')).toEqual([{ path: '/w/notes.docx', sessionId: 's1', baseDirs: ['/w'] }]));
  });
});
