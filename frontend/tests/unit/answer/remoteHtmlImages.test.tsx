import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { resetImagePreviewCache } from '../../../src/app/answer/localFiles/localPaths';
import { prepareHtmlWithRemoteImages, revealRemoteImage, wireRemoteImageButtons } from '../../../src/app/answer/localFiles/remoteHtmlImages';
import SidebarOutputsDrawer from '../../../src/drawers/outputs/SidebarOutputsDrawer';
import { resetOutputThumbnailCache } from '../../../src/drawers/outputs/outputsModel';
import MarkdownPreview from '../../../src/preview/renderers/MarkdownPreview';
import type { DocumentPreviewDescriptor } from '../../../src/shared/previewClient';
import { flushPromises, installFakeBridge } from '../../support/fakeBridge';

const DATA_URL = 'data:image/png;base64,iVBORw0KGgo=';
const parse = (html: string) => new DOMParser().parseFromString(html, 'text/html');
// Every address the document would load a picture from.
const pictureAddresses = (doc: Document) => [...doc.querySelectorAll('img')].flatMap((img) => [img.getAttribute('src'), img.getAttribute('srcset')]).filter((v): v is string => !!v);

const HOSTILE =
  '<html><head><meta http-equiv="refresh" content="0;url=https://evil.example/"><script>parent.hacked=1</script></head>' +
  '<body onload="parent.hacked=2"><h1>Report</h1>' +
  '<img src="https://cdn.example.org/a.png?d=secret" alt="chart" style="width:40px" onerror="parent.hacked=3">' +
  '<img srcset="//img.example.net/b.png 2x">' +
  '<picture><source srcset="https://cdn.example.org/c.webp"><img src="rel/c.png"></picture>' +
  '<img src="data:image/png;base64,AAAA"><a href="javascript:parent.hacked=4">x</a>' +
  '<noscript><img src="https://cdn.example.org/n.png"></noscript>' +
  '<iframe src="https://evil.example/"></iframe><object data="x"></object><svg><image href="https://cdn.example.org/s.png"/></svg></body></html>';

const BASE = 'https://site.example/docs/page.html';

describe('an HTML document prepared for a frame', () => {
  it('keeps no active part and turns each remote picture into a placeholder with its host', () => {
    const { html, images } = prepareHtmlWithRemoteImages(HOSTILE, 'en', BASE);
    const doc = parse(html);
    expect(doc.querySelectorAll('script, iframe, object, meta[http-equiv]').length).toBe(0);
    expect([...doc.querySelectorAll('*')].flatMap((e) => e.getAttributeNames()).filter((n) => n.startsWith('on'))).toEqual([]);
    expect(doc.querySelector('a')!.hasAttribute('href')).toBe(false);
    expect(images.map((i) => [i.url, i.host])).toEqual([
      ['https://cdn.example.org/a.png?d=secret', 'cdn.example.org'],
      ['https://img.example.net/b.png', 'img.example.net'],
      // A relative picture of a downloaded page is remote through the page's address.
      ['https://site.example/docs/rel/c.png', 'site.example'],
      // A frame without scripts shows <noscript>: its picture waits too.
      ['https://cdn.example.org/n.png', 'cdn.example.org'],
    ]);
    expect(doc.querySelectorAll('picture source').length).toBe(0);
    expect(pictureAddresses(doc)).toEqual(['data:image/png;base64,AAAA']);
    const holders = [...doc.querySelectorAll('[data-remote-image-placeholder]')];
    expect(holders.map((h) => h.getAttribute('data-remote-image-placeholder'))).toEqual(['cdn.example.org', 'img.example.net', 'site.example', 'cdn.example.org']);
    expect(holders.every((h) => h.querySelector('button[data-show-remote-image]')?.textContent === 'Show image')).toBe(true);
    expect(doc.querySelector('h1')!.textContent).toBe('Report');
  });

  it.each([
    ['zh', '显示图片'],
    ['ja', '画像を表示'],
  ] as const)('names the button in the chat view\'s words (%s)', (language, text) => {
    const doc = parse(prepareHtmlWithRemoteImages('<img src="http://cdn.example.org/a.png">', language).html);
    expect(doc.querySelector('[data-show-remote-image]')!.textContent).toBe(text);
  });

  it('without a base a relative picture stays as written and is no placeholder', () => {
    const { html, images } = prepareHtmlWithRemoteImages('<img src="plots/a.png">', 'en');
    expect(images).toEqual([]);
    expect(pictureAddresses(parse(html))).toEqual(['plots/a.png']);
  });

  it('a revealed picture takes its data: address and its own style back, its placeholder goes; other addresses are refused', () => {
    const doc = parse(prepareHtmlWithRemoteImages(HOSTILE, 'en', BASE).html);
    revealRemoteImage(doc, 1, 'https://cdn.example.org/x.png');
    expect(pictureAddresses(doc)).toEqual(['data:image/png;base64,AAAA']);
    revealRemoteImage(doc, 0, DATA_URL);
    const shown = doc.querySelector('img[data-remote-image-index="0"]')!;
    expect([shown.getAttribute('src'), shown.getAttribute('style')]).toEqual([DATA_URL, 'width:40px']);
    expect([...doc.querySelectorAll('[data-remote-image-placeholder]')].map((h) => h.getAttribute('data-remote-image-index'))).toEqual(['1', '2', '3']);
  });

  it('a wired button fetches its own picture once through the core; a refusal stays on the placeholder', async () => {
    resetImagePreviewCache();
    const core = installFakeBridge();
    core.on('fetch_remote_image_preview', (args) => {
      if (String(args.url).includes('img.example.net')) throw new Error('address is private');
      return { mimeType: 'image/png', dataUrl: DATA_URL, sizeBytes: 8 };
    });
    const prepared = prepareHtmlWithRemoteImages(HOSTILE, 'en', BASE);
    const doc = parse(prepared.html);
    const unwire = wireRemoteImageButtons(doc, prepared.images);
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([]);
    (doc.querySelector('[data-remote-image-index="1"] button') as HTMLButtonElement).click();
    (doc.querySelector('[data-remote-image-index="0"] button') as HTMLButtonElement).click();
    await waitFor(() => expect(doc.querySelector('img[data-remote-image-index="0"]')!.getAttribute('src')).toBe(DATA_URL));
    await waitFor(() => expect(doc.querySelector('[data-remote-image-index="1"][data-image-fallback]')?.getAttribute('title')).toContain('private'));
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([{ url: 'https://img.example.net/b.png' }, { url: 'https://cdn.example.org/a.png?d=secret' }]);
    unwire();
    (doc.querySelector('[data-remote-image-index="2"] button') as HTMLButtonElement).click();
    await flushPromises();
    expect(core.callsOf('fetch_remote_image_preview')).toHaveLength(2);
  });
});

