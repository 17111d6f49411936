import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { DocumentPreviewPage } from '../../../src/preview/DocumentPreviewPage';
import { readPreviewBytes } from '../../../src/preview/previewIo';
import type { DocumentPreviewDescriptor } from '../../../src/shared/previewClient';
import { deferred, flushPromises, installFakeBridge } from '../../support/fakeBridge';

// The renderers are chunks loaded on first use; under load that takes a while.
const SLOW = { timeout: 15_000 };

function descriptor(over: Partial<DocumentPreviewDescriptor> = {}): DocumentPreviewDescriptor {
  return {
    documentId: 'd1',
    fileName: 'page.html',
    previewKind: 'html',
    format: 'html',
    mime: 'text/html',
    sizeBytes: 1536,
    updatedAt: 1,
    resourceUrl: 'http://document-preview.localhost/d1/content?updatedAt=1&sizeBytes=1536',
    sourceKind: 'local',
    ...over,
  };
}

function pageWith(answers: DocumentPreviewDescriptor[]) {
  const core = installFakeBridge('document-preview-d1');
  let n = 0;
  core.on('get_document_preview_descriptor', () => answers[Math.min(n++, answers.length - 1)]);
  core.answer('open_preview_source_document', null);
  core.schemeHandler = (path) => new Response(`<p>${path}</p>`, { status: 200 });
  return core;
}

describe('document preview page', () => {
  it('shows the header and keeps the renderer while the content address stays; a new one reads again', async () => {
    const first = descriptor();
    const core = pageWith([first, { ...first }, descriptor({ resourceUrl: first.resourceUrl.replace('updatedAt=1', 'updatedAt=2') })]);
    render(<DocumentPreviewPage documentId="d1" language="en" hideSourceAction={false} />);
    await screen.findByTestId('html-frame', {}, SLOW);
    expect(screen.getByTestId('preview-meta').textContent).toBe('html | 1.5 KB');
    expect(core.schemeFetches).toEqual(['/scheme/document-preview/d1/content?updatedAt=1&sizeBytes=1536']);

    // Another document's refresh is not ours.
    await act(async () => core.emit('document-preview-refresh', 'd2'));
    await flushPromises();
    expect(core.callsOf('get_document_preview_descriptor')).toHaveLength(1);

    // Unchanged content: the descriptor reloads, the renderer stays.
    await act(async () => core.emit('document-preview-refresh', 'd1'));
    await flushPromises();
    expect(core.callsOf('get_document_preview_descriptor')).toHaveLength(2);
    expect(core.schemeFetches).toHaveLength(1);

    // An empty payload reloads too; the content changed, so the renderer starts over.
    await act(async () => core.emit('document-preview-refresh', ''));
    await waitFor(() => expect(core.schemeFetches).toHaveLength(2), SLOW);
    expect(core.schemeFetches[1]).toContain('updatedAt=2');
  });

  it.each([
    { name: 'local', over: {}, label: 'Raw', command: true },
    { name: 'remote without address', over: { sourceKind: 'remote' as const }, label: 'Raw', command: true },
    { name: 'remote', over: { sourceKind: 'remote' as const, sourceUrl: 'https://example.com/a.html' }, label: 'Open source', command: false },
  ])('source action of a $name document reads $label', async ({ over, label, command }) => {
    const core = pageWith([descriptor(over)]);
    render(<DocumentPreviewPage documentId="d1" language="en" hideSourceAction={false} />);
    fireEvent.click(await screen.findByRole('button', { name: label }, SLOW));
    await flushPromises();
    expect(core.callsOf('open_preview_source_document')).toEqual(command ? [{ documentId: 'd1' }] : []);
    expect(core.shellCalls.map((c) => c.args)).toEqual(command ? [] : [{ path: 'https://example.com/a.html' }]);
  });

  it.each([
    { name: 'the address', hide: true, over: {} },
    { name: 'the descriptor', hide: false, over: { hideSourceAction: true } },
  ])('hides the source action when $name asks', async ({ hide, over }) => {
    pageWith([descriptor(over)]);
    render(<DocumentPreviewPage documentId="d1" language="en" hideSourceAction={hide} />);
    await screen.findByTestId('preview-meta', {}, SLOW);
    expect(screen.queryByRole('button', { name: 'Raw' })).toBeNull();
  });

  it('names an unknown kind and shows a refused descriptor', async () => {
    pageWith([descriptor({ previewKind: 'video' })]);
    const view = render(<DocumentPreviewPage documentId="d1" language="en" hideSourceAction={false} />);
    expect(await screen.findByText('Unsupported preview type', {}, SLOW)).toBeTruthy();
    view.unmount();
    const core = installFakeBridge('document-preview-d9');
    core.fail('get_document_preview_descriptor', 'Document preview session not found');
    render(<DocumentPreviewPage documentId="d9" language="en" hideSourceAction={false} />);
    expect(await screen.findByText('Document preview session not found', {}, SLOW)).toBeTruthy();
  });

  it('shows the renderer prefix with the read failure', async () => {
    const core = pageWith([descriptor()]);
    core.schemeHandler = () => new Response('', { status: 404 });
    render(<DocumentPreviewPage documentId="d1" language="en" hideSourceAction={false} />);
    expect(await screen.findByText('HTML 预览失败：Error: Failed to read document content (HTTP 404)', {}, SLOW)).toBeTruthy();
  });
});

describe('readPreviewBytes', () => {
  it('gives up after the time limit, aborting the request, and clears its timer', async () => {
    const core = installFakeBridge();
    const body = deferred<Response>();
    let signal: AbortSignal | undefined;
    core.schemeHandler = (_path, s) => {
      signal = s;
      return body.promise;
    };
    const timers: (() => void)[] = [];
    const cleared: unknown[] = [];
    const read = readPreviewBytes(descriptor(), { setTimer: (fn) => timers.push(fn), clearTimer: (id) => cleared.push(id) });
    await flushPromises();
    expect(timers).toHaveLength(1);
    timers[0]();
    await expect(read).rejects.toThrow('Timed out while reading document content');
    expect(signal?.aborted).toBe(true);
    expect(cleared).toEqual([1]);
  });

  it('returns the whole body', async () => {
    const core = installFakeBridge();
    core.schemeHandler = () => new Response(new Uint8Array([1, 2, 3]));
    await expect(readPreviewBytes(descriptor())).resolves.toEqual(new Uint8Array([1, 2, 3]));
  });
});
