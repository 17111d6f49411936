import { render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { MarkdownAnswer } from '../../../src/app/answer/markdown/MarkdownAnswer';
import { ImageGallery, MarkdownImage } from '../../../src/app/answer/localFiles/LocalFiles';
import {
  buildLocalPathArgs,
  collectDirectoryRefs,
  fileUrlToPath,
  isInlineCodePath,
  resetImagePreviewCache,
  resolveLocalLinkTarget,
  resolveLocalPath,
} from '../../../src/app/answer/localFiles/localPaths';
import type { ImagePreviewSource } from '../../../src/app/model/imageRefs';
import { deferred, installFakeBridge } from '../../support/fakeBridge';

describe('reference resolution', () => {
  it.each([
    ['file:///home/a/b%20c.txt', '/home/a/b c.txt'],
    ['file://localhost/tmp/x', '/tmp/x'],
    ['file://server/share/doc.md', '//server/share/doc.md'],
    ['file:///C:/Users/a/doc.md', 'C:\\Users\\a\\doc.md'],
    ['  plain/path  ', 'plain/path'],
    ['file://[bad', ''],
  ])('fileUrlToPath(%j)', (input, output) => expect(fileUrlToPath(input)).toBe(output));

  it.each([
    ['@session/reports/a.md', { localBaseDir: 'C:\\work\\s1' }, 'C:\\work\\s1\\reports\\a.md'],
    ['@session/reports/a.md', { localBaseDir: '/home/u/s1/' }, '/home/u/s1/reports/a.md'],
    ['@session', { localBaseDir: '/home/u/s1' }, '/home/u/s1'],
    ['@session/x', {}, '@session/x'],
    ['chart.png', { localBaseRefs: ['out/'] }, 'out/chart.png'],
    ['chart.png', { localBaseRefs: ['out/', 'other/'] }, 'chart.png'],
    ['..', { localBaseRefs: ['out/'] }, '..'],
  ])('resolveLocalPath(%j, %j)', (text, context, expected) => expect(resolveLocalPath(text, context)).toBe(expected));

  it('builds command arguments without blanks, duplicates or the working folder twice', () => {
    expect(buildLocalPathArgs('a.md', { sessionId: ' s1 ', localBaseDir: '/w', localBaseDirs: ['/w', ' ', '/m', '/m'], localBaseRefs: ['r/', 'r/'] })).toEqual({
      path: 'a.md',
      sessionId: 's1',
      baseDir: '/w',
      baseDirs: ['/m'],
      baseRefs: ['r/'],
    });
    expect(buildLocalPathArgs('a.md', { sessionId: '', localBaseDirs: [] })).toEqual({ path: 'a.md' });
  });

  it.each([
    ['@session/a.md', true],
    ['@folder:docs/x', true],
    ['C:\\x\\y.txt', true],
    ['out/', true],
    ['report.png', true],
    ['report.txt', false],
    ['two\nlines/a.md', false],
    ['hello world', false],
  ])('isInlineCodePath(%j) is %s', (text, expected) => expect(isInlineCodePath(text)).toBe(expected));

  it('collects folder references from links and code spans, not images or fenced code', () => {
    const text = 'See [out](<reports/out dir/>) and `data\\raw\\` and ![i](imgs/) and `a/b`\n```\n`code/`\n```\n`reports/out dir/`';
    expect(collectDirectoryRefs(text)).toEqual(['reports/out dir/', 'data/raw/']);
  });

  it.each([
    ['https://h.test/artifacts/session/outputs/a%20b.md', 'x', '@session/outputs/a b.md'],
    ['https://h.test/artifacts/session/outputs/../secret.md', 'x', null],
    ['session://s1/outputs/r.md', 'x', '@session/outputs/r.md'],
    ['session:reports/r.md', 'x', '@session/reports/r.md'],
    ['session://s1/private/r.md', 'x', null],
    ['', './notes/a.md', './notes/a.md'],
    ['#top', './notes/a.md', null],
    ['https://h.test/page', './notes/a.md', null],
  ])('resolveLocalLinkTarget(%j, %j)', (href, text, expected) => expect(resolveLocalLinkTarget(href, text, { sessionId: 's1' })).toBe(expected));
});

describe('path chips in answers', () => {
  it.each([
    ['one folder reference', 'Saved in `figs/`: `plot.png`', ['figs/', 'plot.png']],
    ['two folder references', 'In `figs/` or `old/`: `plot.png`', ['figs/', 'old/']],
    ['a bare name that is not an image', 'In `figs/`: `plot.csv`', ['figs/']],
  ])('%s', (_name, content, chips) => {
    const { container } = render(<MarkdownAnswer content={content} />);
    expect([...container.querySelectorAll('[data-local-path]')].map((b) => b.getAttribute('data-local-path'))).toEqual(chips);
  });
});

describe('image previews', () => {
  const local = (path: string): ImagePreviewSource => ({ id: path, sourceType: 'local', pathOrUrl: path, label: '', origin: 'test', previewable: true });

  it('shares one core read between two galleries and shows one tile for a repeated image', async () => {
    resetImagePreviewCache();
    const core = installFakeBridge();
    const read = deferred<unknown>();
    core.on('read_local_image_preview', () => read.promise);
    const { container } = render(
      <>
        <ImageGallery sources={[local('/a/p.png'), local('/a/p.png')]} sessionId="s1" />
        <ImageGallery sources={[local('/a/p.png')]} sessionId="s1" size="compact" />
      </>,
    );
    expect(container.querySelectorAll('[data-gallery-tile]')).toHaveLength(2);
    read.resolve({ dataUrl: 'data:image/png;base64,AA==' });
    await waitFor(() => expect(container.querySelectorAll('img')).toHaveLength(2));
    expect(core.callsOf('read_local_image_preview')).toEqual([{ path: '/a/p.png', sessionId: 's1' }]);
  });

  it('shows the dashed fallback with the failure text when the read fails, and reads again next time', async () => {
    resetImagePreviewCache();
    const core = installFakeBridge().fail('read_local_image_preview', 'COMMAND_NOT_AVAILABLE: read_local_image_preview');
    const { container, unmount } = render(<MarkdownImage src="/a/q.png" alt="Plot" />);
    await waitFor(() => expect(container.querySelector('[data-image-fallback]')).not.toBeNull());
    expect(container.querySelector('[data-image-fallback]')!.getAttribute('title')).toBe('COMMAND_NOT_AVAILABLE: read_local_image_preview');
    expect(screen.getByText('Plot')).toBeTruthy();
    unmount();
    render(<MarkdownImage src="/a/q.png" alt="Plot" />);
    await waitFor(() => expect(core.callsOf('read_local_image_preview')).toHaveLength(2));
  });

  it('drops a read that finishes after the image changed', async () => {
    resetImagePreviewCache();
    const core = installFakeBridge();
    const first = deferred<unknown>();
    core.on('read_local_image_preview', (args) => (args.path === '/a/1.png' ? first.promise : { dataUrl: 'data:image/png;base64,Ag==' }));
    const { container, rerender } = render(<MarkdownImage src="/a/1.png" />);
    rerender(<MarkdownImage src="/a/2.png" />);
    await waitFor(() => expect(container.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,Ag=='));
    first.resolve({ dataUrl: 'data:image/png;base64,AQ==' });
    await first.promise;
    await new Promise((r) => setTimeout(r, 0));
    expect(container.querySelector('img')?.getAttribute('src')).toBe('data:image/png;base64,Ag==');
  });
});