describe('remote pictures of the outputs drawer and the preview page', () => {
  it('an HTML output\'s thumbnail: a placeholder over the card, no fetch before the click, one after, then the picture in the frame', async () => {
    resetImagePreviewCache();
    resetOutputThumbnailCache();
    const core = installFakeBridge();
    core.on('fetch_remote_image_preview', () => ({ mimeType: 'image/png', dataUrl: DATA_URL, sizeBytes: 8 }));
    core.answer('list_session_output_files', [
      { sessionId: 's1', sessionTitle: 'T', fileName: 'page.html', relativePath: 'page.html', absolutePath: '/w/s1/page.html', fileSize: 10, fileType: 'html', updatedAt: 1, source: 'scan' },
    ]);
    core.answer('read_file_content', '<p>Chart</p><img src="https://cdn.example.org/plot.png?d=secret">');
    render(<SidebarOutputsDrawer uiLanguage="en" open onClose={() => {}} />);
    await flushPromises();
    const frame = (await screen.findByTestId('html-thumbnail')) as HTMLIFrameElement;
    expect(pictureAddresses(parse(frame.getAttribute('srcdoc')!))).toEqual([]);
    const overlay = document.querySelector('[data-thumbnail-remote-images]')!;
    expect(overlay.querySelector('[data-remote-image-placeholder]')!.getAttribute('data-remote-image-placeholder')).toBe('cdn.example.org');
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([]);
    fireEvent.click(screen.getByRole('button', { name: 'Show image' }));
    await waitFor(() => expect(pictureAddresses(parse((screen.getByTestId('html-thumbnail') as HTMLIFrameElement).getAttribute('srcdoc')!))).toEqual([DATA_URL]));
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([{ url: 'https://cdn.example.org/plot.png?d=secret' }]);
    expect(document.querySelector('[data-thumbnail-remote-images]')).toBeNull();
    expect(screen.getByTestId('html-thumbnail').getAttribute('sandbox')).toBe('');
  });

  it('a Markdown preview draws a remote picture as the placeholder in the window\'s language', async () => {
    resetImagePreviewCache();
    const core = installFakeBridge();
    const descriptor = { documentId: 'd1', fileName: 'n.md', previewKind: 'markdown', format: 'md', mime: 'text/markdown', sizeBytes: 9, updatedAt: 1, resourceUrl: 'http://document-preview.localhost/d1/content?updatedAt=1&sizeBytes=9', sourceKind: 'local' } as DocumentPreviewDescriptor;
    core.schemeHandler = () => new Response('# Notes\n\n![plot](https://cdn.example.org/p.png)\n\n![local](pic.png)\n');
    const { container } = render(<MarkdownPreview descriptor={descriptor} language="ja" />);
    await screen.findByText('Notes');
    expect(container.querySelector('[data-remote-image-placeholder]')!.getAttribute('data-remote-image-placeholder')).toBe('cdn.example.org');
    expect(screen.getByRole('button', { name: '画像を表示' })).toBeTruthy();
    expect([...container.querySelectorAll('img')].map((i) => i.getAttribute('src'))).toEqual(['pic.png']);
    expect(core.callsOf('fetch_remote_image_preview')).toEqual([]);
  });
});
